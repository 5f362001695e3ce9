// The repair command from the bundled demo Core: reuse of a ready warmup, the external override,
// promotion, a newer managed Core kept, a stale pointer set aside, state that cannot be set aside,
// a time-out that puts the pointer back, and the wait for the Core update lock.
#include <gtest/gtest.h>

#include <future>

#include "core_update/types.h"
#include "bridge/startup_commands.h"
#include "e2e/startup/startup_fixture.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartupHome;

// The count of these runs shows whether a repair stopped a daemon.
const std::vector<std::string> kStopArgs{"daemon", "stop", "--json"};
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Every file it is asked about carries a good signature of one team.
class TeamVerifier final : public SignatureVerifier {
 public:
  // The counter tells a test whether a repair got as far as checking a signature; a reused warmup
  // and a stale generation both leave it at 0. It is mutable because verify is const.
  bool verify(const std::filesystem::path&) const override {
    calls.fetch_add(1);
    return true;
  }
  std::expected<std::optional<std::string>, SignatureFailure> signing_team(const std::filesystem::path&) const override {
    return std::optional<std::string>("TEAM");
  }
  mutable std::atomic<int> calls{0};
};

// Each test starts with a bundled Core installed, no promotion and a warmup that has already
// failed, so a repair finds no ready session to reuse and has to go on to the Core choice itself.
// Tests change single seams from there.
class RepairTest : public ::testing::Test {
 protected:
  RepairTest() {
    shipped = home.install_bundled();
    // These two variables turn on the end-to-end lines that the tests read back through
    // captured_lines.
    home.env.set("QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS", "1");
    home.env.set("QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS", "1");
    services.startup = &home.services;
    services.identity = BundledIdentity{&verifier, "TEAM"};
    // By default the bundled copy is not promoted, so a successful repair runs it as
    // CoreSource::Bundled and no new pointer file appears.
    services.promote = [](const AppHandle&) { return false; };
    // The lambda reads shipped_version on every call through this, so a test can still change the
    // shipped version after the fixture is built.
    services.shipped_release = [this] { return release(shipped_version); };
    set_warmup_result(warmup, WarmupFailed{"No Core.", "core_not_found", 75'000, 3, std::nullopt});
  }
  // The parse result is dereferenced without a check, so text must be a valid Core version.
  static std::optional<BundledCoreRelease> release(const std::string& text) {
    return BundledCoreRelease{text, *parse_core_version(text)};
  }
  // A managed runtime of the given version, installed from the shipped demo Core.
  ManagedRuntimeLayout install_managed(const std::string& version) {
    auto layout = managed_runtime_layout(home.app);
    EXPECT_TRUE(layout);
    auto installed = install_bundled_core(*layout, BundledInstallInputs{home.app.executable, {version, kCommit, ""}});
    EXPECT_TRUE(installed) << describe_core_update_error(installed.error());
    managed_path = installed->executable;
    return *layout;
  }
  // The warmup, cache and update state are fixture members, so a second call in the same test sees
  // what the first one left in them.
  ActionResponse repair() { return desktop_repair_core_runtime(home.app, cache, updates, warmup, services); }
  std::filesystem::path core_dir() const { return *home.app.data_dir / "core"; }

  StartupHome home;
  TeamVerifier verifier;
  RepairServices services;
  SnapshotCache cache;
  CoreUpdateController updates;
  CoreWarmup warmup;
  std::filesystem::path shipped;
  std::filesystem::path managed_path;
  // Sits between the managed versions used below: 3.2.0 is newer and is kept, 2.9.0 is older and
  // is set aside.
  std::string shipped_version = "3.0.0";
};

TEST_F(RepairTest, AReadyWarmupIsReusedWithoutStoppingAnything) {
  home.use_override();
  auto bootstrap = read_core_bootstrap(StartupHome::demo_core(), 10s, core_read_settings(home.app, home.services));
  ASSERT_TRUE(bootstrap);
  // Replaces the failed result from the constructor. The override is in force here too, so it is
  // the ready warmup that makes this repair succeed; the next test has the same override with the
  // failed warmup and is refused.
  store_warmup_bootstrap(warmup, *bootstrap, CoreSource::Override, 40);
  auto reply = repair();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message,
            "The shared verified QEN Tavik Core 3.1.0 startup completed and provided its authenticated dashboard.");
  EXPECT_EQ(home.count_invocations(kStopArgs), 0u);
  EXPECT_EQ(verifier.calls.load(), 0);
  auto text = serialize_action_response(reply);
  ASSERT_TRUE(text);
  // rfind with position 0 matches only at the start of the text, so this checks that ok and
  // message come first, in that order.
  EXPECT_EQ(text->rfind(R"({"ok":true,"message":")", 0), 0u);
  EXPECT_NE(text->find(R"(,"snapshot":{"schema":"tavik-desktop-snapshot.v1")"), std::string::npos);
  ASSERT_TRUE(reply.snapshot);
  EXPECT_EQ(reply.snapshot->core_update.status, "repaired");
  EXPECT_EQ(reply.snapshot->core_update.message, reply.message);
  EXPECT_EQ(reply.snapshot->core_update.current_version, "3.1.0");

  std::vector<std::string> names;
  for (const auto& e : home.events()) {
    // Joining event and outcome lets one comparison below check both the order of the log and how
    // each step ended.
    names.push_back(e["event"].get<std::string>() + ":" + e["outcome"].get<std::string>());
    // Only the events that succeeded are checked for the runtime fields; startup_repair:started is
    // left out.
    if (e["outcome"] == "succeeded") {
      EXPECT_EQ(e["runtimeSelection"], "shared Core warmup");
      EXPECT_EQ(e["runtimeKind"], "override");
      EXPECT_EQ(e["phase"], e["event"]);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"startup_repair:started", "startup_repair:succeeded",
                                             "startup_snapshot:succeeded", "post_start_health:succeeded"}));
  // Index 1 is startup_repair:succeeded, by the list compared just above.
  EXPECT_EQ(home.events()[1]["detail"], "The shared or bundled Core provided the canonical dashboard session without "
                                        "starting a competing process.");
}

TEST_F(RepairTest, TheOverrideRefusesARepair) {
  home.use_override();
  auto reply = repair();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, describe_repair_error(CoreRepairError::ExternalOverride));
  EXPECT_FALSE(reply.snapshot);
  EXPECT_TRUE(home.invocations().empty()) << "no daemon is stopped";
  // The last event is the repair's own failure. It names the bundled recovery as the attempted
  // runtime, although the override stopped it before any Core ran.
  auto failed = home.events().back();
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["code"], "repair_external_override");
  EXPECT_EQ(failed["runtimeKind"], "bundled");
  EXPECT_EQ(failed["runtimeSelection"], "verified bundled Core recovery");
  EXPECT_TRUE(std::holds_alternative<WarmupFailed>(wait_for_core_warmup(warmup))) << "a failure leaves the warmup";
}

