// The browser dashboard command: where its session comes from, the generation checks, its
// events, the snapshot refresh and the browser's answer.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/dashboard_command.h"
#include "core_update/types.h"
#include "records/diagnostics.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

using tavik::testing::bootstrap_of;
using tavik::testing::read_json_lines;

// The default address carries its token in the fragment. Passing nullopt gives a bootstrap that is
// otherwise the same but has no session address, which the failure tables use.
CoreBootstrap with_session(std::string version, std::optional<std::string> url = "http://127.0.0.1:4000/#tavik-token=t") {
  auto b = bootstrap_of(std::move(version));
  b.dashboard.session_url = std::move(url);
  return b;
}

// Runs the dashboard command against services that are lambdas over the fixture's fields. A test
// changes fresh_, recovery_code_ or browser_failure_ to steer an outcome, calls open(), then reads
// the reply, the counters, the opened addresses and the events in the log.
class DashboardCommand : public ::testing::Test {
 public:
  // One test calls this again between rows. It installs the services anew but leaves fresh_,
  // browser_failure_, the counters and opened_ as they are, so a caller that needs those reset
  // does it itself.
  void SetUp() override {
    reset_diagnostic_state();
    app_.version = "3.0.96";
    app_.data_dir = home_.path() / "data";
    // Upper limit for waiting on a warmup in progress. It is long enough for the test whose warmup
    // ends after 30 ms and short enough for the row whose warmup does not end at all.
    services_.warmup_wait = std::chrono::milliseconds(200);
    services_.updates = &updates_;
    // Reads fresh_ when called, so a test may change it after SetUp. An empty fresh_ means no Core
    // was found. The SearchPath source is what the events report as runtimeKind "external".
    services_.bootstrap = [this](const AppHandle&) -> std::expected<DiscoveredBootstrap, CoreError> {
      ++bootstraps_;
      if (!fresh_) return std::unexpected(CoreError::not_found());
      return DiscoveredBootstrap{*fresh_, CoreDiscovery{"/usr/bin/qen-tavik", CoreSource::SearchPath}};
    };
    // Recovery fails in this fixture, so a session can only come from the warmup or from
    // bootstrap. The code is read at call time and is expected in the last event.
    services_.recover = [this](std::optional<std::uint64_t>) -> RecoveryOutcome {
      ++recoveries_;
      return RecoveryFailure{recovery_code_, "The bundled Core did not start.", 0};
    };
    // The address is recorded before the failure is returned, so opened_ holds attempts, refused
    // ones included.
    services_.open_in_browser = [this](const std::string& url) -> std::expected<void, std::string> {
      opened_.push_back(url);
      if (browser_failure_) return std::unexpected(*browser_failure_);
      return {};
    };
  }
  void TearDown() override { reset_diagnostic_state(); }
  // Reads the log file under data_dir. Removing that directory is therefore how the table tests
  // start a row with no events.
  std::vector<nlohmann::json> events() const {
    return read_json_lines(tavik::testing::diagnostic_log_in(*app_.data_dir));
  }
  ActionResponse open() { return desktop_open_dashboard(app_, cache_, *warmup_, services_); }

  tavik::testing::TempDir home_;
  AppHandle app_;
  // Held by pointer so a table row can swap in an untouched warmup; open() dereferences whichever
  // one is current.
  std::unique_ptr<CoreWarmup> warmup_ = std::make_unique<CoreWarmup>();
  SnapshotCache cache_;
  CoreUpdateController updates_;
  DashboardServices services_;
  std::optional<CoreBootstrap> fresh_ = with_session("3.1.0");
  std::optional<std::string> browser_failure_;
  std::string recovery_code_ = "repair_bootstrap_failed";
  std::vector<std::string> opened_;
  int bootstraps_ = 0;
  int recoveries_ = 0;
};

// Calls the session task directly, without opening a browser, to see which source supplied the
// session. Zero bootstraps proves that the result of the running warmup was used as it was.
TEST_F(DashboardCommand, ARunningWarmupThatFinishesGivesItsSession) {
  ASSERT_TRUE(warmup_->begin_first_warmup());
  std::jthread finish([this] {
    // The delay lets the task below find the warmup still running. Had it already finished, it
    // would count as a ready warmup, be renewed as in the next test, and bootstraps_ would be 1.
    // The jthread joins when the test ends, so it cannot outlive the fixture.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    store_warmup_bootstrap(*warmup_, with_session("3.0.5"), CoreSource::Bundled, 30);
  });
  auto session = dashboard_session_task(app_, *warmup_, services_);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->source, "active shared Core warmup");
  EXPECT_EQ(session->bootstrap.core_version, "3.0.5");
  EXPECT_EQ(bootstraps_, 0);
}

