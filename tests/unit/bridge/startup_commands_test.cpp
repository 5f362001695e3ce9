// The start-up outcome report, the arms' argument and state checks, and the repair's texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/diagnostics.h"
#include "bridge/startup_commands.h"
#include "core_update/types.h"
#include "support/test_support.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a new data folder, an environment with no variables set and an application whose
// shared services are left as they are by default.
class StartupCommandsTest : public ::testing::Test {
 protected:
  StartupCommandsTest() {
    // The last support code and the rest of the diagnostic state are process-wide, so an earlier
    // test's report would otherwise still be visible.
    reset_diagnostic_state();
    app.handle.version = "3.0.96";
    app.handle.data_dir = dir / "data";
    app.handle.env = &env;
  }
  // Reads the log from disk on every call; comparing the count before and after a call shows what
  // that call wrote.
  std::vector<json> log_lines() const { return testing::read_json_lines(testing::diagnostic_log_in(dir / "data")); }

  // The folder and the environment come before app, so they outlive it: app keeps a path into one
  // and a pointer to the other.
  testing::TempDir dir;
  MapEnvironment env;
  DesktopApp app;
};

TEST_F(StartupCommandsTest, TheOutcomeReportChecksItsVocabularyAndBound) {
  struct Case {
    const char* reason;
    std::uint64_t elapsed;
    const char* status;
    bool valid;
  };
  // The bound is inclusive: 120,000 ms is accepted and 120,001 is refused, and 0 is fine. Words
  // are matched as they stand, so "Timed-out", " timed-out" and "Ready" are refused just like the
  // unknown "crashed" and "starting".
  const std::vector<Case> cases = {
      {"timed-out", 120'000, "checking", true},
      {"timed-out", 120'001, "checking", false},
      {"repair-failed", 0, "runtime_unavailable", true},
      {"invalid-session", 5, "ready", true},
      {"missing-session", 5, "incompatible", true},
      {"navigation-failed", 5, "setup_required", true},
      {"navigation-failed", 5, "attention_required", true},
      {"Timed-out", 5, "ready", false},
      {"timed-out", 5, "Ready", false},
      {" timed-out", 5, "ready", false},
      {"crashed", 5, "ready", false},
      {"timed-out", 5, "starting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " " + c.status + " " + std::to_string(c.elapsed));
    // The log grows from case to case, so the lines are counted relative to this number.
    const std::size_t before = log_lines().size();
    auto reply = desktop_record_startup_outcome(app.handle, c.reason, c.elapsed, c.status);
    EXPECT_EQ(reply.ok, c.valid);
    EXPECT_EQ(reply.message, c.valid ? "Startup outcome recorded locally." : "The startup diagnostic outcome was invalid.");
    EXPECT_FALSE(reply.snapshot);
    auto lines = log_lines();
    // One line for an accepted outcome and none for a refused one. Being an assertion, it also
    // makes sure that lines.back() below has something to return.
    ASSERT_EQ(lines.size(), before + (c.valid ? 1 : 0));
    if (!c.valid) continue;
    const json& e = lines.back();
    EXPECT_EQ(e["event"], "startup_outcome");
    EXPECT_EQ(e["outcome"], "recovery");
    // The reason is used twice, as the event's code here and as the last support code below; the
    // runtime status appears in the detail text.
    EXPECT_EQ(e["code"], c.reason);
    EXPECT_EQ(e["durationMs"], c.elapsed);
    EXPECT_EQ(e["detail"], std::string("terminal runtime state: ") + c.status);
    EXPECT_EQ(e["phase"], "frontend_startup");
    // The budget is 0 in the row with 0 ms elapsed too, so it is not computed as the bound minus
    // the elapsed time.
    EXPECT_EQ(e["remainingBudgetMs"], 0);
    // An unknown Core version is left out of the event, not written as null.
    EXPECT_FALSE(e.contains("coreVersion"));
    EXPECT_EQ(last_support_code(), c.reason);
  }
}

// Two kinds of refusal are kept apart. An argument of the wrong shape makes the arm return an
// error, while a well-shaped one with unknown words gets a normal reply from the command.
TEST_F(StartupCommandsTest, TheOutcomeArmRejectsArgumentsItCannotTake) {
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> names;  // the argument the refusal names; absent: answered
  };
  // elapsedMs has to be a non-negative JSON integer: 7.5, -1 and the text "7" are refused, not
  // converted. In the last row all three arguments are bad or missing, and the refusal names
  // "reason", so it is checked first.
  const std::vector<Case> cases = {
      {"well formed", {{"reason", "timed-out"}, {"elapsedMs", 7}, {"status", "checking"}}, std::nullopt},
      {"out of vocabulary is answered, not rejected", {{"reason", "x"}, {"elapsedMs", 7}, {"status", "y"}},
       std::nullopt},
      {"fraction", {{"reason", "timed-out"}, {"elapsedMs", 7.5}, {"status", "checking"}}, "elapsedMs"},
      {"negative", {{"reason", "timed-out"}, {"elapsedMs", -1}, {"status", "checking"}}, "elapsedMs"},
      {"text number", {{"reason", "timed-out"}, {"elapsedMs", "7"}, {"status", "checking"}}, "elapsedMs"},
      {"missing reason", {{"elapsedMs", 7}, {"status", "checking"}}, "reason"},
      {"reason of another type", {{"reason", 1}, {"elapsedMs", 7}, {"status", "checking"}}, "reason"},
      {"missing status", {{"reason", "timed-out"}, {"elapsedMs", 7}}, "status"},
      {"first bad argument in order", {{"elapsedMs", -1}}, "reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_lines().size();
    auto reply = run_record_startup_outcome_command(app, c.args);
    if (c.names) {
      ASSERT_FALSE(reply);
      // Looks for the name inside quotation marks, so the word merely occurring elsewhere in the
      // sentence would not satisfy the check.
      EXPECT_NE(reply.error().find("\"" + *c.names + "\""), std::string::npos) << reply.error();
      EXPECT_EQ(log_lines().size(), before) << "nothing is logged";
    } else {
      ASSERT_TRUE(reply) << reply.error();
      // Only the presence of a boolean is checked, because the rows that are answered include one
      // whose words the command does not accept.
      EXPECT_TRUE((*reply)["ok"].is_boolean());
    }
  }
}

TEST_F(StartupCommandsTest, ArmsWithoutTheirSharedStateRejectBeforeTheBodyRuns) {
  // app has been given none of the start-up state these two arms share, so both must stop with the
  // same text and not reach for it.
  for (auto arm : {run_get_snapshot_command, run_repair_command}) {
    auto reply = arm(app, json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Desktop could not reach its start-up state.");
  }
  // A repair that fails writes a "startup_repair" event, as the next test shows, so an empty log
  // means the repair did not get that far.
  EXPECT_TRUE(log_lines().empty());
}

// With no bundled Core the repair sends the user to the search path: a qen-tavik there that cannot
// run is named first, with why, in the reply (the recovery screen's message), the log and the
// bounded recovery's failure; with nothing there the text is the plain one.
TEST_F(StartupCommandsTest, AMissingBundledCoreSaysWhyTheCoreOnTheSearchPathIsNotUsed) {
  const fs::path user_bin = dir / "home" / ".local" / "bin";
  const fs::path on_path = dir / "bin";
  fs::create_directories(on_path);
  // A symbolic link can be made to a target that does not exist, and "removed" is never created,
  // so the link is broken from the start.
  fs::create_symlink(dir / "removed" / "qen-tavik", on_path / "qen-tavik");
  // The plain text ends each expected message; the reason for not using a found Core is put in
  // front of it.
  const std::string plain(describe_repair_error(CoreRepairError::BundledMissing));
  struct Case {
    const char* name;
    std::string user_core;  // "": none in ~/.local/bin
    std::string path;
    std::string expected;
  };
  // In the second row the file has mode 0644, so its path is followed by "it is not executable".
  // In the third, ~/.local/bin is empty and PATH leads to the broken link, so both the link and
  // its missing target are named.
  const std::vector<Case> cases = {
      {"nothing anywhere", "", (dir / "empty").string(), plain},
      {"not executable", "#!/bin/sh\n", (dir / "empty").string(),
       "The qen-tavik at " + (user_bin / "qen-tavik").string() + " cannot be used: it is not executable. " + plain},
      {"a link whose target is gone", "", on_path.string(),
       "The qen-tavik at " + (on_path / "qen-tavik").string() + " cannot be used: it is a link to " +
           (dir / "removed" / "qen-tavik").string() + ", which does not exist. " + plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_diagnostic_state();
    // The log and the user's Core left by the previous case are removed; a leftover Core would be
    // found again and change the expected text.
    fs::remove_all(dir / "data");
    fs::remove_all(user_bin);
    if (!c.user_core.empty()) testing::write_file(user_bin / "qen-tavik", c.user_core, 0644);
    env.set("HOME", (dir / "home").string());
    env.set("PATH", c.path);
    SnapshotCache cache;
    CoreUpdateController updates;
    CoreWarmup warmup;
    // The warmup already holds a failed result, so the repair starts from a finished attempt and
    // has to turn to the bundled Core.
    set_warmup_result(warmup, WarmupFailed{"No Core.", "core_not_found", 75'000, 3, std::nullopt});

    const ActionResponse reply = desktop_repair_core_runtime(app.handle, cache, updates, warmup);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, c.expected);
    // The checks on the log run only for a matching line; without this flag they would pass
    // silently when no failed repair was logged.
    bool logged = false;
    for (const auto& line : log_lines()) {
      if (line.value("event", "") != "startup_repair" || line.value("outcome", "") != "failed") continue;
      logged = true;
      EXPECT_EQ(line.value("code", ""), "repair_bundled_missing");
      // The log writes the home folder as "~".
      std::string in_log = c.expected;
      const std::string home = (dir / "home").string();
      // Replacing the first occurrence is enough: the second row's text has the home path once,
      // and the third row's paths lie beside the home folder, not in it.
      if (auto at = in_log.find(home); at != std::string::npos) in_log.replace(at, home.size(), "~");
      EXPECT_EQ(line.value("detail", ""), in_log);
    }
    EXPECT_TRUE(logged);

    // The bounded recovery uses the same warmup and updates as the repair, and must give the same
    // text so that both paths explain the failure alike.
    auto recovered = recover_session_from_bundled_core(std::nullopt, warmup, &updates, app.handle);
    // std::get below throws when another alternative is held, so the type is asserted first.
    ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(recovered));
    EXPECT_EQ(std::get<RecoveryFailure>(recovered).message, c.expected);
  }
}

TEST(RepairTexts, MessageAndDetailFollowTheOutcome) {
  struct Case {
    const char* name;
    bool kept, set_aside, promoted;
    const char* label;
    const char* message_start;
    const char* detail_start;
  };
  // The first and last rows have all three flags false, and the label alone makes their messages
  // differ, though their details start alike. For a pointer set aside, the promotion changes the
  // detail from "quarantined" to "replaced" but not the start of the message. With nothing set
  // aside, promotion changes neither start.
  const std::vector<Case> cases = {
      {"shared warmup", false, false, false, "shared Core warmup", "The shared verified QEN Tavik Core 3.1.0 startup",
       "The shared or bundled Core"},
      {"kept managed", true, false, false, "verified managed runtime recovery", "Re-verified managed QEN Tavik Core 3.1.0",
       "A digest-verified managed"},
      {"set aside, promoted", false, true, true, "verified bundled Core promoted to managed runtime",
       "Replaced stale managed runtime state", "A stale managed Core pointer was replaced"},
      {"set aside, not promoted", false, true, false, "verified bundled Core recovery",
       "Replaced stale managed runtime state", "A stale managed Core pointer was quarantined"},
      {"nothing set aside, promoted", false, false, true, "verified bundled Core promoted to managed runtime",
       "Verified QEN Tavik Core 3.1.0 included with Desktop.", "The shared or bundled Core"},
      {"nothing set aside, not promoted", false, false, false, "verified bundled Core recovery",
       "Verified QEN Tavik Core 3.1.0 included with Desktop.", "The shared or bundled Core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairOutcome outcome;
    outcome.core_version = "3.1.0";
    outcome.kept_managed = c.kept;
    outcome.pointer_set_aside = c.set_aside;
    outcome.promoted = c.promoted;
    outcome.selection_label = c.label;
    // rfind with position 0 can match only at the beginning, so this is a prefix test: 0 means the
    // text starts as expected, npos that it does not. The full text is printed on failure.
    EXPECT_EQ(repair_reply_message(outcome).rfind(c.message_start, 0), 0u) << repair_reply_message(outcome);
    EXPECT_EQ(repair_event_detail(outcome).rfind(c.detail_start, 0), 0u) << repair_event_detail(outcome);
  }
}

}  // namespace
}  // namespace tavik