// The two passes differ only in what promote returns. That answer decides both the stored runtime
// kind and the label in the log, while the message to the user stays the same.
TEST_F(RepairTest, RestoresAWorkingCoreFromTheBundledCopy) {
  struct Case {
    bool promotes;
    const char* label;
    CoreSource kind;
  };
  for (const Case& c : {Case{false, "verified bundled Core recovery", CoreSource::Bundled},
                        Case{true, "verified bundled Core promoted to managed runtime", CoreSource::SelectedRuntime}}) {
    SCOPED_TRACE(c.label);
    // Capturing c by reference is sound because the seam is replaced on each pass and repair() is
    // called within the same pass.
    services.promote = [&](const AppHandle&) { return c.promotes; };
    auto reply = repair();
    ASSERT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(reply.message,
              "Verified QEN Tavik Core 3.1.0 included with Desktop. No approval password, network update, or MFA was "
              "required.");
    // A successful repair stores its session in the warmup, replacing the failure that was there,
    // so later callers share the repaired Core.
    auto state = wait_for_core_warmup(warmup);
    ASSERT_TRUE(std::holds_alternative<WarmupReady>(state));
    EXPECT_EQ(std::get<WarmupReady>(state).runtime_kind, c.kind);
    EXPECT_EQ(home.events_named("startup_repair").back()["runtimeSelection"], c.label);
    ASSERT_TRUE(cache.copy());
    EXPECT_EQ(cache.copy()->core_update.status, "repaired");
    EXPECT_TRUE(reply.snapshot->dashboard_session_url);
    // Puts the failed state back. Otherwise the second pass would find the first pass's ready
    // session and reuse it without ever asking promote.
    set_warmup_result(warmup, WarmupFailed{"No Core.", "core_not_found", 75'000, 3, std::nullopt});
  }
  auto lines = home.captured_lines();
  // One line for each of the two repairs.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS=bundled"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS=ready"), 2);
}

TEST_F(RepairTest, KeepsANewerManagedCoreThatStillVerifies) {
  // 3.2.0 is newer than the shipped 3.0.0, so the managed runtime is tried first and its pointer
  // stays where it is. The message below still says 3.1.0, because that is what the demo Core
  // reports about itself.
  auto layout = install_managed("3.2.0");
  auto reply = repair();
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message,
            "Re-verified managed QEN Tavik Core 3.1.0 and restored its local dashboard. No approval password, network "
            "update, or MFA was required.");
  EXPECT_TRUE(std::filesystem::exists(layout.pointer_path)) << "no pointer is moved";
  EXPECT_FALSE(std::filesystem::exists(core_dir() / "current.before-desktop-repair.json"));
  EXPECT_EQ(selected_core_path(), managed_path);
  auto lines = home.captured_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS=managed"), lines.end());
  auto succeeded = home.events_named("startup_repair").back();
  EXPECT_EQ(succeeded["runtimeKind"], "managed");
  EXPECT_EQ(succeeded["detail"],
            "A digest-verified managed Core runtime was re-bootstrapped without quarantining its pointer.");
}

TEST_F(RepairTest, AManagedCoreOfTheShippedVersionIsSetAsideAndReplaced) {
  install_managed("3.2.0");
  // Equal versions are enough to lose the managed runtime its place: with 3.2.0 on both sides it
  // is no longer newer than the shipped Core, and its pointer is renamed out of the way.
  shipped_version = "3.2.0";
  auto reply = repair();
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message.rfind("Replaced stale managed runtime state with verified QEN Tavik Core 3.1.0", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(core_dir() / "current.before-desktop-repair.json"));
  EXPECT_FALSE(std::filesystem::exists(core_dir() / "current.json")) << "the promotion seam did not write one";
  // With the pointer set aside and promote returning false, no managed runtime is selected any
  // more.
  EXPECT_FALSE(selected_core_path());
  EXPECT_EQ(home.events_named("startup_repair").back()["detail"],
            "A stale managed Core pointer was quarantined and the bundled Core provided the canonical dashboard "
            "session.");
}

TEST_F(RepairTest, StateThatCannotBeSetAsideFailsBeforeAnyBootstrap) {
  // A directory stands where the pointer file belongs, so the state can be neither read as a
  // pointer nor set aside. The repair has to stop there, which the bootstrap count of 0 confirms.
  std::filesystem::create_directories(core_dir() / "current.json");
  auto reply = repair();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, describe_repair_error(CoreRepairError::StateUnavailable));
  EXPECT_EQ(home.count_invocations({"desktop", "bootstrap", "--json"}), 0u);
  EXPECT_EQ(home.events().back()["code"], "repair_state_unavailable");
}

