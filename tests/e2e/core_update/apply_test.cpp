#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include "core_update/state_file.h"
#include "core_update/types.h"
#include "e2e/core_update/update_home.h"
#include "startup/launch_maintenance.h"
#include "startup/runtime_selection.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::UpdateHome;
using testing::read_file;
using namespace std::chrono_literals;

class CoreUpdateApply : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home.host.ready()) << "the release host did not start"; }
  UpdateHome home;
};

TEST_F(CoreUpdateApply, SwitchesTheManagedRuntimeAndPrunesOldVersions) {
  home.install_managed("3.1.0");
  fs::create_directories(home.layout.versions_dir / "3.0.5");
  fs::create_symlink("/usr", home.layout.versions_dir / "stray-link");
  home.publish("3.2.0");

  const CoreUpdateStatus status = home.run();
  EXPECT_EQ(status.status, "updated") << status.message;
  EXPECT_EQ(status.message, kUpdatedMessage);
  EXPECT_EQ(status.current_version, "3.2.0");
  EXPECT_EQ(status.latest_version, "3.2.0");
  ASSERT_TRUE(status.last_updated_at.has_value());

  auto pointer = read_installed_pointer(home.layout.pointer_path);
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((**pointer).version, "3.2.0");
  EXPECT_TRUE(fs::exists(managed_shim_path(home.layout.root)));
  EXPECT_TRUE(fs::exists("/usr/bin")) << "pruning followed a link";
  EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.2.0" / "qen-tavik"));
  EXPECT_EQ(home.daemon_version(), "3.2.0");
  EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.1.0", "3.2.0"}));
  EXPECT_EQ(home.warmup_core_version(), "3.2.0");
  EXPECT_EQ(core_update_status(home.controller), status);

  auto state = load_core_update_state_or_empty(home.layout.update_state_path);
  EXPECT_EQ(state.last_version, "3.2.0");
  EXPECT_EQ(state.last_updated_at, status.last_updated_at);
  EXPECT_EQ(state.last_error, std::nullopt);

  // The hooks were re-pointed by the new Core, in one batched install.
  std::size_t installs = 0;
  for (const auto& entry : home.invocations()) {
    auto argv = entry["argv"].get<std::vector<std::string>>();
    if (!argv.empty() && argv[0] == "install") {
      ++installs;
      EXPECT_EQ(argv, (std::vector<std::string>{"install", "cursor", "omp", "--json"}));
    }
  }
  EXPECT_EQ(installs, 1u);

  // A second run finds nothing newer and leaves the daemon alone.
  const auto again = home.run();
  EXPECT_EQ(again.status, "current") << again.message;
  EXPECT_EQ(again.message, kAlreadyUpToDate);
  EXPECT_EQ(home.daemon_version(), "3.2.0");
}

