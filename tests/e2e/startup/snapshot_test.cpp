// The snapshot command on top of the warmup: still starting, ready with the live status, the
// failures that bootstrap afresh and those that answer from the warmup, the incompatible Core,
// its log event, its end-to-end line and the cache.
#include <gtest/gtest.h>

#include "core_update/types.h"
#include "e2e/startup/startup_fixture.h"
#include "startup/snapshot.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartupHome;

// The difference in this count across a snapshot tells a fresh bootstrap from a reused one.
const std::vector<std::string> kBootstrapArgs{"desktop", "bootstrap", "--json"};

// Works on the raw text with ordered_json because the default json type sorts its keys and would
// hide the order in which they were written.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  // Kept in a named variable because items() only refers to the object it is called on, which has
  // to outlive the loop.
  const auto object = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The override points at the demo Core and the warmup is not started, so a snapshot with no
// further setup bootstraps afresh.
class SnapshotCommandTest : public ::testing::Test {
 protected:
  SnapshotCommandTest() { home.use_override(); }

  json snapshot() {
    auto reply = desktop_get_snapshot(home.app, cache, updates, warmup, reader, home.services);
    EXPECT_TRUE(reply) << reply.error();
    // The text is kept beside the parsed value because parsing it into json loses the key order
    // that one test checks.
    last_text = reply ? reply->dump() : "{}";
    return json::parse(last_text);
  }
  json last_event() {
    auto events = home.events_named("startup_snapshot");
    EXPECT_FALSE(events.empty());
    return events.empty() ? json::object() : events.back();
  }

  StartupHome home;
  SnapshotCache cache;
  CoreUpdateController updates;
  CoreWarmup warmup;
  CoreStatusReader reader;
  std::string last_text;
};

TEST_F(SnapshotCommandTest, AnswersCheckingWhileTheWarmupRuns) {
  home.env.set("QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS", "1");
  // Nothing in this test finishes the warmup, so the snapshot waits out this whole time before it
  // answers "checking".
  home.services.timing.snapshot_wait = 50ms;
  reset_warmup_result(warmup);
  json s = snapshot();
  EXPECT_EQ(s["status"], "checking");
  EXPECT_EQ(s["message"], "QEN Tavik is still starting\u2026");
  EXPECT_EQ(s["coreUpdate"]["status"], "idle");
  EXPECT_TRUE(home.invocations().empty()) << "no Core runs while the warmup does";
  json e = last_event();
  EXPECT_EQ(e["outcome"], "pending");
  // The event gives 5000 even though the wait was shortened to 50 ms above, so this field does not
  // follow the test's timing.
  EXPECT_EQ(e["timeoutMs"], 5000);
  EXPECT_FALSE(e.contains("runtimeKind"));
  EXPECT_FALSE(e.contains("runtimeSelection"));
  EXPECT_FALSE(e.contains("code"));
  EXPECT_EQ(home.captured_lines(), std::vector<std::string>{"QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS=checking"});
  ASSERT_TRUE(cache.copy());
  EXPECT_EQ(cache.copy()->status, "checking");
  EXPECT_EQ(keys_in_order(last_text),
            (std::vector<std::string>{"schema", "status", "coreVersion", "runtimeSource", "message", "checkedAt",
                                      "daemonRunning", "protection", "protectionDetail", "apps", "approvals",
                                      "pendingApprovals", "receipts", "recentReceipts", "cloud", "preferences",
                                      "supportedCoreRange", "bundledCore", "coreUpdate"}))
      << "no session address: the key is left out";
}

TEST_F(SnapshotCommandTest, AReadyWarmupIsReusedWithTheLiveStatus) {
  auto bootstrap = read_core_bootstrap(StartupHome::demo_core(), 10s, core_read_settings(home.app, home.services));
  ASSERT_TRUE(bootstrap);
  CoreUpdateStatus status = default_core_update_status();
  status.status = "current";
  status.current_version = "3.1.0";
  // The stored update status has to show up in the snapshot's coreUpdate, which is otherwise
  // "idle" as in the test above.
  set_core_update_status(updates, status);
  struct Case {
    std::uint64_t warmup_ms;
    const char* selection;
  };
  // 800 and 1200 ms lie on either side of one second, where the wording of the selection label
  // changes. The source stays the same and is logged as "managed" both times.
  for (const Case& c : {Case{800, "shared Core warmup completed in under one second"},
                        Case{1200, "shared Core warmup result reused by the frontend snapshot"}}) {
    SCOPED_TRACE(c.warmup_ms);
    store_warmup_bootstrap(warmup, *bootstrap, CoreSource::SelectedRuntime, c.warmup_ms);
    // Taken anew in each pass, since the bootstrap read at the start of the test has already been
    // counted.
    const std::size_t bootstraps = home.count_invocations(kBootstrapArgs);
    json s = snapshot();
    EXPECT_EQ(s["coreVersion"], "3.1.0");
    EXPECT_EQ(s["coreUpdate"]["status"], "current");
    EXPECT_EQ(home.count_invocations(kBootstrapArgs), bootstraps) << "the warmup's bootstrap is reused";
    json e = last_event();
    EXPECT_EQ(e["runtimeKind"], "managed");
    EXPECT_EQ(e["runtimeSelection"], c.selection);
    EXPECT_EQ(e["timeoutMs"], 75000);
    EXPECT_EQ(e["command"], "desktop bootstrap --json");
    EXPECT_EQ(e["coreVersion"], "3.1.0");
  }
}

