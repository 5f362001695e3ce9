/*
 * Checks the diagnostic log against real files: events appended through an app handle become JSON
 * objects, one per line, which the tests read back from a temporary directory. A wall clock
 * stopped at one instant and an environment held in memory make the timestamp, the session id and
 * the home directory replacement predictable. The sequence and the last support code outlive a
 * single call, so the fixture resets them around its tests. The later tests call the text
 * sanitiser and the token redaction directly, without a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "records/diagnostics.h"
#include "support/json.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// The odd 123 ms show that the timestamp keeps its milliseconds. The session id also ends in this
// instant, counted in milliseconds since the epoch.
const FixedWallClock kClock{system_clock::time_point{sys_days{year{2026} / 3 / 1} + 9h + 15min + 42s + 123ms}};

class DiagnosticLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the fixed clock and restarts the numbering; without it the sequence expected to be
    // 1 would depend on which tests ran earlier in the process.
    reset_diagnostic_state(&kClock);
    app_.version = "1.2.3";
    app_.data_dir = home_.path() / "data";
    // The handle holds a pointer, so a variable that a test sets in env_ later, such as HOME,
    // still reaches the log.
    app_.env = &env_;
  }
  void TearDown() override { reset_diagnostic_state(); }

  std::filesystem::path log() const { return home_.path() / "data" / "logs" / "desktop-startup.jsonl"; }
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log()));
    // parse throws on text that is not JSON, so a broken line fails the test instead of being
    // skipped.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir home_;
  MapEnvironment env_;
  AppHandle app_;
};

TEST_F(DiagnosticLog, WritesOneOrderedLinePerEvent) {
  DiagnosticEvent event{.event = "core_warmup", .outcome = "failed", .code = "core_timeout", .duration_ms = 75000};
  event.context.phase = "bootstrap";
  event.context.exit_code = -9;
  // The line break must come out as an escape; a raw one would split the record over two lines.
  event.context.command = "desktop\nbootstrap";
  ASSERT_TRUE(try_append_diagnostic_event(app_, event));
  ASSERT_TRUE(try_append_diagnostic_event(app_, {.event = "desktop_launch", .outcome = "started"}));
  const std::string text = read_file(log());
  const std::string session = std::to_string(::getpid()) + "-" +
                              std::to_string(duration_cast<milliseconds>(kClock.now().time_since_epoch()).count());
  const std::string first = text.substr(0, text.find('\n'));
  // Compared as text because nlohmann::json sorts its keys when parsing, which would hide a change
  // of order.
  EXPECT_EQ(first, R"({"schema":"qen-tavik-desktop-diagnostic.v2","timestamp":"2026-03-01T09:15:42.123Z",)"
                   R"("sessionId":")" + session + R"(","sequence":1,"appVersion":"1.2.3","platform":"linux",)"
                   R"("architecture":")" + std::string(diagnostic_architecture()) + R"(","processId":)" +
                       std::to_string(::getpid()) +
                       R"(,"event":"core_warmup","outcome":"failed","code":"core_timeout","durationMs":75000,)"
                       R"("phase":"bootstrap","command":"desktop\nbootstrap","exitCode":-9})");
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["sequence"], 2);
  EXPECT_EQ(all[1]["sessionId"], session);
  // A member that is not set is left out, not written as null.
  EXPECT_FALSE(all[1].contains("code"));
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat info {};
  ASSERT_EQ(::stat(log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The steps share one remembered code and must run in this order. A failed, recovery or rejected
// outcome that carries a code replaces it. A failure without a code, or any success, leaves
// core_timeout standing. Outcomes are matched by exact case, so "Failed" does not store "other".
TEST_F(DiagnosticLog, SupportCodeFollowsFailureOutcomesOnly) {
  struct Step {
    const char* outcome;
    std::optional<std::string> code;
    std::optional<std::string> expected;
  };
  const Step steps[] = {
      {"succeeded", "core_ok", std::nullopt},
      {"failed", "core_timeout", "core_timeout"},
      {"failed", std::nullopt, "core_timeout"},
      {"Failed", "other", "core_timeout"},
      {"succeeded", std::nullopt, "core_timeout"},
      {"recovery", "repair_needed", "repair_needed"},
      {"rejected", "navigation_denied", "navigation_denied"},
  };
  for (const auto& step : steps) {
    append_diagnostic_event(app_, {.event = "e", .outcome = step.outcome, .code = step.code});
    EXPECT_EQ(last_support_code(), step.expected) << step.outcome;
  }
  // The code is kept even when the line cannot be written.
  AppHandle no_dir = app_;
  no_dir.data_dir.reset();
  const auto dropped = try_append_diagnostic_event(no_dir, {.event = "e", .outcome = "failed", .code = "x"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The Desktop application data directory is unavailable.");
  EXPECT_EQ(last_support_code(), "x");
}

TEST_F(DiagnosticLog, DroppedEventLeavesAGapInTheSequence) {
  ASSERT_TRUE(try_append_diagnostic_event(app_, {.event = "a", .outcome = "started"}));
  write_file(home_.path() / "plain-file", "x");
  AppHandle blocked = app_;
  // A regular file stands where a directory is needed, so creating the log directory fails even
  // for root, which a block by permissions would not ensure.
  blocked.data_dir = home_.path() / "plain-file" / "data";
  const auto dropped = try_append_diagnostic_event(blocked, {.event = "b", .outcome = "started"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The local diagnostic directory could not be created.");
  ASSERT_TRUE(try_append_diagnostic_event(app_, {.event = "c", .outcome = "started"}));
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["sequence"], 1);
  // Event b took number 2 before its write failed, and the number is not given back, so a reader
  // of the log can see that a line is missing.
  EXPECT_EQ(all[1]["sequence"], 3);
}

TEST_F(DiagnosticLog, RotatesAtTwoMebibytes) {
  struct Case {
    std::size_t size;
    bool rotates;
  };
  // The size is tested before the write. One byte below the limit the line is still appended and
  // the file may grow past it; at the limit the file first becomes the .1 file, replacing the
  // older one, and the event starts a new log.
  for (const Case c : {Case{kDiagnosticRotateBytes - 1, false}, Case{kDiagnosticRotateBytes, true}}) {
    const std::filesystem::path previous = log().parent_path() / "desktop-startup.jsonl.1";
    std::filesystem::create_directories(log().parent_path());
    write_file(log(), std::string(c.size, 'x'));
    write_file(previous, "older");
    ASSERT_TRUE(try_append_diagnostic_event(app_, {.event = "e", .outcome = "started"}));
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(previous), c.size);
      EXPECT_EQ(lines().size(), 1u);
    } else {
      // The log still begins with filler that is not JSON, so this branch compares sizes and does
      // not call lines().
      EXPECT_EQ(read_file(previous), "older");
      EXPECT_GT(std::filesystem::file_size(log()), c.size);
    }
  }
}

TEST_F(DiagnosticLog, NarrowsAnExistingWideFile) {
  std::filesystem::create_directories(log().parent_path());
  write_file(log(), "", 0644);
  ::chmod(log().c_str(), 0644);
  // The append itself has to narrow the mode: a mode passed when opening takes effect only for a
  // file that is being created.
  append_diagnostic_event(app_, {.event = "e", .outcome = "started"});
  struct stat info {};
  ASSERT_EQ(::stat(log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticLog, SanitisesOnlyFreeTexts) {
  env_.set("HOME", "/home/ana");
  DiagnosticEvent event{.event = "e\tv", .outcome = "failed", .code = "c\nx", .detail = "   "};
  event.context.stderr_preview = std::string(900, 'e');
  event.context.runtime_selection = "/home/ana/core\tpath";
  event.context.command = "/home/ana/bin";
  ASSERT_TRUE(try_append_diagnostic_event(app_, event));
  // The detail of blanks alone is sanitised to nothing, and its key is then dropped. The command
  // keeps its home path because it is written as given.
  const auto line = lines().at(0);
  EXPECT_EQ(line["event"], "e\tv");
  EXPECT_EQ(line["code"], "c\nx");
  EXPECT_EQ(line["command"], "/home/ana/bin");
  EXPECT_FALSE(line.contains("detail"));
  // 900 characters went in; this member is cut at 800.
  EXPECT_EQ(line["stderrPreview"].get<std::string>().size(), 800u);
  EXPECT_EQ(line["runtimeSelection"], "~/core path");
}

TEST(DiagnosticSanitize, Cases) {
  struct Case {
    MapEnvironment::Vars env;
    std::string text;
    // Counted in characters, not bytes: with a maximum of 2, three accented letters keep two,
    // which take four bytes.
    std::size_t max;
    std::string expected;
  };
  // The home directory is matched as text, not by path parts, so /Users/anabel gives ~bel. An
  // empty HOME or "/" is ignored; otherwise ordinary paths would gain a tilde. HOME is applied
  // before USERPROFILE, so /h/p/q gives ~/p/q. A token starts at its marker or at "tvs1." with the
  // dot, which is why tvs1x stays.
  const Case cases[] = {
      {{}, "one\ttwo\r\nthree", 2000, "one two three"},
      {{}, "  spaced   out \u00a0 ", 2000, "spaced out"},
      {{{"HOME", "/Users/ana"}}, "read /Users/ana/.qen-tavik/x", 2000, "read ~/.qen-tavik/x"},
      {{{"HOME", "/Users/ana"}}, "/Users/anabel/file", 2000, "~bel/file"},
      {{{"HOME", ""}}, "/x/y", 2000, "/x/y"},
      {{{"HOME", "/"}}, "/var/log/x", 2000, "/var/log/x"},
      {{{"USERPROFILE", "C:\\Users\\ana"}}, "C:\\Users\\ana\\x", 2000, "~\\x"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/h/p"}}, "/h/p/q", 2000, "~/p/q"},
      {{}, "open http://127.0.0.1:9/?desktop_embed=1#tavik-token=tvs1.abc.def now", 2000,
       "open http://127.0.0.1:9/?desktop_embed=1[redacted-session] now"},
      {{}, "(see tavik-token=secret) and 'tvs1.zzz'", 2000, "(see [redacted-session]) and '[redacted-session]'"},
      {{}, "x tvs1.a]b tvs1.c}d tvs1.e\"f", 2000, "x [redacted-session]]b [redacted-session]}d [redacted-session]\"f"},
      {{}, "tvs1x is not a token", 2000, "tvs1x is not a token"},
      {{}, std::string(2500, 'a'), 2000, std::string(2000, 'a')},
      {{}, "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {{}, "   ", 2000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_diagnostic_text(c.text, c.max, MapEnvironment(c.env)), c.expected) << c.text;
  }
}

TEST(DiagnosticRedact, TokenEndsAtWhiteSpaceOrClosingMark) {
  // The ideographic space ends the token and is itself kept. The second marker has nothing after
  // it and is still replaced.
  EXPECT_EQ(redact_session_tokens("a #m=tok\u3000b #m=", "#m="), "a [redacted-session]\u3000b [redacted-session]");
  EXPECT_EQ(redact_session_tokens("no marker", "#m="), "no marker");
}

TEST(DiagnosticPlatform, Words) {
  EXPECT_EQ(diagnostic_platform(), "linux");
  // The word depends on the machine the test is built for, so only its presence is checked.
  EXPECT_FALSE(diagnostic_architecture().empty());
}

}  // namespace
}  // namespace tavik