// A release that keeps failing its checks is downloaded again at every run: each failed candidate
// leaves cache/, and so does whatever an earlier process left there. An unsigned release is
// refused before its artifact is fetched.
TEST(CoreUpdateCache, FailedCandidatesLeaveNothingInTheCache) {
  using Fault = UpdateHome::ReleaseFault;
  struct Case {
    const char* name;
    Fault fault;
    CoreUpdateError expected;
  };
  const Case cases[] = {
      {"digest of other bytes", Fault::WrongDigest, CoreUpdateError::integrity_failed()},
      {"signed by a key nobody trusts", Fault::ForeignSignature, CoreUpdateError::candidate_preflight("")},
      {"no signature", Fault::Unsigned, CoreUpdateError::candidate_preflight("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.start_from_managed("3.1.0");
    const std::string crashed = "qen-tavik-3.0.9-" + std::to_string(testing::pid_of_ended_process()) + "-1.partial";
    testing::write_file(home.layout.cache_dir / crashed, "left by a crash");
    testing::write_file(home.layout.cache_dir / (crashed + ".minisig"), "left by a crash");
    home.publish("3.2.0", c.fault);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(run);
      const auto status = home.run();
      EXPECT_EQ(status.status, "failed");
      EXPECT_NE(status.message.find(core_update_error_user_text(c.expected)), std::string::npos) << status.message;
      EXPECT_TRUE(fs::is_empty(home.layout.cache_dir)) << "a failed candidate stayed in the cache";
    }
    EXPECT_EQ(home.requests_of(home.artifact_path("3.2.0")), c.fault == Fault::Unsigned ? 0 : 3);
    EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.1.0"}));
    EXPECT_EQ(home.daemon_version(), "3.1.0");
  }
}

// A user who moved cache/ to another disk as a link keeps every file and folder of the folder it
// names, through an update that fails and one that succeeds; even a crashed download there stays,
// as the folder is theirs. The update still goes through the link.
TEST(CoreUpdateCache, ACacheLinkedElsewhereKeepsEveryFileOfItsFolder) {
  struct Case {
    const char* name;
    bool other_filesystem;  // the folder lies on another disk than the application's data
  };
  for (const Case& c : {Case{"same disk", false}, Case{"another disk", true}}) {
    SCOPED_TRACE(c.name);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.start_from_managed("3.1.0");
    // Another disk: the shared-memory filesystem, when it is one of its own here.
    struct OtherDisk {
      fs::path dir;
      ~OtherDisk() {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
      }
    } other;
    if (c.other_filesystem) {
      struct stat shm{}, data{};
      char name[] = "/dev/shm/tavik-cache-XXXXXX";
      if (::stat("/dev/shm", &shm) != 0 || ::stat(home.dir.path().c_str(), &data) != 0 || shm.st_dev == data.st_dev ||
          ::mkdtemp(name) == nullptr) {
        continue;  // no second filesystem to link to here
      }
      other.dir = name;
    }
    const fs::path folder = (c.other_filesystem ? other.dir : home.dir.path()) / "other-disk";
    const std::vector<std::string> files = {
        "notes.txt",
        "photos/2026/a.jpg",
        "qen-tavik-3.0.9-" + std::to_string(testing::pid_of_ended_process()) + "-1.partial",
        "qen-tavik-3.0.9-" + std::to_string(::getppid()) + "-1.partial",
    };
    for (const auto& name : files) testing::write_file(folder / name, "the user's " + name);
    fs::create_directories(folder / "empty-folder");
    fs::remove(home.layout.cache_dir);
    fs::create_directory_symlink(folder, home.layout.cache_dir);
    const auto all_still_there = [&] {
      for (const auto& name : files) EXPECT_EQ(read_file(folder / name), "the user's " + name) << name;
      EXPECT_TRUE(fs::is_directory(folder / "empty-folder"));
      EXPECT_TRUE(fs::is_symlink(home.layout.cache_dir));
    };

    home.publish("3.2.0", UpdateHome::ReleaseFault::WrongDigest);
    const auto failed = home.run();
    EXPECT_EQ(failed.status, "failed") << failed.message;
    all_still_there();

    home.publish("3.2.0");
    const auto updated = home.run();
    EXPECT_EQ(updated.status, "updated") << updated.message;
    EXPECT_EQ(home.daemon_version(), "3.2.0");
    all_still_there();
    // The download left the linked folder as a rename would have taken it.
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, files.size());
  }
}

