/*
 * Covers what the proxy reads from the daemon's home directory and what it makes of it: owner-only
 * text files, the token, the state record and the socket addresses of the recorded host. The
 * reading tests build real files in a TempDir and change modes, kinds or owners, so the refusals
 * rest on what the file system reports. Reading trims and limits the text; the token and state
 * checks then judge its content separately.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hook_proxy/daemon_files.h"
#include "support/test_support.h"

namespace tavik::hook_proxy {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// The modes apply to the file and to the directory holding it; both have to pass. The limit is in
// bytes of the file as stored, before trimming.
struct ReadCase {
  const char* name;
  std::string content;
  int file_mode;
  int dir_mode;
  std::size_t limit;
  std::optional<std::string> expected;  // nothing: refused
};

TEST(HookDaemonFiles, OwnerOnlyReadByContentAndModes) {
  // One group or other permission bit is enough for a refusal, even one that gives no reading, as
  // in 0610 or 0701. The limit row with a newline holds 4097 bytes and is refused, although
  // trimming would leave 4096. An empty file is read as an empty text here; the token check is
  // what turns it down.
  const std::vector<ReadCase> cases = {
      {"trailing newline trimmed", "tok\n", 0600, 0700, 4096, "tok"},
      {"read-only file", " tok \r\n", 0400, 0700, 4096, "tok"},
      {"exactly the limit", std::string(4096, 'a'), 0600, 0700, 4096, std::string(4096, 'a')},
      {"one over the limit", std::string(4096, 'a') + "\n", 0600, 0700, 4096, std::nullopt},
      {"empty file", "", 0600, 0700, 4096, ""},
      {"group-readable file", "tok", 0640, 0700, 4096, std::nullopt},
      {"world-readable file", "tok", 0644, 0700, 4096, std::nullopt},
      {"group-executable file", "tok", 0610, 0700, 4096, std::nullopt},
      {"group-readable home", "tok", 0600, 0750, 4096, std::nullopt},
      {"world-traversable home", "tok", 0600, 0701, 4096, std::nullopt},
      {"invalid UTF-8", "to\xFFk", 0600, 0700, 4096, std::nullopt},
      {"unicode spaces trimmed", "\xE2\x80\x83tok\xC2\xA0", 0600, 0700, 4096, "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps the modes of one case out of the next.
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directory(home);
    write_file(home / "f", c.content, c.file_mode);
    ::chmod(home.c_str(), c.dir_mode);
    const auto text = read_owner_only_text_file((home / "f").string(), c.limit);
    if (c.expected) {
      ASSERT_TRUE(text.has_value()) << text.error().code;
      EXPECT_EQ(*text, *c.expected);
    } else {
      EXPECT_FALSE(text.has_value());
    }
  }
}

// Modes are 0700 and 0600 throughout, so what is left to cause a refusal is the kind of the entry
// or a link on the way. The fifo has no writer: a plain blocking open would wait forever, so a
// hang here points at how the file is opened.
TEST(HookDaemonFiles, OwnerOnlyReadRefusesLinksAndOtherKinds) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  write_file(home / "real", "tok", 0600);
  fs::create_symlink(home / "real", home / "link");
  fs::create_directory(home / "sub");
  ::chmod((home / "sub").c_str(), 0700);
  ::mkfifo((home / "fifo").c_str(), 0600);
  fs::create_directory_symlink(home, dir / "home-link");
  // Shows that the setup itself is acceptable; without it the refusals below could have some other
  // cause.
  EXPECT_TRUE(read_owner_only_text_file((home / "real").string(), 4096).has_value());
  EXPECT_FALSE(read_owner_only_text_file((home / "link").string(), 4096).has_value()) << "file link";
  EXPECT_FALSE(read_owner_only_text_file((home / "sub").string(), 4096).has_value()) << "directory";
  EXPECT_FALSE(read_owner_only_text_file((home / "fifo").string(), 4096).has_value()) << "fifo";
  // The last component is an ordinary file here, so refusing to follow a link at the end of the
  // path is not enough: the directory needs its own check.
  EXPECT_FALSE(read_owner_only_text_file((dir / "home-link" / "real").string(), 4096).has_value()) << "home link";
  EXPECT_FALSE(read_owner_only_text_file((dir / "home-link/" / "real").string(), 4096).has_value())
      << "home link with a doubled separator";
  EXPECT_FALSE(read_owner_only_text_file((home / "missing").string(), 4096).has_value()) << "missing";
  EXPECT_FALSE(read_owner_only_text_file("relative-name", 4096).has_value()) << "no directory";
}

TEST(HookDaemonFiles, OwnerOnlyDirectoryReadsEachFileFromTheDirectoryItChecked) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  write_file(home / "a", "one\n", 0600);
  fs::create_directory_symlink(home, dir / "home-link");
  EXPECT_FALSE(OwnerOnlyDirectory::open((dir / "home-link").string()).has_value()) << "link";
  // Trailing slashes make the system resolve a link at the end of a path, so the link must be
  // recognised in spite of them.
  EXPECT_FALSE(OwnerOnlyDirectory::open((dir / "home-link").string() + "//").has_value()) << "link with separators";
  EXPECT_FALSE(OwnerOnlyDirectory::open((home / "a").string()).has_value()) << "a file";
  EXPECT_FALSE(OwnerOnlyDirectory::open((dir / "missing").string()).has_value()) << "missing";

  // A trailing slash on a real directory is no reason to refuse it.
  auto opened = OwnerOnlyDirectory::open(home.string() + "/");
  ASSERT_TRUE(opened.has_value());
  // The fallback text turns a refusal into an ordinary mismatch instead of reading a value that is
  // not there.
  EXPECT_EQ(opened->read_text_file("a", 4096).value_or("refused"), "one");
  ::chmod(home.c_str(), 0750);
  EXPECT_FALSE(opened->read_text_file("a", 4096).has_value()) << "the directory is checked again for each file";
  ::chmod(home.c_str(), 0700);
  // Another private directory put in its place is not where the next file is looked up.
  fs::rename(home, dir / "moved");
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  write_file(home / "b", "two", 0600);
  // The open directory keeps its identity through the rename. "b" exists only in the new home and
  // is not found; "a" is still read from the moved one. Looking the path up again for each file
  // would give the opposite results.
  EXPECT_FALSE(opened->read_text_file("b", 4096).has_value());
  EXPECT_EQ(opened->read_text_file("a", 4096).value_or("refused"), "one");
}

TEST(HookDaemonFiles, OwnerOnlyReadRefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  write_file(home / "f", "tok", 0600);
  // Root may read the file whatever its mode, so the refusal has to come from comparing owners. A
  // failed chown would leave nothing to test, hence the assertion.
  ASSERT_EQ(::chown((home / "f").c_str(), 12345, 12345), 0);
  EXPECT_FALSE(read_owner_only_text_file((home / "f").string(), 4096).has_value()) << "file";
  // The file goes back to root first, so the next refusal can be due to the directory alone.
  ASSERT_EQ(::chown((home / "f").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(home.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(read_owner_only_text_file((home / "f").string(), 4096).has_value()) << "home";
}

// The token travels in a header line of the request, where a carriage return or line feed would
// end the line early. Empty and non-ASCII tokens are refused too, while blanks and tabs inside are
// kept.
TEST(HookDaemonFiles, TokenRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", true}, {"a b\tc", true}, {"", false}, {"a\nb", false}, {"a\rb", false}, {"a\xC3\xA9", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [token, ok] : cases) {
    EXPECT_EQ(check_daemon_token(token).has_value(), ok) << token;
  }
}

struct StateCase {
  const char* text;
  std::optional<std::pair<std::string, std::uint16_t>> expected;
};

// The record may be an object or an array of exactly host and port. Unknown members are ignored
// even when repeated, but a second host or port is refused, also when it has the same value. The
// port must be written as a plain integer from 0 to 65535: 65536 is not wrapped to 0, and 8421.0,
// 8421e0 and -0 fail by their spelling although their values would fit.
TEST(HookDaemonFiles, StateRecord) {
  const std::vector<StateCase> cases = {
      {R"({"host":"127.0.0.1","port":8421,"pid":77,"package_version":"1.2.3","x":{"y":[1]}})",
       std::pair<std::string, std::uint16_t>{"127.0.0.1", 8421}},
      {R"({"port":8421,"host":"localhost"})", std::pair<std::string, std::uint16_t>{"localhost", 8421}},
      {R"(["::1",8421])", std::pair<std::string, std::uint16_t>{"::1", 8421}},
      {" {\"host\":\"h\",\"port\":0}\n", std::pair<std::string, std::uint16_t>{"h", 0}},
      {R"({"host":"h","port":65535})", std::pair<std::string, std::uint16_t>{"h", 65535}},
      {R"({"host":"h","port":1,"pid":1,"pid":2})", std::pair<std::string, std::uint16_t>{"h", 1}},
      {R"({"host":"h"})", std::nullopt},
      {R"({"port":1})", std::nullopt},
      {R"({"host":"h","port":70000})", std::nullopt},
      {R"({"host":"h","port":65536})", std::nullopt},
      {R"({"host":"h","port":8421.0})", std::nullopt},
      {R"({"host":"h","port":8421e0})", std::nullopt},
      {R"({"host":"h","port":-1})", std::nullopt},
      {R"({"host":"h","port":-0})", std::nullopt},
      {R"({"host":"h","port":"8421"})", std::nullopt},
      {R"({"host":"h","host":"h","port":1})", std::nullopt},
      {R"({"host":"h","port":1,"port":1})", std::nullopt},
      {R"({"host":1,"port":1})", std::nullopt},
      {R"({"host":null,"port":1})", std::nullopt},
      {R"(["::1"])", std::nullopt},
      {R"(["::1",1,2])", std::nullopt},
      {R"({"host":"h","port":1} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto state = parse_daemon_state(c.text);
    if (c.expected) {
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->host, c.expected->first);
      EXPECT_EQ(state->port, c.expected->second);
    } else {
      EXPECT_FALSE(state.has_value());
    }
  }
}

// Turns an address into text so that whole lists can be compared. Anything not AF_INET is read as
// IPv6, so the caller must pass one of these two families. Flow info and scope id are printed to
// show that they are zero.
std::string describe(const SocketAddress& a) {
  // The IPv6 length is the larger of the two, so the buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port)) + "/" +
         std::to_string(sin6->sin6_flowinfo) + "/" + std::to_string(sin6->sin6_scope_id);
}

// Three exact spellings are known; case and blanks are not evened out, and other hosts give an
// empty list, which leaves nothing to connect to. Comparing lists also pins the order for
// localhost, IPv4 before IPv6.
TEST(HookDaemonFiles, SocketAddressesByHost) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"127.0.0.1", {"127.0.0.1:8421"}},
      {"::1", {"[::1]:8421/0/0"}},
      {"localhost", {"127.0.0.1:8421", "[::1]:8421/0/0"}},
      {"LOCALHOST", {}},
      {"0.0.0.0", {}},
      {"127.0.0.2", {}},
      {" localhost", {}},
      {"[::1]", {}},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    std::vector<std::string> got;
    for (const auto& a : daemon_socket_addrs(host, 8421)) got.push_back(describe(a));
    EXPECT_EQ(got, expected);
  }
}

// One separator results whether or not the home path already ends in one.
TEST(HookDaemonFiles, HomePathJoin) {
  EXPECT_EQ(join_home_path("/h", "daemon-auth-token"), "/h/daemon-auth-token");
  EXPECT_EQ(join_home_path("/h/", "daemon-auth-token"), "/h/daemon-auth-token");
}

}  // namespace
}  // namespace tavik::hook_proxy
