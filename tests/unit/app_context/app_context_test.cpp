/*
 * Checks the application context built from the compiled-in data: identity, window set-up, content
 * policies, updater settings, command grants and the embedded page assets. Tests of that data read
 * one shared context, built on first use and constant afterwards, so their order does not matter.
 * The others call the version parser, the Brotli decoder and the content type lookup directly with
 * small sets of accepted and rejected input.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "app_context/app_context.h"

namespace tavik {
namespace {

// EVP_DecodeBlock turns four characters into three bytes and counts padding as zero bytes, so
// those are cut off afterwards: "aGk=" gives 3 bytes, less 1 for the pad, which leaves "hi".
// Malformed text gives an empty string, which the assertions in the updater test then catch.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

const AppContext& context() {
  static const AppContext ctx = build_app_context(EmbeddedAssetTable::from_static_data());
  return ctx;
}

TEST(AppContext, IdentityAndMainWindow) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "QEN Tavik");
  EXPECT_EQ(c.config.version, "3.0.96");
  EXPECT_EQ(c.config.identifier, "org.qen.tavik.desktop");
  EXPECT_EQ(c.package.version.major, 3u);
  EXPECT_EQ(c.package.version.patch, 96u);
  EXPECT_EQ(c.package.package_name, "qen-tavik-desktop");
  ASSERT_EQ(c.config.windows.size(), 1u);
  const MainWindowConfig* w = c.window_config("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.window_config("other"), nullptr);
  EXPECT_FALSE(w->create);  // set-up opens it
  WindowSpec spec = w->window_spec();
  EXPECT_EQ(spec.title, "QEN Tavik");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.width, 1180.0);
  EXPECT_EQ(spec.height, 790.0);
  EXPECT_EQ(spec.min_width, 760.0);
  EXPECT_EQ(spec.min_height, 580.0);
  EXPECT_TRUE(spec.center && spec.resizable && spec.decorations && spec.visible);
  EXPECT_FALSE(spec.fullscreen || spec.maximized);
  EXPECT_EQ(c.default_icon->size(), 4096u);
}

TEST(AppContext, PoliciesAreTheSingleLineTexts) {
  const auto& c = context();
  // The exact lengths catch an added or dropped character anywhere in the policies, which the
  // search for single directives would miss.
  EXPECT_EQ(c.config.csp.size(), 248u);
  EXPECT_EQ(c.config.dev_csp.size(), 286u);
  for (const char* directive : {"default-src 'self'", "frame-src 'none'", "object-src 'none'", "form-action 'none'",
                                "worker-src 'none'", "connect-src ipc: http://ipc.localhost;"}) {
    EXPECT_NE(c.config.csp.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(c.config.csp.find('\n'), std::string::npos);
}

TEST(AppContext, UpdaterSettingsHaveTheirForm) {
  const auto& plugins = context().config.plugins;
  ASSERT_TRUE(plugins.contains("updater"));
  const auto& updater = plugins["updater"];
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");  // key order: endpoints, then pubkey
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 68u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/api/tavik/desktop/updater/latest.json?channel=stable"));

  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  // The setting is the Base64 form of a whole minisign key file, whose second line is itself
  // Base64, so the key is decoded twice.
  const std::string file = decode_base64(pubkey);
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file.substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(comment.size() - comment.rfind(' ') - 1, 16u);  // the key id in hexadecimal
  const std::string key_line = file.substr(newline + 1);
  // The line is 56 characters and the newline. Without padding they hold 56 / 4 * 3 = 42 bytes: 2
  // for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  ASSERT_EQ(key_line.size(), 57u);
  EXPECT_EQ(key_line.back(), '\n');
  const std::string key = decode_base64(key_line.substr(0, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, FrameworkCommandsGrantedToTheMainWindowOnly) {
  const auto& c = context();
  struct Case {
    const char* command;
    const char* window;
    bool granted;
  };
  // The listen command appears with both windows, so a grant that ignored the window would fail.
  // The plugin commands for updates, autostart and notifications must stay ungranted even to the
  // main window.
  const Case cases[] = {
      {"plugin:event|listen", "main", true},      {"plugin:event|unlisten", "main", true},
      {"plugin:event|listen", "other", false},    {"plugin:updater|check", "main", false},
      {"plugin:autostart|enable", "main", false}, {"plugin:notification|notify", "main", false},
      {"desktop_get_snapshot", "main", false},  // ours are dispatched, not in this table
  };
  for (const auto& k : cases) EXPECT_EQ(c.command_granted(k.command, k.window), k.granted) << k.command;
  EXPECT_EQ(c.manifests.size(), 13u);
}

TEST(AppContext, SemanticVersionParsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rejected texts lack a patch number, have a leading zero, end in an empty pre-release,
  // carry trailing text, or are empty.
  const Case cases[] = {{"3.0.96", true}, {"1.2.3-beta.1", true}, {"1.2", false}, {"01.2.3", false},
                        {"1.2.3-", false}, {"1.2.3x", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
}

TEST(EmbeddedAssets, IndexPageDecodesFromTheTable) {
  const auto& assets = *context().assets;
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  std::string html(page->begin(), page->end());
  EXPECT_NE(html.find("<title>QEN Tavik</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);  // no inline script
  EXPECT_TRUE(assets.script_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, EveryEntryDecodesToItsRecordedSizeAndUnknownKeysGiveNothing) {
  const auto& assets = *context().assets;
  size_t count = 0;
  // Every listed key is fed back into get, so an entry that is listed but cannot be decoded fails
  // here, and the count ties the walk to the reported size.
  assets.iterate([&](std::string_view key, std::span<const std::uint8_t> stored) {
    ++count;
    EXPECT_TRUE(key.starts_with("/")) << key;
    EXPECT_FALSE(stored.empty());
    EXPECT_TRUE(assets.get(key).has_value()) << key;
  });
  EXPECT_EQ(count, assets.size());
  EXPECT_GE(count, 3u);  // the page, its script and its style sheet
  // Lookup takes the exact key: there is no default page for "/", no case folding, and no slash is
  // added, dropped or merged.
  for (const char* key : {"index.html", "/", "/missing.js", "/INDEX.HTML", "/index.html/", "//index.html"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, CorruptOrMisrecordedStreamsGiveNothing) {
  // "hello" compressed by Brotli (quality 11).
  const std::uint8_t hello[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
  // The second argument is the decoded size on record, and the result must match it exactly.
  auto decoded = brotli_decode(hello, 5);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "hello");
  EXPECT_FALSE(brotli_decode(hello, 4).has_value());  // longer than recorded
  EXPECT_FALSE(brotli_decode(hello, 6).has_value());  // shorter than recorded
  const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_FALSE(brotli_decode(junk, 4).has_value());
  // The key exists in this table, so the empty result comes from the failed decoding and not from
  // a missing entry.
  const EmbeddedAsset broken[] = {{"/index.html", junk, sizeof junk, 10}};
  EXPECT_FALSE(EmbeddedAssetTable(broken, {}).get("/index.html").has_value());
}

TEST(EmbeddedAssets, ContentTypes) {
  struct Case {
    const char* key;
    const char* mime;
  };
  const Case cases[] = {{"/index.html", "text/html"},   {"/assets/index-Cx7EdOvn.js", "text/javascript"},
                        {"/assets/a.css", "text/css"},   {"/brand/qen-logo-icon.png", "image/png"},
                        {"/x.svg", "image/svg+xml"},     {"/noextension", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.key), c.mime) << c.key;
}

}  // namespace
}  // namespace tavik
