#include <gtest/gtest.h>

#include "support/url.h"

namespace tavik {
namespace {

struct Normalises {
  const char* input;
  const char* href;
};

// What a browser writes back for each address.
const Normalises kNormalised[] = {
    {"http://127.0.0.1:8080/?desktop_embed=1#tavik-token=x", "http://127.0.0.1:8080/?desktop_embed=1#tavik-token=x"},
    {"HTTP://EXAMPLE.com/A", "http://example.com/A"},
    {"  http://example.com/\t\n ", "http://example.com/"},
    {"http://exa\nmple.com/p\ta", "http://example.com/pa"},
    {"http://example.com", "http://example.com/"},
    {"http://example.com:80/", "http://example.com/"},
    {"https://example.com:443/x", "https://example.com/x"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"http://example.com:/", "http://example.com/"},
    {"http://127.1:9/", "http://127.0.0.1:9/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://127.0.0.%31/", "http://127.0.0.1/"},
    {"http://[::1]:5/", "http://[::1]:5/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    {"http://[ABCD::]/", "http://[abcd::]/"},
    {"http:example.com/a", "http://example.com/a"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"http://example.com/a/./b/../c", "http://example.com/a/c"},
    {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
    {"http://example.com/a/..", "http://example.com/"},
    {"http://example.com/a/.", "http://example.com/a/"},
    {"http://example.com/../../x", "http://example.com/x"},
    {"http://example.com/a b\"<>`{}", "http://example.com/a%20b%22%3C%3E%60%7B%7D"},
    {"http://example.com/%41%zz", "http://example.com/%41%zz"},
    {"http://example.com/\xc3\xa9", "http://example.com/%C3%A9"},
    {"http://example.com/?a b'\"", "http://example.com/?a%20b%27%22"},
    {"http://example.com/?", "http://example.com/?"},
    {"http://example.com/#a b`<", "http://example.com/#a%20b%60%3C"},
    {"http://example.com/#", "http://example.com/#"},
    {"http://example.com/?q#f?g#h", "http://example.com/?q#f?g#h"},
    {"http://u:p@example.com/", "http://u:p@example.com/"},
    {"http://u@example.com/", "http://u@example.com/"},
    {"http://:p@example.com/", "http://:p@example.com/"},
    {"http://u:@example.com/", "http://u@example.com/"},
    {"http://a@b@example.com/", "http://a%40b@example.com/"},
    {"http://example.com#frag@evil.com/", "http://example.com/#frag@evil.com/"},
    {"tavik://localhost/index.html", "tavik://localhost/index.html"},
    {"TAVIK://localhost", "tavik://localhost"},
    {"tavik://LocalHost/x", "tavik://LocalHost/x"},
    {"tavik://localhost/a/../b?x'y", "tavik://localhost/b?x'y"},
    {"tavik:///x", "tavik:///x"},
    {"qen-tavik-desktop://claim?token=abc", "qen-tavik-desktop://claim?token=abc"},
    {"qen-tavik-desktop:claim", "qen-tavik-desktop:claim"},
    {"about:blank", "about:blank"},
    {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
    {"mailto:a@b.c", "mailto:a@b.c"},
    {"x:/a/../b", "x:/b"},
};

TEST(UrlParser, NormalisesAsBrowsersDo) {
  for (const auto& c : kNormalised) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << " -> " << url.error().code;
    EXPECT_EQ(url->serialize(), c.href) << c.input;
    // Serialising is stable: parsing the result gives the same address.
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->serialize(), c.href);
  }
}

const char* const kMalformed[] = {
    "",
    "   ",
    "example.com",
    "/relative/path",
    "1http://example.com/",
    "ht tp://example.com/",
    "http://",
    "http:///",
    "http://u@/",
    "http://:80/",
    "http://exa mple.com/",
    "http://exa%20mple.com/",
    "http://exa<mple.com/",
    "http://example.com:65536/",
    "http://example.com:8x/",
    "http://example.com:-1/",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://0x100000000/",
    "http://1.2.3.09/",
    "http://[::1/",
    "http://[::1::2]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2]/",
    "http://[::1.2.3]/",
    "http://[::01.2.3.4]/",
    "http://\xc3\xa9xample.com/",
    "tavik://:9/",
    "tavik://lo cal/",
    "tavik://u@/",
    "file:///etc/passwd",
};

TEST(UrlParser, RefusesMalformedAddresses) {
  for (const char* input : kMalformed) {
    auto url = parse_url(input);
    EXPECT_FALSE(url) << input << " parsed as " << (url ? url->serialize() : "");
    if (!url) {
      EXPECT_FALSE(url.error().message.empty());
    }
  }
}

TEST(UrlParser, ExposesComponents) {
  auto url = parse_url("HTTP://User:Pass@127.1:8080/a/../p?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pass");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->origin(), "http://127.0.0.1:8080");

  auto bare = parse_url("http://example.com");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  auto opaque = parse_url("about:blank");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->path, "blank");
}

}  // namespace
}  // namespace tavik