// The demo Core behind the override works throughout, so a case that bootstraps afresh ends
// "ready" whatever the warmup said. The other cases must repeat the warmup's failure without
// running that Core.
TEST_F(SnapshotCommandTest, FailedWarmupsBootstrapAfreshOrAnswerFromTheWarmup) {
  struct Case {
    const char* name;
    WarmupState state;
    bool bootstraps;
    const char* status;
    const char* outcome;
    std::optional<std::string> code;
  };
  // The made-up wording matters: finding it in the snapshot shows that the message was taken from
  // the warmup and not derived from the code.
  const auto failed = [](const char* code, std::optional<CoreSource> kind = CoreSource::Override) {
    return WarmupFailed{std::string("Warmup said ") + code + ".", code, 75'000, 1500, kind};
  };
  const std::vector<Case> cases = {
      {"never started", WarmupNotStarted{}, true, "ready", "succeeded", std::nullopt},
      {"timed out", failed("core_timeout"), true, "ready", "succeeded", std::nullopt},
      {"invalid json", failed("core_invalid_json"), true, "ready", "succeeded", std::nullopt},
      {"command failed", failed("core_command_failed"), true, "ready", "succeeded", std::nullopt},
      {"not found", failed("core_not_found", std::nullopt), false, "runtime_unavailable", "unavailable",
       "core_not_found"},
      {"integrity", failed("core_integrity_mismatch"), false, "runtime_unavailable", "unavailable",
       "core_integrity_mismatch"},
      {"thread failed", failed("core_warmup_thread_failed", std::nullopt), false, "runtime_unavailable",
       "unavailable", "core_warmup_thread_failed"},
      {"unsupported version", failed("core_unsupported_version"), false, "incompatible", "incompatible",
       "core_unsupported_version"},
      {"unsupported contract", failed("core_unsupported_contract"), false, "incompatible", "incompatible",
       "core_unsupported_contract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreWarmup fresh;
    // The never-started case is left as built, because storing any state would move the generation
    // from the 0 expected at the end.
    if (!std::holds_alternative<WarmupNotStarted>(c.state)) set_warmup_result(fresh, c.state);
    const std::size_t bootstraps = home.count_invocations(kBootstrapArgs);
    auto reply = desktop_get_snapshot(home.app, cache, updates, fresh, reader, home.services);
    ASSERT_TRUE(reply);
    json s = json::parse(reply->dump());
    EXPECT_EQ(home.count_invocations(kBootstrapArgs) - bootstraps, c.bootstraps ? 1u : 0u);
    EXPECT_EQ(s["status"], c.status);
    json e = last_event();
    EXPECT_EQ(e["outcome"], c.outcome);
    if (c.code) {
      EXPECT_EQ(e["code"], *c.code);
      EXPECT_EQ(s["message"], std::string("Warmup said ") + *c.code + ".");
      EXPECT_EQ(e["detail"], s["message"]);
      EXPECT_EQ(e["durationMs"].is_number(), true);
      EXPECT_EQ(e["runtimeSelection"], "shared Core warmup result reused by the frontend snapshot");
    } else {
      EXPECT_FALSE(e.contains("code"));
      EXPECT_EQ(e["runtimeKind"], "override");
    }
    if (std::string(c.status) == "incompatible") {
      EXPECT_TRUE(s["coreVersion"].is_null());
    }
    // 0 for the warmup that was never touched and 1 for the single result stored above; a snapshot
    // that stored its own bootstrap would add to either.
    EXPECT_EQ(fresh.generation(), std::holds_alternative<WarmupNotStarted>(c.state) ? 0u : 1u)
        << "a fresh bootstrap is never stored in the warmup";
  }
}

// The warmup is never started here, so each snapshot runs the Core and judges the reply itself. A
// well-formed but unsupported version is passed on as it is, an unreadable one becomes "unknown",
// and a foreign schema leaves the version null.
TEST_F(SnapshotCommandTest, AFreshBootstrapOfAnIncompatibleCore) {
  struct Case {
    json scenario;
    const char* message;
    json version;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{{"version", "4.0.0"}}, "This QEN Tavik Core version is not compatible with Desktop.", "4.0.0",
       "core_unsupported_version"},
      {{{"version", "banana"}}, "This QEN Tavik Core version is not compatible with Desktop.", "unknown",
       "core_unsupported_version"},
      {{{"schema", "tavik-desktop-bootstrap.v2"}},
       "The installed QEN Tavik Core does not provide the Desktop bootstrap contract.", nullptr,
       "core_unsupported_contract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    home.scenario(c.scenario);
    json s = snapshot();
    EXPECT_EQ(s["status"], "incompatible");
    EXPECT_EQ(s["message"], c.message);
    // The expected version is a json value so that the nullptr case compares as JSON null.
    EXPECT_EQ(s["coreVersion"], c.version);
    json e = last_event();
    EXPECT_EQ(e["outcome"], "incompatible");
    EXPECT_EQ(e["code"], c.code);
    EXPECT_FALSE(e.contains("runtimeKind"));
  }
}

// A warmup that failed on a Core the user then repaired: the next snapshot bootstraps the repaired
// Core, answers with its dashboard and makes it the shared result; an unchanged broken Core is
// not run again.
TEST_F(SnapshotCommandTest, ACoreRepairedAfterAFailedWarmupIsPickedUp) {
  const auto broken = home.dir / "broken" / kCoreExecutableName;
  std::filesystem::create_directories(broken.parent_path());
  testing::write_file(broken, "#!/bin/sh\nexit 1\n");  // not executable: discovery refuses it
  home.use_override(broken);
  // The two hooks are cleared only in this copy, which the warmup uses; the snapshots keep using
  // home.services.
  auto services = home.services;
  services.retire_stale_daemon = nullptr;
  services.install_user_shim = nullptr;
  run_core_warmup(home.app, warmup, nullptr, services);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(wait_for_core_warmup(warmup)));
  EXPECT_EQ(std::get<WarmupFailed>(wait_for_core_warmup(warmup)).code, "core_invalid_executable");

  // The file is unchanged since the warmup refused it, so the answer repeats that failure.
  json s = snapshot();
  EXPECT_EQ(s["status"], "runtime_unavailable");
  EXPECT_EQ(last_event()["code"], "core_invalid_executable");
  // Read after the first snapshot, so the single step expected below belongs to the second one,
  // which stores the repaired Core's bootstrap.
  const std::uint64_t failed_generation = warmup.generation();

  // The working Core goes to the same path, so only the file changes and not the override. The
  // owner's execute permission is then set explicitly, because the lack of it was what made
  // discovery refuse the file.
  std::filesystem::copy_file(StartupHome::demo_core(), broken, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
  s = snapshot();
  EXPECT_EQ(s["status"], "ready");
  EXPECT_TRUE(s.contains("dashboardSessionUrl"));
  // The total is 1 because the refused file never ran and the first snapshot did not bootstrap.
  EXPECT_EQ(home.count_invocations(kBootstrapArgs), 1u);
  EXPECT_FALSE(last_event().contains("code"));
  EXPECT_EQ(warmup.generation(), failed_generation + 1);
  ASSERT_TRUE(peek_warmup_result(warmup)) << "the repaired Core's bootstrap is the shared result";

  s = snapshot();
  EXPECT_EQ(s["status"], "ready");
  EXPECT_EQ(home.count_invocations(kBootstrapArgs), 1u) << "the stored bootstrap is reused";
}

TEST_F(SnapshotCommandTest, AnUnchangedBrokenCoreIsNotRunAgain) {
  home.scenario({{"version", "4.0.0"}});
  auto services = home.services;
  services.retire_stale_daemon = nullptr;
  services.install_user_shim = nullptr;
  run_core_warmup(home.app, warmup, nullptr, services);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(wait_for_core_warmup(warmup)));
  // Includes the warmup's own bootstrap, so equality after the loop means that neither snapshot
  // started another.
  const std::size_t bootstraps = home.count_invocations(kBootstrapArgs);
  // Two rounds show that answering once from the failed warmup does not lead the next snapshot to
  // try the Core again.
  for (int i = 0; i < 2; ++i) {
    json s = snapshot();
    EXPECT_EQ(s["status"], "incompatible");
  }
  EXPECT_EQ(home.count_invocations(kBootstrapArgs), bootstraps);
}

TEST_F(SnapshotCommandTest, AnUnreachableCoreOnAFreshBootstrapIsUnavailable) {
  // No bundled Core is installed in this fixture, so without the override the fresh bootstrap has
  // no Core to find.
  home.env.unset(kCoreOverrideVariable);
  json s = snapshot();
  EXPECT_EQ(s["status"], "runtime_unavailable");
  EXPECT_EQ(s["message"], describe_core_error(CoreError::not_found()));
  json e = last_event();
  EXPECT_EQ(e["outcome"], "unavailable");
  EXPECT_EQ(e["code"], "core_not_found");
  EXPECT_FALSE(last_support_code()) << "an unavailable snapshot is no failure outcome";
}

}  // namespace
}  // namespace tavik