// The managed 2.9.0 is older than the shipped 3.0.0, so its pointer is set aside and the shipped
// Core goes first. When that hangs the pointer is put back and the managed Core is tried, which
// hangs as well; hence two bootstraps and a time-out as the result.
TEST_F(RepairTest, ATimedOutShippedCorePutsThePointerBack) {
  install_managed("2.9.0");  // older than the shipped Core: tried only after the shipped one failed
  // Kept as text so that the check at the end shows the original pointer is back unchanged, and
  // not merely that some pointer exists.
  const std::string pointer_text = testing::read_file(core_dir() / "current.json");
  home.scenario({{"bootstrap", {{"hang", true}}}});
  // Both bootstraps hang and each runs into this limit, so raising it lengthens the test by twice
  // the amount.
  home.services.timing.bootstrap_timeout = 4s;  // long enough for the demo Core to start and log under load
  auto reply = repair();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, describe_repair_error(CoreRepairError::BootstrapTimeout));
  EXPECT_EQ(testing::read_file(core_dir() / "current.json"), pointer_text);
  EXPECT_FALSE(std::filesystem::exists(core_dir() / "current.before-desktop-repair.json"));
  EXPECT_EQ(home.count_invocations({"desktop", "bootstrap", "--json"}), 2u) << "shipped, then managed";
}

