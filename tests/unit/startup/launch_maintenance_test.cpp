/*
 * Runs the chores the app does at launch against a demo Core in a temporary directory: putting a
 * command into the user's home, stopping a daemon left by a different version, and reconnecting
 * hooks once when asked. The fixture points HOME, QEN_TAVIK_HOME and the app's data directory into
 * that directory, installs the demo Core as a managed version and can start its daemon. Tests
 * judge the outcome by the files on disk, by whether the daemon still runs and by the diagnostic
 * events. An install has to precede the shim step, since without a launcher nothing is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/discovery.h"
#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "core_update/support.h"
#include "records/diagnostics.h"
#include "startup/launch_maintenance.h"
#include "unit/core_update/managed_diagnostic_lines.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

fs::path demo_core() { return tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik"; }

// The diagnostics and the selected Core path are process-wide, so both are reset before and after
// a test. The table tests also call SetUp and TearDown by hand between rows; files in the
// temporary directory survive that unless the test removes them.
class LaunchMaintenance : public ::testing::Test {
 public:
  TempDir dir;
  MapEnvironment env = MapEnvironment::copy_of(process_environment());
  AppHandle app;
  ManagedRuntimeLayout layout;
  CoreUpdateController controller;
  DaemonControl control;

  void SetUp() override {
    reset_diagnostic_state();
    reset_selected_core_path_for_tests();
    // env starts as a copy of the environment running the tests, where an override may be set.
    // This also undoes the override that a table row sets.
    env.unset("QEN_TAVIK_DESKTOP_CORE");
    env.set("HOME", (dir / "home").string());
    env.set("QEN_TAVIK_HOME", (dir / "tavik-home").string());
    env.set("PATH", "/usr/bin:/bin");
    // app, control and control.run keep pointers to this env, so a later env.set or env.unset in a
    // test reaches them.
    app.env = &env;
    app.data_dir = dir / "data";
    app.executable = dir / "app/qen-tavik-desktop";
    // The layout is derived from app, so the data directory has to be set before this.
    layout = *managed_runtime_layout(app);
    control.env = &env;
    control.run.env = &env;
    control.timing.term_wait = 3s;
    control.timing.poll_interval = 10ms;
    control.run.timing.poll_interval = 5ms;
  }
  void TearDown() override {
    control.timing.term_wait = 200ms;
    // A daemon left by a test is looked up through tavik-home, so it must be stopped before a
    // table row deletes that directory.
    terminate_core_processes_of_home(dir / "tavik-home", control);
    reset_selected_core_path_for_tests();
    reset_diagnostic_state();
  }

  // The demo Core installed as managed version `version`, selected as at start-up.
  fs::path install_managed(const std::string& version, bool select = true) {
    fs::create_directories(dir / "app");
    // The table tests install again without clearing app, and copy_file would fail on the existing
    // file without the overwrite option.
    fs::copy_file(demo_core(), dir / "app/qen-tavik", fs::copy_options::overwrite_existing);
    auto installed = install_bundled_core(layout, BundledInstallInputs{app.executable, {version, std::string(40, 'a'), "{}"}});
    EXPECT_TRUE(installed);
    // The shim tests pass false: they need the launcher on disk, not a selected Core.
    if (select) set_selected_core_path(installed->executable);
    return installed->executable;
  }
  fs::path launcher() const { return managed_shim_path(layout.root); }
  fs::path target() const { return dir / "home/.local/bin/qen-tavik"; }

  std::vector<nlohmann::json> events() const { return tavik::testing::diagnostic_lines(dir / "data"); }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.value("event", "") + "/" + e.value("code", ""));
    return out;
  }
  // Runs the fixture's demo Core directly rather than the installed copy, so the daemon's version
  // can differ from the managed one. The scenario file must exist before the bootstrap, because
  // the demo Core takes the version it reports from it.
  void start_daemon(const std::string& version) {
    fs::create_directories(dir / "tavik-home");
    write_file(dir / "tavik-home/demo-scenario.json", nlohmann::json({{"version", version}}).dump());
    auto boot = run_core_command(demo_core(), {"desktop", "bootstrap", "--json"}, 30s, {}, control.run);
    ASSERT_TRUE(boot);
    ASSERT_EQ(boot->status, 0) << boot->stderr_bytes;
    ASSERT_TRUE(find_running_core_daemon(dir / "tavik-home", control).running);
  }
};

// Whatever sits at ~/.local/bin/qen-tavik decides the outcome: an absent command, a dangling link,
// a package manager's entry or an earlier shim gives way to the current shim, while other content
// stays. A replacement logs one event; leaving the target alone logs none.
TEST_F(LaunchMaintenance, UserShimDecisionTable) {
  struct Case {
    std::string name;
    std::function<void(LaunchMaintenance&)> arrange;
    bool replaced;
    bool event;
  };
  // The interpreter path in the first line is the mark of a package-manager script. The large row
  // adds 20,000 characters to this same text and is kept, so size alone separates the two rows.
  const std::string pipx_script = "#!/home/u/.local/pipx/venvs/qen-tavik/bin/python\nimport sys\n";
  const Case cases[] = {
      {"no command yet", [](LaunchMaintenance&) {}, true, true},
      {"dangling link",
       [](LaunchMaintenance& t) { fs::create_symlink(t.dir / "nowhere", t.target()); }, true, true},
      {"link into the package manager",
       [](LaunchMaintenance& t) {
         // The linked file holds a plain shell line without the mark, so its text cannot be what
         // gets the link replaced.
         fs::create_directories(t.dir / "pipx/venvs/qen-tavik/bin");
         write_file(t.dir / "pipx/venvs/qen-tavik/bin/qen-tavik", "#!/bin/sh\n", 0755);
         fs::create_symlink(t.dir / "pipx/venvs/qen-tavik/bin/qen-tavik", t.target());
       },
       true, true},
      {"package-manager script",
       [pipx_script](LaunchMaintenance& t) { write_file(t.target(), pipx_script, 0755); }, true, true},
      {"large script with the mark",
       [pipx_script](LaunchMaintenance& t) { write_file(t.target(), pipx_script + std::string(20'000, '#'), 0755); },
       false, false},
      {"earlier shim of another launcher",
       [](LaunchMaintenance& t) { write_file(t.target(), user_path_shim_text("/old/core/current-qen-tavik"), 0755); },
       true, true},
      {"current shim", [](LaunchMaintenance& t) { write_file(t.target(), user_path_shim_text(t.launcher()), 0755); },
       false, false},
      {"user's own script", [](LaunchMaintenance& t) { write_file(t.target(), "#!/bin/sh\necho mine\n", 0755); }, false,
       false},
      {"a FIFO", [](LaunchMaintenance& t) { ASSERT_EQ(::mkfifo(t.target().c_str(), 0600), 0); }, false, false},
  };
  for (const auto& c : cases) {
    // Removing home clears the previous row's target, and removing data clears its events and
    // managed install, so a row sees its own results alone.
    TearDown();
    fs::remove_all(dir / "home");
    fs::remove_all(dir / "data");
    SetUp();
    install_managed("3.2.0", false);
    fs::create_directories(target().parent_path());
    c.arrange(*this);
    // symlink_status neither follows a link nor opens the target, so it also works on the dangling
    // link and on the FIFO, where opening for reading would block.
    const auto before = fs::symlink_status(target()).type();
    install_user_path_shim(app);
    if (c.replaced) {
      // A regular file here shows that the link itself was replaced, not that the shim was written
      // through it.
      ASSERT_EQ(fs::symlink_status(target()).type(), fs::file_type::regular) << c.name;
      EXPECT_EQ(read_file(target()), user_path_shim_text(launcher())) << c.name;
      EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
    } else {
      EXPECT_EQ(fs::symlink_status(target()).type(), before) << c.name;
    }
    EXPECT_EQ(codes(), c.event ? std::vector<std::string>{"user_path_shim/desktop_cli_path_installed"}
                               : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(LaunchMaintenance, UserShimRunsTheManagedCore) {
  install_managed("3.2.0", false);
  // Nothing has created home/.local/bin at this point, so the install has to make the directories
  // itself.
  install_user_path_shim(app);
  EXPECT_EQ(read_file(target()), "#!/bin/sh\n# QEN_TAVIK_DESKTOP_USER_PATH_SHIM\nset -eu\nexec '" + launcher().string() +
                                     "' \"$@\"\n");
  auto ran = tavik::testing::run_process({target().string(), "--version"}, "", env.entries());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind("qen-tavik ", 0), 0u) << ran.out;
}

TEST_F(LaunchMaintenance, UserShimQuotesAndPreconditions) {
  // A single quote in the path closes the quoted text, adds an escaped quote and opens it again:
  // it's becomes 'it'\''s'.
  EXPECT_EQ(user_path_shim_text("/a/it's/current-qen-tavik"),
            "#!/bin/sh\n# QEN_TAVIK_DESKTOP_USER_PATH_SHIM\nset -eu\nexec '/a/it'\\''s/current-qen-tavik' \"$@\"\n");
  // No launcher yet: nothing to point at.
  install_user_path_shim(app);
  EXPECT_FALSE(fs::exists(target()));
  install_managed("3.2.0", false);
  // The launcher exists now, so the missing HOME is the one remaining reason for writing nothing.
  // Both early exits are silent, as the empty event list confirms.
  env.unset("HOME");
  install_user_path_shim(app);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(events().empty());
}

TEST_F(LaunchMaintenance, UserShimWriteFailureIsLogged) {
  install_managed("3.2.0", false);
  fs::create_directories(dir / "home");
  // With a file at .local, the bin directory below it cannot be created. The call must come back
  // normally and report this as an event.
  write_file(dir / "home/.local", "a file where a directory should be");
  install_user_path_shim(app);
  ASSERT_EQ(codes(), std::vector<std::string>{"user_path_shim/desktop_cli_path_failed"});
  EXPECT_EQ(events()[0]["outcome"], "failed");
}

TEST_F(LaunchMaintenance, StaleDaemonOfAnotherVersionIsRetired) {
  install_managed("3.2.0");
  start_daemon("3.1.0");
  EXPECT_TRUE(retire_stale_core_daemon(app, control));
  EXPECT_FALSE(find_running_core_daemon(dir / "tavik-home", control).running);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "launch_update");
  EXPECT_EQ(ev[0]["code"], "stale_daemon_retired");
  // The event names the selected Core's version, not the 3.1.0 of the daemon that was stopped.
  EXPECT_EQ(ev[0]["coreVersion"], "3.2.0");
}

TEST_F(LaunchMaintenance, DaemonIsKeptWhenNothingCallsForAStop) {
  struct Case {
    std::string name;
    std::function<void(LaunchMaintenance&)> arrange;
  };
  const Case cases[] = {
      {"same version", [](LaunchMaintenance&) {}},
      {"override Core",
       [](LaunchMaintenance& t) { t.env.set("QEN_TAVIK_DESKTOP_CORE", demo_core().string()); }},
      {"bundled Core", [](LaunchMaintenance&) { reset_selected_core_path_for_tests(); }},
      {"invalid pointer", [](LaunchMaintenance& t) { write_file(t.layout.pointer_path, "{}"); }},
  };
  for (const auto& c : cases) {
    TearDown();
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "tavik-home");
    SetUp();
    install_managed("3.2.0");
    start_daemon("3.2.0");
    // The row's change comes after the daemon is up, so it affects the decision to stop and not
    // the start.
    c.arrange(*this);
    EXPECT_FALSE(retire_stale_core_daemon(app, control)) << c.name;
    EXPECT_TRUE(find_running_core_daemon(dir / "tavik-home", control).running) << c.name;
    EXPECT_TRUE(events().empty()) << c.name;
  }
}

// A missing version cannot equal the selected 3.2.0, so the daemon is retired even though it was
// started as 3.2.0.
TEST_F(LaunchMaintenance, StateFileWithoutVersionCountsAsAnotherVersion) {
  install_managed("3.2.0");
  start_daemon("3.2.0");
  // The state file keeps the daemon findable but no longer names its version.
  auto state = nlohmann::json::parse(read_file(dir / "tavik-home/daemon-state.json"));
  state.erase("package_version");
  write_file(dir / "tavik-home/daemon-state.json", state.dump());
  EXPECT_TRUE(retire_stale_core_daemon(app, control));
  EXPECT_FALSE(retire_stale_core_daemon(app, control));  // nothing runs any more
}

// A rebind request is a flag rather than a queue: two requests before a run lead to one install,
// and the second run finds nothing to do. The demo Core's invocation log serves as the count of
// real calls.
TEST_F(LaunchMaintenance, PendingRebindRunsOnceThroughTheDiscoveredCore) {
  install_managed("3.2.0");
  controller.set_status(CoreUpdateStatus{"current", "QEN Tavik is ready.", "3.2.0"});
  run_launch_hook_rebind(app, controller, control.run);
  EXPECT_FALSE(fs::exists(dir / "tavik-home/demo-invocations.jsonl"));  // nothing pending

  controller.request_hook_rebind();
  controller.request_hook_rebind();
  run_launch_hook_rebind(app, controller, control.run);
  run_launch_hook_rebind(app, controller, control.run);
  const auto log = read_file(dir / "tavik-home/demo-invocations.jsonl");
  std::size_t installs = 0;
  // Resuming one character past the last hit makes the loop count repeated installs instead of
  // finding the same one again.
  for (std::size_t at = log.find(R"(["install", "cursor", "omp", "--json"])"); at != std::string::npos;
       at = log.find(R"(["install", "cursor", "omp", "--json"])", at + 1)) {
    ++installs;
  }
  EXPECT_EQ(installs, 1u);
  EXPECT_TRUE(events().empty());

  fs::create_directories(dir / "tavik-home");
  // Makes the demo Core's install exit with 1; its stderr text has to show up at the end of the
  // event's detail.
  write_file(dir / "tavik-home/demo-scenario.json", R"({"install":{"exit":1,"stderr":"hooks locked"}})");
  controller.request_hook_rebind();
  run_launch_hook_rebind(app, controller, control.run);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["code"], "bundled_fallback_rebind_failed");
  EXPECT_EQ(ev[0]["detail"], "Protected app cursor could not be reconnected: hooks locked");

  // The failing scenario is still in place, so an attempted install would log a second event. The
  // count staying at one shows that with an override the request is dropped without an install.
  env.set("QEN_TAVIK_DESKTOP_CORE", demo_core().string());
  controller.request_hook_rebind();
  run_launch_hook_rebind(app, controller, control.run);
  EXPECT_FALSE(controller.hook_rebind_pending());
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace tavik