// The stored 3.0.5 session is not opened as it stands: one bootstrap replaces it with 3.1.0, and
// the warmup then holds the new version too.
TEST_F(DashboardCommand, AReadyWarmupIsRenewedAndStored) {
  store_warmup_bootstrap(*warmup_, with_session("3.0.5"), CoreSource::Bundled, 30);
  auto reply = open();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "Opened QEN Tavik in your browser.");
  EXPECT_EQ(bootstraps_, 1);
  EXPECT_EQ(peek_warmup_result(*warmup_)->core_version, "3.1.0");  // shared with the other screens
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.1:4000/#tavik-token=t"}));
  ASSERT_TRUE(cache_.copy());
  auto log = events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["outcome"], "resolving");
  EXPECT_EQ(log[1]["outcome"], "succeeded");
}

// Checks the text for the user and the code in the log separately, since they can differ: several
// rows share the general text and are told apart only by their code.
TEST_F(DashboardCommand, FailuresTable) {
  const std::string kNoSession =
      "The local Core could not create an authenticated dashboard session. Show the diagnostic log for the exact "
      "runtime and command details.";
  struct Case {
    const char* name;
    // Runs after the loop has restored the defaults, so a row states only what differs from a
    // successful run.
    std::function<void(DashboardCommand&)> arrange;
    std::string message;
    std::optional<std::string> code;  // of the last event
  };
  // The Core gives no session and its recovery fails with `code`, in a build that ships a Core or not.
  const auto recovery_fails = [](std::string code, bool bundles_core) {
    // Captures by copy, because the returned function runs later, when the parameters of
    // recovery_fails are gone.
    return [code, bundles_core](DashboardCommand& t) {
      t.fresh_.reset();
      t.recovery_code_ = code;
      t.services_.bundles_core = bundles_core;
    };
  };
  // The first row begins a warmup that nothing completes, so open() uses up the 200 ms wait and
  // logs core_timeout. In the later rows the same code, repair_bundled_missing, gives the general
  // text with bundles_core true and the specific one with it false.
  const Case cases[] = {
      {"warmup still running", [](DashboardCommand& t) { t.warmup_->begin_first_warmup(); }, kNoSession,
       "core_timeout"},
      {"bootstrap and recovery fail", [](DashboardCommand& t) { t.fresh_.reset(); }, kNoSession,
       "repair_bootstrap_failed"},
      {"no session address", [](DashboardCommand& t) { t.fresh_ = with_session("3.1.0", std::nullopt); },
       "QEN Tavik Core did not provide an authenticated dashboard session. Show the diagnostic log for details.",
       "browser_dashboard_session_missing"},
      {"browser refuses",
       [](DashboardCommand& t) { t.browser_failure_ = "The dashboard handoff is missing an explicit local port."; },
       "The dashboard handoff is missing an explicit local port.", "browser_open_failed"},
      // No Core to be had: a build that ships one keeps the general answer, one without says what it needs.
      {"no Core, a build that ships one", recovery_fails("repair_bundled_missing", true), kNoSession,
       "repair_bundled_missing"},
      {"no Core, a build without one", recovery_fails("repair_bundled_missing", false),
       std::string(describe_repair_error(CoreRepairError::BundledMissing, false)), "repair_bundled_missing"},
      {"a broken override, a build without a Core", recovery_fails("repair_external_override", false),
       std::string(describe_repair_error(CoreRepairError::ExternalOverride, false)), "repair_external_override"},
      {"another recovery failure, a build without a Core", recovery_fails("repair_bootstrap_failed", false), kNoSession,
       "repair_bootstrap_failed"},
  };
  for (const auto& c : cases) {
    reset_diagnostic_state();
    // Clears the log of the row before; otherwise log.back() could be an old event and the check
    // for an empty log would prove nothing.
    std::filesystem::remove_all(*app_.data_dir);
    warmup_ = std::make_unique<CoreWarmup>();
    fresh_ = with_session("3.1.0");
    browser_failure_.reset();
    recovery_code_ = "repair_bootstrap_failed";
    services_.bundles_core = true;
    c.arrange(*this);
    auto reply = open();
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.message, c.message) << c.name;
    auto log = events();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.back().value("code", ""), c.code.value_or("")) << c.name;
  }
}