TEST_F(RepairTest, WaitsForTheCoreUpdateLock) {
  // The test thread holds the lock and the repair runs on another thread, since a repair called
  // from here would wait for a lock its own caller holds.
  std::unique_lock held = updates.lock_update();
  std::promise<void> verified;
  // The verifier doubles as a signal that the repair has reached the signature check. A promise
  // can be set only once and a second set_value throws, so this relies on the repair verifying
  // exactly once.
  struct SignallingVerifier final : SignatureVerifier {
    std::promise<void>* verified;
    bool verify(const std::filesystem::path&) const override {
      verified->set_value();
      return true;
    }
    std::expected<std::optional<std::string>, SignatureFailure> signing_team(const std::filesystem::path&) const override {
      return std::optional<std::string>("TEAM");
    }
  } signalling;
  signalling.verified = &verified;
  services.identity = BundledIdentity{&signalling, "TEAM"};
  // The async policy matters: a deferred task would not start until get(), and the wait for the
  // signature check below would never end. The checks before the unlock are EXPECT and not ASSERT
  // for a similar reason. An early return would destroy this future before held, and its
  // destructor waits for a thread that is itself waiting for the lock.
  auto running = std::async(std::launch::async, [&] { return repair(); });
  verified.get_future().wait();
  // Held lock: the repair has verified the shipped Core and must not go further.
  std::this_thread::sleep_for(300ms);
  // A wait of zero only polls; timeout means that the repair is still running.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(home.invocations().empty());
  // Must come before get(), which would otherwise wait for a repair that cannot proceed.
  held.unlock();
  auto reply = running.get();
  EXPECT_TRUE(reply.ok) << reply.message;
}

TEST_F(RepairTest, TheBoundedRecoveryFollowsTheGenerationRule) {
  // The generation a caller saw before it asked for a recovery. Passing it in lets the recovery
  // notice that another result has been stored since, and then leave that result alone.
  const auto g = warmup.generation();
  EXPECT_TRUE(std::holds_alternative<StaleRecovery>(
      recover_session_from_bundled_core(g + 1, warmup, &updates, home.app, services)))
      << "a caller whose generation moved";
  // A stale caller is turned away before any signature is checked.
  EXPECT_EQ(verifier.calls.load(), 0);

  auto recovered = recover_session_from_bundled_core(g, warmup, &updates, home.app, services);
  ASSERT_TRUE((std::holds_alternative<StoredRecovery<RepairOutcome>>(recovered)));
  const auto& stored = std::get<StoredRecovery<RepairOutcome>>(recovered);
  // The constructor stored one result, so g is 1 here: the recovery's Running makes it 2 and its
  // ready session makes it 3. A caller can compare this number with the warmup to see whether the
  // session is still the current one.
  EXPECT_EQ(stored.generation, g + 2) << "its own Running, then its result";
  EXPECT_EQ(stored.session.selection_label, "bounded bundled Core recovery");
  auto state = wait_for_core_warmup(warmup);
  ASSERT_TRUE(std::holds_alternative<WarmupReady>(state));
  EXPECT_EQ(std::get<WarmupReady>(state).runtime_kind, CoreSource::Bundled);

  home.use_override();  // verification now fails before anything changed: handed back, not stored
  const auto before = warmup.generation();
  // With nullopt the caller names no generation, so the stale check does not apply and the refusal
  // comes from the override alone.
  auto refused = recover_session_from_bundled_core(std::nullopt, warmup, &updates, home.app, services);
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(refused));
  EXPECT_EQ(std::get<RecoveryFailure>(refused).code, "repair_external_override");
  EXPECT_EQ(std::get<RecoveryFailure>(refused).generation, before);
  // An unmoved generation shows that neither a Running nor a failure was stored.
  EXPECT_EQ(warmup.generation(), before);
}

