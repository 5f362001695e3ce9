/*
 * Drives the visible Core update from the application's commands through to the demo Core,
 * starting from a managed 3.1.0 with 3.2.0 published. A begun session runs on a thread of the
 * application's group and reports through the shared session controller, which the tests poll,
 * while a sink records the published events. Where a gate asks for proof, the session waits until
 * a command submits it or the wait runs out. The phase and the thread end separately, so tests
 * wait for the phase first and for the thread before they judge files, the daemon or recorded
 * events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bridge/update_session_commands.h"
#include "e2e/core_update/update_home.h"
#include "desktop/tray_wiring.h"
#include "tray/update_check.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::UpdateHome;

// The application around an update home: its controllers in its service slots and the home's
// services, whose session sink publishes to the application's controller and records every event.
class VisibleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    app.handle = home.app;
    // The controller is a member of the home, so the shared pointer gets a deleter that does
    // nothing; the default one would delete a member.
    updates = std::shared_ptr<CoreUpdateController>(&home.controller, [](CoreUpdateController*) {});
    app.services.core_updates = updates;
    app.services.update_sessions = std::make_shared<UpdateSessionController>(sessions);
    app.services.warmup = home.warmup;
    // A copy: later changes through this pointer, such as a shorter proof wait, reach the
    // application and the run hook but not the home's own services.
    services = std::make_shared<CoreUpdateServices>(home.services);
    // The lock is needed because a session publishes from its own thread while the test's thread
    // reads the events.
    services->sessions = {sessions, [this](std::string_view, const std::string& payload) {
                            std::lock_guard lock(mutex);
                            events.push_back(payload);
                            return true;
                          }};
    // Replaces the copied hook, which spawns in the home's group. In the application's group the
    // threads are joined before the members they use are destroyed.
    services->start_thread = [this](ThreadOptions o, std::function<void()> body) {
      return app.threads.spawn(std::move(o.name), [body = std::move(body)](std::stop_token) { body(); }).has_value();
    };
    app.services.core_update_services = services;
    app.services.core_update_run = make_core_update_run_hook(services);
    home.install_managed("3.1.0");
    home.publish("3.2.0");
  }

  // Waits until the session shows one of `phases`.
  UpdateSession wait_for(std::initializer_list<const char*> phases, std::chrono::seconds bound = 60s) {
    // When the bound passes, the last session seen is returned whatever its phase, so callers
    // still have to check the phase.
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      UpdateSession s = current_update_session(sessions);
      for (const char* p : phases) {
        if (s.phase == p) return s;
      }
      if (std::chrono::steady_clock::now() > until) return s;
      // Polling can miss a phase shorter than this pause; wait only for phases that last, such as
      // a prompt or an end.
      std::this_thread::sleep_for(20ms);
    }
  }
  // Gives up silently after 3000 pauses of 20 ms, about 60 seconds. The shown phase cannot replace
  // this wait: an abandoned session shows a failure while its thread still runs.
  void wait_until_session_thread_ends() {
    for (int i = 0; i < 3000 && sessions.running(); ++i) std::this_thread::sleep_for(20ms);
  }
  CommandReply submit(nlohmann::json args) { return run_submit_update_proof_command(app, args); }
  // Joins the published events, the replies a test has kept, the diagnostic log and the demo
  // Core's invocation record, so one search shows whether a secret leaked. Call it once the
  // session's thread has ended, or later writes are missed.
  std::string everything_written() {
    std::string all;
    std::lock_guard lock(mutex);
    for (const auto& e : events) all += e;
    for (const auto& r : replies) all += r;
    for (auto path : {testing::diagnostic_log_in(*home.app.data_dir), home.core_home() / "demo-invocations.jsonl"}) {
      if (fs::exists(path)) all += testing::read_file(path);
    }
    return all;
  }
  // Flattens the approval variable names over the invocations whose first argument is `command`.
  // "daemon" therefore covers both stop and ensure, and a size of 1 means one variable among them
  // together.
  std::vector<std::string> approval_vars_of(const std::string& command) {
    std::vector<std::string> out;
    for (const auto& e : home.invocations()) {
      auto argv = e["argv"].get<std::vector<std::string>>();
      if (!argv.empty() && argv[0] == command) {
        for (const auto& v : e["approval_vars"]) out.push_back(v.get<std::string>());
      }
    }
    return out;
  }

  // Declared first and so destroyed last: `updates` points into it, and session threads use its
  // directories and release host.
  UpdateHome home;
  UpdateSessionController sessions;
  std::shared_ptr<CoreUpdateController> updates;
  std::shared_ptr<CoreUpdateServices> services;
  std::mutex mutex;
  std::vector<std::string> events;
  // Filled by hand: a reply is searched for secrets only if the test pushes it here.
  std::vector<std::string> replies;
  DesktopApp app;  // last: its threads are joined first
};

TEST_F(VisibleSession, WithoutAGateTheUpdateRunsAtOnce) {
  ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
  auto done = wait_for({"succeeded", "failed"});
  EXPECT_EQ(done.phase, "succeeded") << done.error.value_or("");
  EXPECT_EQ(done.title, "Tavik CLI is up to date");
  EXPECT_EQ(done.detail, kUpdatedMessage);
  EXPECT_EQ(done.current_version, "3.2.0");
  EXPECT_EQ(done.proof_method, std::nullopt);
  EXPECT_EQ(done.percent, 100);
  wait_until_session_thread_ends();
  EXPECT_EQ(home.daemon_version(), "3.2.0");
  // The steps came in order and the percent never went down.
  int last = 0;
  std::lock_guard lock(mutex);
  for (const auto& e : events) {
    int percent = nlohmann::json::parse(e)["percent"].get<int>();
    EXPECT_GE(percent, last) << e;
    last = percent;
  }
}

// No Core at all (the managed one removed), with the Core's gate file still deciding and without
// it: nothing was checked, so the session fails, names no version and says why.
TEST_F(VisibleSession, WithoutACoreNothingReadsAsUpToDateOrRunning) {
  for (bool gate_file : {true, false}) {
    SCOPED_TRACE(gate_file ? "the gate file decides" : "no gate file");
    // Puts back the empty session, so the second pass does not start from the failure the first
    // one left.
    UpdateSession last_known = empty_update_session();
    store_update_session(sessions, last_known);
    // Set-up selected the managed Core, so the selection has to be forgotten along with the files
    // and the pointer.
    reset_selected_core_path_for_tests();
    fs::remove_all(home.layout.versions_dir);
    fs::remove(home.layout.pointer_path);
    const auto gate = home.core_home() / kApprovalGateFile;
    if (gate_file) {
      testing::write_file(gate, R"({"enabled":false,"totp_enabled":false})");
    } else {
      fs::remove(gate);
    }
    ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
    auto done = wait_for({"succeeded", "failed"});
    // The next pass begins another session, which would be refused while this thread still runs.
    wait_until_session_thread_ends();
    EXPECT_EQ(done.phase, "failed");
    EXPECT_EQ(done.error, std::optional<std::string>(kNoCoreToUpdate));
    EXPECT_EQ(done.current_version, std::nullopt);
  }
}

TEST_F(VisibleSession, APasswordGateAsksAndPassesThePasswordOnlyToTheCore) {
  const std::string secret = "s3cret-Passw0rd";
  home.scenario({{"gate", {{"enabled", true}, {"password", secret}, {"gate_stop", true}}}});
  ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
  auto asking = wait_for({"awaiting_proof", "failed"});
  ASSERT_EQ(asking.phase, "awaiting_proof");
  EXPECT_EQ(asking.proof_method, "password");
  EXPECT_EQ(asking.percent, 12);
  EXPECT_TRUE(asking.detail.ends_with(" The update downloads in the background while you confirm.")) << asking.detail;

  // A second session, from the window or the tray, is refused while this one waits.
  EXPECT_EQ(run_begin_visible_core_update_command(app, {}).error(), kCoreUpdateAlreadyRunning);
  auto tray = make_tray_update_services(app);
  // Checks that the hook is set before the next line calls it.
  ASSERT_TRUE(tray && tray->try_begin_session);
  EXPECT_FALSE(tray->try_begin_session());

  // Proof that does not fit is refused and the prompt keeps waiting.
  EXPECT_EQ(submit({{"password", "  "}, {"totpCode", nullptr}}).error(), kPasswordNeeded);
  EXPECT_EQ(submit({{"password", secret}, {"totpCode", "123456"}}).error(), kBothProofs);
  EXPECT_EQ(submit({{"password", 7}}).error(), "The desktop_submit_update_proof command needs the text argument \"password\".");
  auto accepted = submit({{"password", secret}, {"totpCode", nullptr}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  replies.push_back(accepted->dump());
  // The accepted proof ended the wait, so even the right password now finds nothing to answer.
  EXPECT_EQ(submit({{"password", secret}}).error(), kNoUpdateWaiting);

  auto done = wait_for({"succeeded", "failed"});
  EXPECT_EQ(done.phase, "succeeded") << done.error.value_or("");
  EXPECT_EQ(done.detail, kUpdatedMessage);
  EXPECT_EQ(done.proof_method, "password");
  wait_until_session_thread_ends();
  // These are variable names; the search below looks for the password's value.
  EXPECT_EQ(approval_vars_of("install"), (std::vector<std::string>{"QEN_TAVIK_APPROVAL_PASSWORD"}));
  EXPECT_EQ(approval_vars_of("daemon").size(), 1u);  // the stop; the ensure carries none
  EXPECT_EQ(everything_written().find(secret), std::string::npos);
}

TEST_F(VisibleSession, ACodeGateTakesAFreshCode) {
  home.scenario({{"gate", {{"enabled", false}, {"totp_enabled", true}, {"code", "424242"}, {"verifier", false}}}});
  ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
  ASSERT_EQ(wait_for({"awaiting_proof", "failed"}).proof_method, "totp");
  // The refusal leaves the prompt open, which the accepted code on the next line relies on.
  EXPECT_EQ(submit({{"password", "pw"}}).error(), kCodeNeeded);
  ASSERT_TRUE(submit({{"totpCode", "424242"}}).has_value());
  auto done = wait_for({"succeeded", "failed"});
  EXPECT_EQ(done.phase, "succeeded") << done.error.value_or("");
  wait_until_session_thread_ends();
  EXPECT_EQ(approval_vars_of("install"), (std::vector<std::string>{"QEN_TAVIK_APPROVAL_TOTP_CODE"}));
  EXPECT_EQ(everything_written().find("424242"), std::string::npos);
}

TEST_F(VisibleSession, AnUnansweredPromptExpiresAndChangesNothing) {
  home.scenario({{"gate", {{"enabled", true}, {"password", "pw"}}}});
  // Has to be set before the session begins; nobody answers, so the prompt lapses after 300 ms.
  services->timing.proof_wait = 300ms;
  const std::string before = testing::read_file(home.layout.pointer_path);
  ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
  auto done = wait_for({"failed", "succeeded"});
  EXPECT_EQ(done.phase, "failed");
  EXPECT_EQ(done.error, kPromptExpired);
  EXPECT_EQ(done.proof_method, "password");
  EXPECT_EQ(done.percent, 12);
  // Order matters: the first late proof is told that the update stopped waiting, the second that
  // none is waiting.
  EXPECT_EQ(submit({{"password", "pw"}}).error(), kUpdateNoLongerWaiting);
  EXPECT_EQ(submit({{"password", "pw"}}).error(), kNoUpdateWaiting);
  wait_until_session_thread_ends();
  EXPECT_EQ(testing::read_file(home.layout.pointer_path), before);
  EXPECT_EQ(home.daemon_version(), "3.1.0");

  // Dismissed, the window shows nothing; a new session may start.
  auto dismissed = run_dismiss_update_session_command(app, {});
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_EQ((*dismissed)["phase"], "idle");
}

TEST_F(VisibleSession, AbandoningWhileAskingShowsTheFailureAndSilencesTheRest) {
  home.scenario({{"gate", {{"enabled", true}, {"password", "pw"}}}});
  ASSERT_TRUE(run_begin_visible_core_update_command(app, {}).has_value());
  ASSERT_EQ(wait_for({"awaiting_proof", "failed"}).phase, "awaiting_proof");
  auto abandoned = run_abandon_visible_update_command(app, {});
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_EQ((*abandoned)["phase"], "failed");
  EXPECT_EQ((*abandoned)["error"], kAbandonedUpdate);
  EXPECT_EQ(run_dismiss_update_session_command(app, {}).value()["phase"], "idle");
  // Dismissing cleared only what is shown. The abandoned session's thread still waits for proof,
  // so it keeps a new one out.
  EXPECT_EQ(run_begin_visible_core_update_command(app, {}).error(), kCoreUpdateAlreadyRunning);
  // The proof still reaches the waiting session, which updates without showing it.
  ASSERT_TRUE(submit({{"password", "pw"}}).has_value());
  // The phase reads idle before and after the update, so only the thread's end tells when the
  // daemon can be checked.
  wait_until_session_thread_ends();
  EXPECT_EQ(current_update_session(sessions).phase, "idle");
  EXPECT_EQ(home.daemon_version(), "3.2.0");
}

}  // namespace
}  // namespace tavik