// An event may name only what is known at its step, so the expected sets grow and shrink with the
// progress made. A missing field is checked as strictly as a wrong one.
TEST_F(DashboardCommand, EachEventNamesThePhaseRuntimeAndCommandOfItsStep) {
  // Fields of the first event in all rows. They are also expected from the last event when
  // bootstrap and recovery both fail, because no particular runtime was settled on.
  const nlohmann::json kResolving = {{"phase", "browser_session"},
                                     {"runtimeSelection", "current Core session or bounded recovery"},
                                     {"command", "desktop bootstrap --json"},
                                     {"timeoutMs", 60000}};
  // After an exception there is no record of how the runtime was being selected, so
  // runtimeSelection is absent here, unlike in kResolving.
  const nlohmann::json kTaskDied = {
      {"phase", "browser_session"}, {"command", "desktop bootstrap --json"}, {"timeoutMs", 60000}};
  // A Core did answer, so its kind and version are known, but without an address the phase stays
  // browser_session and the bootstrap command and timeout still apply.
  const nlohmann::json kNoAddress = {{"phase", "browser_session"},          {"runtimeKind", "external"},
                                     {"runtimeSelection", "renewed Core session"}, {"command", "desktop bootstrap --json"},
                                     {"timeoutMs", 60000},                  {"coreVersion", "3.1.0"}};
  // Expected whether the browser accepts or refuses; only the outcome differs. The command holds a
  // placeholder in place of the address, which keeps the session token out of this field, and
  // there is no timeoutMs.
  const nlohmann::json kHandoff = {{"phase", "browser_handoff"},
                                   {"runtimeKind", "external"},
                                   {"runtimeSelection", "renewed Core session"},
                                   {"command", "/usr/bin/xdg-open <validated-loopback-url>"},
                                   {"coreVersion", "3.1.0"}};
  struct Case {
    const char* name;
    std::function<void(DashboardCommand&)> arrange;
    std::string outcome;
    nlohmann::json fields;  // of the last event; the others of these names must be absent
  };
  const Case cases[] = {
      {"browser opened", [](DashboardCommand&) {}, "succeeded", kHandoff},
      {"browser refuses", [](DashboardCommand& t) { t.browser_failure_ = "The operating system rejected it."; },
       "failed", kHandoff},
      {"no session address", [](DashboardCommand& t) { t.fresh_ = with_session("3.1.0", std::nullopt); }, "failed",
       kNoAddress},
      {"task failed", [](DashboardCommand& t) { t.fresh_.reset(); }, "failed", kResolving},
      {"task died",
       [](DashboardCommand& t) {
         t.services_.bootstrap = [](const AppHandle&) -> std::expected<DiscoveredBootstrap, CoreError> {
           throw std::runtime_error("boom");
         };
       },
       "failed", kTaskDied},
  };
  // All the context names checked, so expect_fields can also demand the absence of those a row
  // does not list.
  const char* kContextNames[] = {"phase", "runtimeKind", "runtimeSelection", "command", "timeoutMs", "coreVersion"};
  auto expect_fields = [&](const nlohmann::json& event, const nlohmann::json& fields, const std::string& where) {
    for (const char* name : kContextNames) {
      if (fields.contains(name)) {
        EXPECT_EQ(event.value(name, nlohmann::json()), fields[name]) << where << ": " << name;
      } else {
        EXPECT_FALSE(event.contains(name)) << where << ": " << name;
      }
    }
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(*app_.data_dir);
    warmup_ = std::make_unique<CoreWarmup>();
    fresh_ = with_session("3.1.0");
    browser_failure_.reset();
    // Needed because the "task died" row replaces services_.bootstrap with one that throws, which
    // would carry over to a row placed after it.
    SetUp();  // the services of a fresh run
    c.arrange(*this);
    (void)open();
    auto log = events();
    // One event when resolving starts and one for the result. Only the second can have a duration,
    // which the checks below rely on.
    ASSERT_EQ(log.size(), 2u) << c.name;
    expect_fields(log[0], kResolving, std::string(c.name) + ", first event");
    EXPECT_FALSE(log[0].contains("durationMs")) << c.name;
    EXPECT_EQ(log[1]["outcome"], c.outcome) << c.name;
    expect_fields(log[1], c.fields, c.name);
    EXPECT_TRUE(log[1].contains("durationMs")) << c.name;
  }
}

// Covers a result that was overtaken while it was being fetched: the warmup holds another session
// by the time bootstrap returns.
TEST_F(DashboardCommand, ASessionMadeStaleIsNeverOpened) {
  services_.bootstrap = [this](const AppHandle&) -> std::expected<DiscoveredBootstrap, CoreError> {
    // A repair stores its own result while this bootstrap runs.
    store_warmup_bootstrap(*warmup_, with_session("3.0.1"), CoreSource::Bundled, 1);
    // This bootstrap is complete and has an address, so the refusal can only come from the change
    // made to the warmup meanwhile.
    return DiscoveredBootstrap{*fresh_, CoreDiscovery{"/usr/bin/qen-tavik", CoreSource::SearchPath}};
  };
  auto reply = open();
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(events().back().value("code", ""), "core_session_changed");
}

}  // namespace
}  // namespace tavik
