/*
 * Tests the command-line mode that runs the hook proxy: recognising its flag, checking the
 * arguments, reading the input, calling the proxy and writing its two texts. A recorder replaces
 * the streams and the proxy, so each test sees what was read, passed on and written, along with
 * the exit code. Those steps run in that order, and a failure at one of them ends the run before
 * the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_proxy/proxy_entry.h"

namespace tavik::hook_proxy {
namespace {

// Records what the mode reads and writes; the proxy is a stand-in that echoes its inputs.
struct Recorder {
  // An absent value plays a read error, which differs from an empty input.
  std::optional<std::string> input = std::string("{}");
  bool write_ok = true;
  int reads = 0;
  // The byte limit asked for in the latest read.
  std::size_t cap = 0;
  // Descriptor and text of each attempted write, in order, including attempts that are told they
  // failed.
  std::vector<std::pair<int, std::string>> writes;
  std::vector<std::pair<std::string, std::string>> calls;
  // Exit code 2 differs from both success and the failure code, so a test can tell that it was
  // passed through. An absent result means the proxy rejected the configuration.
  std::optional<HookProxyOutput> result = HookProxyOutput{"out", "err", 2};

  // The callbacks keep a pointer to this recorder, so it must outlive them. Texts are copied into
  // strings because a view is only good for as long as the caller's buffer.
  EntryIo io() {
    return EntryIo{[this](std::size_t c) {
                     ++reads;
                     cap = c;
                     return input;
                   },
                   [this](int fd, std::string_view text) {
                     writes.emplace_back(fd, std::string(text));
                     return write_ok;
                   }};
  }
  HookProxyFunction proxy() {
    return [this](std::string_view config, std::string_view payload) {
      calls.emplace_back(std::string(config), std::string(payload));
      return result;
    };
  }
  int run(const std::vector<std::string>& args) {
    // The views point into args, which stays alive until the call returns.
    std::vector<std::string_view> views(args.begin(), args.end());
    return run_hook_proxy_mode(views, io(), proxy());
  }
};

// The first argument after the program name must equal the flag exactly; case and a trailing space
// count. Further arguments do not matter here, so a call with too many still enters the mode and
// fails there.
TEST(HookProxyEntry, ModeChoice) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"exe"}, false},
      {{"exe", "--help"}, false},
      {{"exe", "__tavik-hook-proxy "}, false},
      {{"exe", "__TAVIK-HOOK-PROXY"}, false},
      {{"exe", "qen-tavik-desktop://claim"}, false},
      {{"exe", "__tavik-hook-proxy"}, true},
      {{"exe", "__tavik-hook-proxy", "{}", "{}"}, true},
  };
  for (const auto& [args, proxy] : cases) EXPECT_EQ(is_hook_proxy_invocation(args), proxy) << args.size();
}

// The arguments are checked before anything else happens, hence no read, no proxy call and no
// output. Bytes that are not UTF-8 are refused in the configuration, while in the input they are
// replaced.
TEST(HookProxyEntry, InvocationFailuresExit125WithoutReadingInput) {
  const std::string flag(kHookProxyFlag);
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no configuration", {"exe", flag}},
      {"two configurations", {"exe", flag, "{}", "{}"}},
      {"configuration not UTF-8", {"exe", flag, "{\"a\":\"\xFF\"}"}},
      {"configuration one byte too long", {"exe", flag, std::string(kMaxConfigBytes + 1, ' ')}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    Recorder r;
    EXPECT_EQ(r.run(args), HOOK_PROXY_EXIT_FAILURE);
    EXPECT_EQ(r.reads, 0);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.writes.empty());
  }
}

TEST(HookProxyEntry, ConfigurationOfTheLimitProceeds) {
  Recorder r;
  EXPECT_EQ(r.run({"exe", std::string(kHookProxyFlag), std::string(kMaxConfigBytes, ' ')}), 2);
  // One byte more than is allowed is requested, so that an input over the limit can be told from
  // one that just reaches it.
  EXPECT_EQ(r.cap, kMaxInputBytes + 1);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].first.size(), kMaxConfigBytes);
}

TEST(HookProxyEntry, InputLimitsAndDecoding) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    int exit_code;
    std::optional<std::string> payload;  // what the proxy receives
  };
  // Empty input is passed on, not treated as an error. In the last case \xFF can never occur in
  // UTF-8 and \xC3 lacks its second byte, so each becomes one replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {"empty input", "", 2, ""},
      {"input of the limit", std::string(kMaxInputBytes, 'x'), 2, std::string(kMaxInputBytes, 'x')},
      {"input over the limit", std::string(kMaxInputBytes + 1, 'x'), HOOK_PROXY_EXIT_FAILURE, std::nullopt},
      {"read error", std::nullopt, HOOK_PROXY_EXIT_FAILURE, std::nullopt},
      {"invalid UTF-8 replaced", std::string("a\xFF\xC3"), 2, std::string("a\xEF\xBF\xBD\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.input = c.input;
    EXPECT_EQ(r.run({"exe", std::string(kHookProxyFlag), "cfg"}), c.exit_code);
    if (c.payload) {
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].first, "cfg");
      EXPECT_EQ(r.calls[0].second, *c.payload);
    } else {
      // Oversized input is refused whole, not cut to the limit and passed on.
      EXPECT_TRUE(r.calls.empty());
      EXPECT_TRUE(r.writes.empty());
    }
  }
}

TEST(HookProxyEntry, OutputWrites) {
  using Writes = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    std::optional<HookProxyOutput> result;
    bool write_ok;
    int exit_code;
    Writes writes;
  };
  // An empty text causes no write at all. When writing to stdout fails, stderr is not attempted
  // and the failure code replaces the proxy's own 0.
  const std::vector<Case> cases = {
      {"both texts, stdout first", HookProxyOutput{"out", "err", 2}, true, 2, {{1, "out"}, {2, "err"}}},
      {"stdout only", HookProxyOutput{"{}", "", 0}, true, 0, {{1, "{}"}}},
      {"nothing to write", HookProxyOutput{"", "", 2}, true, 2, {}},
      {"configuration rejected", std::nullopt, true, HOOK_PROXY_EXIT_FAILURE, {}},
      {"failed write", HookProxyOutput{"out", "err", 0}, false, HOOK_PROXY_EXIT_FAILURE, {{1, "out"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.result = c.result;
    r.write_ok = c.write_ok;
    EXPECT_EQ(r.run({"exe", std::string(kHookProxyFlag), "cfg"}), c.exit_code);
    // Compares descriptors, texts and order together, so an extra write fails as well as a missing
    // one.
    EXPECT_EQ(r.writes, c.writes);
  }
}

}  // namespace
}  // namespace tavik::hook_proxy