// With cache/ on another disk the download is copied into its version folder under a name of
// this staging's own: another staging's copy of the same version in progress is neither
// truncated nor moved into place, and the copy a killed staging left there goes with the next
// staging (a live process's stays).
TEST(CoreUpdateCache, ACopyFromAnotherDiskIsTheStagingsOwn) {
  UpdateHome home;
  ASSERT_TRUE(home.host.ready()) << "the release host did not start";
  home.start_from_managed("3.1.0");
  struct stat shm {}, data {};
  char name[] = "/dev/shm/tavik-cache-XXXXXX";
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home.dir.path().c_str(), &data) != 0 || shm.st_dev == data.st_dev ||
      ::mkdtemp(name) == nullptr) {
    GTEST_SKIP() << "no second filesystem here";
  }
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } other{name};
  fs::remove(home.layout.cache_dir);
  fs::create_directory_symlink(other.dir, home.layout.cache_dir);

  const fs::path version = home.layout.versions_dir / "3.2.0";
  const std::string killed = ".qen-tavik-3.2.0-" + std::to_string(testing::pid_of_ended_process()) + "-1.partial";
  const std::string live = ".qen-tavik-3.2.0-" + std::to_string(::getppid()) + "-1.partial";
  const std::vector<std::string> others = {".qen-tavik.partial", ".qen-tavik.minisig.partial", live, live + ".minisig"};
  for (const auto& n : others) testing::write_file(version / n, "another staging's copy in progress");
  testing::write_file(version / killed, "left by a killed staging");
  testing::write_file(version / (killed + ".minisig"), "left by a killed staging");

  home.publish("3.2.0");
  const auto updated = home.run();
  EXPECT_EQ(updated.status, "updated") << updated.message;
  EXPECT_EQ(home.daemon_version(), "3.2.0");
  for (const auto& n : others) EXPECT_EQ(read_file(version / n), "another staging's copy in progress") << n;
  EXPECT_FALSE(fs::exists(version / killed));
  EXPECT_FALSE(fs::exists(version / (killed + ".minisig")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(version)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"qen-tavik", "qen-tavik.minisig"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "a copy of this staging stayed behind";
}

// The previous record goes back in place and the hooks follow the restored Core at once; only a
// rebind that fails then is left to the next launch.
TEST(CoreUpdateRollback, RestoresThePointerAndPointsTheHooksBack) {
  struct Case {
    const char* name;
    bool unchecked_pointer;  // current.json holds a record that fails the pointer checks
    bool old_core_refuses_install;
  };
  const Case cases[] = {
      {"rebound at once", false, false},
      {"record that fails the checks is restored, not removed", true, false},
      {"rebind refused: left to the next launch", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.install_managed("3.1.0");
    home.status_as_selected("3.1.0");
    if (c.unchecked_pointer) {
      auto record = *read_managed_pointer_file(home.layout.pointer_path);
      record.source_commit = "not-a-commit";
      ASSERT_TRUE(write_managed_pointer(home.layout, record));
      ASSERT_FALSE(read_installed_pointer(home.layout.pointer_path)->has_value());
    }
    const std::string before = read_file(home.layout.pointer_path);
    home.publish("3.2.0");
    nlohmann::json by_version = {{"3.2.0", {{"daemon_fails_start", true}}}};
    if (c.old_core_refuses_install) by_version["3.1.0"] = {{"gate", {{"enabled", true}, {"password", "pw"}}}};
    home.scenario({{"by_version", by_version}});

    const auto status = home.run();
    EXPECT_EQ(status.status, "failed");
    EXPECT_TRUE(status.message.starts_with(kCoreUpdateNotApplied)) << status.message;
    EXPECT_NE(status.message.find(core_update_error_user_text(CoreUpdateError::rolled_back(""))), std::string::npos)
        << status.message;
    EXPECT_EQ(read_file(home.layout.pointer_path), before);
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik"));
    EXPECT_EQ(home.daemon_version(), "3.1.0");
    EXPECT_EQ(home.warmup_core_version(), "3.1.0");
    auto state = load_core_update_state_or_empty(home.layout.update_state_path);
    EXPECT_TRUE(state.last_error.has_value());
    if (c.old_core_refuses_install) {
      EXPECT_TRUE(home.controller.hook_rebind_pending());
      EXPECT_TRUE(home.logged("hook_rebind_after_rollback_failed"));
    } else {
      EXPECT_EQ(home.last_install_version(), "3.1.0") << "the hooks still point at the Core that failed";
      EXPECT_FALSE(home.controller.hook_rebind_pending());
    }
  }
}

// A rebind back that the restored Core refuses (its gate wants a password) is kept in the state
// file, and both the next update (with the proof it brings) and the next launch take it.
TEST(CoreUpdateRollback, AFailedRebindBackIsTakenByTheNextUpdateOrLaunch) {
  for (const bool at_launch : {false, true}) {
    SCOPED_TRACE(at_launch ? "next launch" : "next update");
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.start_from_managed("3.1.0");
    home.publish("3.2.0");
    home.scenario({{"by_version",
                    {{"3.2.0", {{"daemon_fails_start", true}}},
                     {"3.1.0", {{"gate", {{"enabled", true}, {"password", "pw"}}}}}}}});
    ASSERT_EQ(home.run().status, "failed");
    ASSERT_EQ(home.hooks_version(), "3.2.0") << "the hooks were not left on the Core that failed";
    const std::vector<std::string> rebind_list{"cursor", "omp"};
    EXPECT_EQ(load_core_update_state_or_empty(home.layout.update_state_path).pending_hook_rebind, rebind_list);

    if (at_launch) {
      home.fail_start_of("3.2.0");  // the gate is off again
      CoreUpdateController next;
      home.select_at_next_launch(next);
      CoreRunSettings run;
      run.env = &home.env;
      run_launch_hook_rebind(home.app, next, run);
    } else {
      home.publish("3.1.0");  // nothing newer: no switch re-points the hooks
      EXPECT_EQ(home.run(ApprovalProof{"pw"}).status, "current");
    }
    EXPECT_EQ(home.hooks_version(), "3.1.0") << "the hooks still point at the Core that failed";
    EXPECT_TRUE(load_core_update_state_or_empty(home.layout.update_state_path).pending_hook_rebind.empty());
  }
}

// When the previous record cannot be written back, current.json still names the version whose
// daemon did not start; that version is set aside so nothing selects it later.
TEST(CoreUpdateRollback, APointerThatCannotBeWrittenBackNeverBringsTheFailedCoreBack) {
  struct Case {
    const char* name;
    int failing_writes;  // writes of the rollback that fail before one succeeds
  };
  for (const Case c : {Case{"put back on a later try", kPointerRestoreAttempts - 1},
                       Case{"never put back", kPointerRestoreAttempts}}) {
    SCOPED_TRACE(c.name);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.install_managed("3.1.0");
    const std::string before = read_file(home.layout.pointer_path);
    home.publish("3.2.0");
    home.fail_start_of("3.2.0");
    // The first write is the switch's; the rollback's follow.
    const auto writes = home.fail_pointer_writes(1, c.failing_writes);

    const auto status = home.run();
    EXPECT_EQ(status.status, "failed");
    EXPECT_EQ(home.daemon_version(), "3.1.0");
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik"));
    if (c.failing_writes < kPointerRestoreAttempts) {
      EXPECT_EQ(*writes, 1 + kPointerRestoreAttempts);
      EXPECT_EQ(read_file(home.layout.pointer_path), before);
      EXPECT_TRUE(home.logged("rollback_pointer_retried"));
      EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.1.0", "3.2.0"}));
      continue;
    }
    EXPECT_EQ(*writes, 1 + kPointerRestoreAttempts);
    EXPECT_NE(status.message.find(core_update_error_user_text(CoreUpdateError::stage_failed("disk full"))),
              std::string::npos)
        << status.message;
    EXPECT_EQ((*read_managed_pointer_file(home.layout.pointer_path)).version, "3.2.0");
    EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.1.0", "3.2.0.did-not-start"}));
    EXPECT_TRUE(home.logged("rollback_pointer_failed"));

    // Neither a reconcile in this session nor the next launch selects the version that failed.
    const fs::path failed = home.layout.versions_dir / "3.2.0" / "qen-tavik";
    reconcile_core_update_status(home.app, home.controller);
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik"));
    EXPECT_NE(core_update_status(home.controller).current_version, "3.2.0");
    reset_selected_core_path_for_tests();
    CoreUpdateController next;
    StartupRuntimeInputs inputs;
    inputs.bundled_release = [] { return std::optional<BundledCoreRelease>(); };
    select_startup_runtime(home.app, next, inputs);
    EXPECT_NE(selected_core_path(), std::optional<fs::path>(failed));
    EXPECT_NE(core_update_status(next).current_version, "3.2.0");
    const auto kept = read_managed_pointer_file(home.layout.pointer_path);
    EXPECT_TRUE(!kept || kept->version != "3.2.0") << "the record naming the failed version was kept";
  }
}

// After a restore that failed, the next launch goes back to the managed Core that ran rather than
// promote a bundled Core older than it; a newer bundled Core is promoted as before.
TEST(CoreUpdateRollback, TheLaunchAfterAFailedRestoreDoesNotDowngrade) {
  struct Case {
    const char* bundled;
    const char* selected;
  };
  for (const Case c : {Case{"3.0.5", "3.1.0"}, Case{"3.1.5", "3.1.5"}}) {
    SCOPED_TRACE(c.bundled);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.start_from_managed("3.1.0");
    home.write_signed_core(home.app.executable.parent_path() / kCoreExecutableName, c.bundled);
    home.publish("3.2.0");
    home.fail_start_of("3.2.0");
    (void)home.fail_pointer_writes(1, kPointerRestoreAttempts);
    ASSERT_EQ(home.run().status, "failed");
    ASSERT_EQ((*read_managed_pointer_file(home.layout.pointer_path)).version, "3.2.0");

    reset_selected_core_path_for_tests();
    CoreUpdateController next;
    select_startup_runtime(home.app, next, home.release_build_selection(c.bundled));
    EXPECT_EQ(core_update_status(next).current_version, c.selected);
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / c.selected / "qen-tavik"));
    EXPECT_EQ((*read_managed_pointer_file(home.layout.pointer_path)).version, c.selected);
    EXPECT_FALSE(fs::exists(home.layout.root / kSwitchBackupName));
  }
}