// The counterpart of the refusal above. Here the recovery has already begun when the Core exits
// with status 1, so the failure is stored as the warmup's result and handed back as well, with the
// same code in both.
TEST_F(RepairTest, ABoundedRecoveryThatFailsStoresItsFailure) {
  home.scenario({{"bootstrap", {{"exit", 1}}}});
  auto failed = recover_session_from_bundled_core(std::nullopt, warmup, &updates, home.app, services);
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(failed));
  EXPECT_EQ(std::get<RecoveryFailure>(failed).code, "repair_bootstrap_failed");
  auto state = wait_for_core_warmup(warmup);
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(state));
  EXPECT_EQ(std::get<WarmupFailed>(state).code, "repair_bootstrap_failed");
  // The failure carries the generation under which it was stored, so it matches the warmup as long
  // as nothing newer replaces it.
  EXPECT_EQ(std::get<RecoveryFailure>(failed).generation, warmup.generation());
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A qen-tavik in ~/.local/bin that is there but broken (Python refuses its source): the start
// says which Core ran and how it ended, with no second support code, and the log keeps the first
// line of what it printed; the repair, finding no built-in copy, does not call it missing.
TEST(BrokenCoreOnTheSearchPath, IsNamedWithItsExitStatusNotCalledMissing) {
  StartupHome home;
  // No bundled Core is installed and no override is set in this test, so the copy on the search
  // path is the one the start finds.
  const auto broken = home.dir / "user" / ".local" / "bin" / "qen-tavik";
  std::filesystem::create_directories(broken.parent_path());
  testing::write_file(broken, "#!/usr/bin/python3\ndef broken(:\n    pass\n", 0700);

  const auto now = std::chrono::steady_clock::now();
  const WarmupState state = attempt_warmup_bootstrap(home.app, now, now + 120s, home.services);
  const auto* failed = std::get_if<WarmupFailed>(&state);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "core_command_failed");
  // The message for the screen carries the full path, while the log event below shortens the home
  // directory to a tilde.
  EXPECT_EQ(failed->message,
            "QEN Tavik Core command failed: The Core at " + broken.string() + " exited with status 1.");
  EXPECT_EQ(failed->message.find("support code"), std::string::npos) << "the screen shows one code: its own";

  const auto events = home.events_named("core_command");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "failed");
  EXPECT_EQ(events[0]["code"], "core_command_failed");
  EXPECT_EQ(events[0]["exitCode"], 1);
  EXPECT_EQ(events[0]["detail"], "The Core at ~/.local/bin/qen-tavik exited with status 1.");
  // Python indents this line by two spaces and prints more lines after it; the log keeps the first
  // one without the indent.
  EXPECT_EQ(events[0]["stderrPreview"], "File \"~/.local/bin/qen-tavik\", line 2") << "its first line, trimmed";

  CoreWarmup warmup;
  // Hands the repair the same failure the start produced. With no built-in copy to fall back on,
  // the repair builds its answer from that message and adds what the user can do next.
  set_warmup_result(warmup, state);
  SnapshotCache cache;
  CoreUpdateController updates;
  RepairServices services;
  services.startup = &home.services;
  const ActionResponse reply = desktop_repair_core_runtime(home.app, cache, updates, warmup, services);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, failed->message +
                               " Show the local log for what it reported, mend or reinstall that Core, then choose "
                               "Try again.");
  EXPECT_FALSE(reply.snapshot);
}

TEST(BrokenCoreOnTheSearchPath, FirstErrorLineIsBoundedAtACharacterBoundary) {
  // One byte is left under the limit when a character of three UTF-8 bytes begins. Cutting at the
  // limit would leave a broken sequence, so the whole character is dropped and the line ends one
  // byte short.
  const std::string long_line = std::string(kErrorLineLimit - 1, 'x') + "\xE2\x82\xAC" + "tail";
  const struct {
    const char* name;
    std::string stderr_bytes;
    std::string line;
  } cases[] = {
      {"blank lines before it", "\n  \n  Error: bad\nsecond", "Error: bad"},
      {"nothing printed", "", ""},
      {"only blanks", " \n\t\n", ""},
      {"cut before a character it cannot hold whole", long_line, std::string(kErrorLineLimit - 1, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(first_error_line(c.stderr_bytes), c.line) << c.name;
}

}  // namespace
}  // namespace tavik