// Quit during a run: the check did not finish, so nothing is recorded and the next start's first
// automatic run is not skipped as if it had checked.
TEST_F(CoreUpdateApply, ARunCancelledByQuitStoresNothing) {
  home.start_from_managed("3.1.0");
  home.publish("3.2.0");
  const CoreUpdateStatus before = core_update_status(home.controller);
  std::stop_source quit;
  quit.request_stop();
  home.app.stop = quit.get_token();

  const auto status = home.run();
  EXPECT_NE(status.status, "failed") << status.message;
  EXPECT_EQ(core_update_status(home.controller), before);
  EXPECT_FALSE(fs::exists(home.layout.update_state_path)) << read_file(home.layout.update_state_path);
  EXPECT_EQ(home.daemon_version(), "3.1.0");
}

// A Core that the user's own setup chose is left alone and nothing is looked up for it: the run
// records no check, so nothing later reads as checked.
TEST_F(CoreUpdateApply, AnOverrideCoreIsNotCheckedSoNoCheckIsRecorded) {
  home.start_from_managed("3.1.0");
  home.publish("3.2.0");
  home.env.set("QEN_TAVIK_DESKTOP_CORE", (testing::source_dir() / "tests/fixtures/demo-core/qen-tavik").string());
  const auto status = home.run();
  EXPECT_EQ(status.status, "managed_externally") << status.message;
  EXPECT_EQ(status.last_checked_at, std::nullopt);
  EXPECT_EQ(load_core_update_state_or_empty(home.layout.update_state_path).last_checked_at, std::nullopt);
}

// A pointer write that puts the record in place and then fails on the launcher shim. The switch's
// write undoes its record, so current.json never names a version that did not pass its start
// check; in the rollback the record is back, so the restore did not fail.
TEST(CoreUpdatePointerWrite, AShimFailureAfterTheRecordIsInPlace) {
  struct Case {
    const char* name;
    bool new_core_fails_start;  // the switch's write succeeds, the rollback's fail on the shim
  };
  for (const Case c : {Case{"the switch's write", false}, Case{"the rollback's write", true}}) {
    SCOPED_TRACE(c.name);
    UpdateHome home;
    ASSERT_TRUE(home.host.ready()) << "the release host did not start";
    home.start_from_managed("3.1.0");
    const std::string before = read_file(home.layout.pointer_path);
    home.publish("3.2.0");
    if (c.new_core_fails_start) home.fail_start_of("3.2.0");
    int writes = 0;
    home.services.timing.pointer_retry = 10ms;
    home.services.write_pointer = [&](const ManagedRuntimeLayout& layout, const ManagedCorePointer& pointer)
        -> std::expected<void, CoreUpdateError> {
      auto written = write_managed_pointer(layout, pointer);
      const bool fail = c.new_core_fails_start ? writes > 0 : writes == 0;
      ++writes;
      if (written && fail) return std::unexpected(CoreUpdateError::stage_failed("shim not writable"));
      return written;
    };

    const auto status = home.run();
    EXPECT_EQ(status.status, "failed");
    const auto expected = c.new_core_fails_start ? CoreUpdateError::rolled_back("")
                                                 : CoreUpdateError::stage_failed("shim not writable");
    EXPECT_NE(status.message.find(core_update_error_user_text(expected)), std::string::npos) << status.message;
    EXPECT_EQ(read_file(home.layout.pointer_path), before);
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik"));
    EXPECT_EQ(home.daemon_version(), "3.1.0");
    EXPECT_FALSE(home.logged("rollback_pointer_failed"));
    EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.1.0", "3.2.0"})) << "a version was set aside for nothing";

    // Neither a reconcile nor the next launch selects the version that did not start.
    reconcile_core_update_status(home.app, home.controller);
    EXPECT_EQ(selected_core_path(), fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik"));
    CoreUpdateController next;
    home.select_at_next_launch(next);
    EXPECT_EQ(core_update_status(next).current_version, "3.1.0");
  }
}

// A fresh install as users get it: a build whose bundled commit is set, the signed bundled Core
// beside the executable, no managed runtime. Start-up promotes the bundled Core, and the first
// update moves on from the promoted copy.
TEST_F(CoreUpdateApply, AFreshInstallUpdatesFromThePromotedBundledCore) {
  home.install_bundled("3.1.0");
  ASSERT_FALSE(fs::exists(home.layout.pointer_path));
  select_startup_runtime(home.app, home.controller, home.release_build_selection("3.1.0"));
  const auto promoted = fs::canonical(home.layout.versions_dir / "3.1.0" / "qen-tavik");
  ASSERT_EQ(selected_core_path(), promoted);
  home.publish("3.2.0");

  const auto status = home.run();
  EXPECT_EQ(status.status, "updated") << status.message;
  auto pointer = read_installed_pointer(home.layout.pointer_path);
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((**pointer).version, "3.2.0");
  EXPECT_EQ(home.daemon_version(), "3.2.0");
  EXPECT_EQ(discover_core(home.app)->path, fs::canonical(home.layout.versions_dir / "3.2.0" / "qen-tavik"));
}

TEST_F(CoreUpdateApply, AFirstInstallThatDoesNotStartLeavesTheBundledCore) {
  const auto bundled = home.install_bundled("3.1.0");
  home.publish("3.2.0");
  home.scenario({{"by_version", {{"3.2.0", {{"daemon_fails_start", true}}}}}});

  const auto status = home.run();
  EXPECT_EQ(status.status, "failed");
  EXPECT_FALSE(fs::exists(home.layout.pointer_path));
  EXPECT_EQ(selected_core_path(), std::nullopt);
  EXPECT_EQ(discover_core(home.app)->path, bundled);
  EXPECT_EQ(home.daemon_version(), "3.1.0");
  EXPECT_EQ(home.warmup_core_version(), "3.1.0");
}

TEST_F(CoreUpdateApply, ADaemonThatCannotBeStoppedKeepsTheRuntime) {
  home.install_managed("3.1.0");
  home.status_as_selected("3.1.0");
  const std::string before = read_file(home.layout.pointer_path);
  home.publish("3.2.0");
  home.scenario({{"stop_fails", true}, {"daemon_ignores_term", true}});
  testing::DeafProcessTable deaf;
  home.services.process_table = &deaf;

  const auto status = home.run();
  EXPECT_EQ(status.status, "failed");
  EXPECT_NE(status.message.find(core_update_error_user_text(CoreUpdateError::daemon_stop_failed())), std::string::npos)
      << status.message;
  EXPECT_EQ(read_file(home.layout.pointer_path), before);
  EXPECT_EQ(home.daemon_version(), "3.1.0");
  EXPECT_EQ(home.warmup_core_version(), "3.1.0");
  EXPECT_EQ(home.last_install_version(), "3.1.0") << "the hooks still point at the Core that was not started";
  EXPECT_FALSE(home.controller.hook_rebind_pending());
}

TEST_F(CoreUpdateApply, ADeferredRebindStillSwitchesWithoutPruning) {
  home.install_managed("3.1.0");
  fs::create_directories(home.layout.versions_dir / "3.0.5");
  home.publish("3.2.0");
  home.scenario({{"gate", {{"enabled", true}, {"password", "pw"}, {"no_file", true}}}});

  const auto status = home.run();
  EXPECT_EQ(status.status, "updated") << status.message;
  EXPECT_EQ(status.message, kUpdatedRebindDeferred);
  EXPECT_EQ(home.daemon_version(), "3.2.0");
  EXPECT_EQ(home.versions(), (std::vector<std::string>{"3.0.5", "3.1.0", "3.2.0"}));
  bool logged = false;
  for (const auto& e : testing::read_json_lines(testing::diagnostic_log_in(*home.app.data_dir))) {
    logged = logged || e.value("code", "") == "harness_rebind_deferred";
  }
  EXPECT_TRUE(logged);
}

TEST_F(CoreUpdateApply, AStagedHandleIsUsedOnlyForItsCoreAndChannel) {
  home.install_managed("3.1.0");
  home.publish("3.2.0");
  const std::string list = "/releases?per_page=100";
  const auto handle_for = [&](bool stable) {
    fs::remove(home.host.root() / "requests.log");
    auto core = discover_core(home.app);
    return StagedReleaseHandle::start(home.app, home.services, &home.controller, home.layout, core->path,
                                      home.daemon_version(), stable);
  };

  // Made for this Core and the stable channel: the run takes its release.
  auto stable = handle_for(true);
  ASSERT_TRUE(stable.has_thread());
  auto status = home.run(std::nullopt, stable);
  EXPECT_EQ(status.status, "updated") << status.message;
  EXPECT_EQ(home.requests_for(list), 1);

  // Made for the alpha channel: left to finish by itself, and the run stages again.
  auto alpha = handle_for(false);
  ASSERT_TRUE(alpha.has_thread());
  home.threads->stop_and_join();  // its own lookup is over before the run's (its bodies ignore the stop)
  home.threads = std::make_unique<WorkerGroup>();
  status = home.run(std::nullopt, alpha);
  EXPECT_EQ(status.status, "current") << status.message;
  EXPECT_GE(home.requests_for(list), 2);
}

TEST_F(CoreUpdateApply, AProcessKilledAfterThePointerSwitchLeavesAConsistentRuntime) {
  home.install_managed("3.1.0");
  home.publish("3.2.0");
  home.services.after_pointer_switch = [] { ::raise(SIGKILL); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)home.run();
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The next launch: the pointer names a staged version whose file and signature verify.
  reset_selected_core_path_for_tests();
  CoreUpdateController next;
  StartupRuntimeInputs inputs;
  inputs.bundled_release = [] { return std::optional<BundledCoreRelease>(); };
  select_startup_runtime(home.app, next, inputs);
  auto pointer = read_installed_pointer(home.layout.pointer_path);
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((**pointer).version, "3.2.0");
  const auto exe = resolve_installed_core_path(home.layout.root, (**pointer).relative_path);
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(verify_file_digest(*exe, (**pointer).sha256).has_value());
  EXPECT_TRUE(home.verifier.verify(*exe));
  EXPECT_EQ(selected_core_path(), *exe);
  CoreRunSettings run;
  run.env = &home.env;
  EXPECT_TRUE(read_core_bootstrap(*exe, 20s, CoreReadSettings{run}).has_value());
}

TEST(CoreStartProgress, DetailsAtTwoFourSixAndEightSeconds) {
  UpdateSessionController sessions;
  UpdateSession updating = empty_update_session();
  updating.phase = "updating";
  store_update_session(sessions, updating);
  std::vector<std::string> details;
  std::mutex mutex;
  UpdateSessionSink sink{sessions, [&](std::string_view, const std::string& payload) {
                           std::lock_guard lock(mutex);
                           details.push_back(nlohmann::json::parse(payload)["detail"].get<std::string>());
                           return true;
                         }};
  // Each reading of the clock is two seconds later than the one before.
  auto t = std::make_shared<std::atomic<int>>(0);
  const auto origin = std::chrono::steady_clock::now();
  auto clock = [t, origin] { return origin + std::chrono::seconds(2 * t->fetch_add(1)); };
  std::stop_source stop;
  std::jthread reporter([&](std::stop_token) {
    report_core_start_progress(sink, std::chrono::milliseconds(1), clock, stop.get_token());
  });
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (details.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.request_stop();
  reporter.join();
  std::lock_guard lock(mutex);
  ASSERT_GE(details.size(), 4u);
  EXPECT_EQ(details[0], "Starting the new Tavik CLI.");
  EXPECT_EQ(details[2], "Starting the new Tavik CLI.");
  EXPECT_EQ(details[3], "Still starting (8s). You can open QEN Tavik \u2014 it waits until the new version is ready.");
  EXPECT_EQ(current_update_session(sessions).percent, 82);
}

}  // namespace
}  // namespace tavik
