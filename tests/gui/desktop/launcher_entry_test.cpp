// The application as a user's desktop starts it: installed by scripts/install into a temporary
// home, then started from its launcher entry (or its launch-at-login entry) by GLib's own desktop
// entry launcher, with the environment of a login session (a PATH without ~/.local/bin, no Core
// override). Without a Core it ends on the recovery screen saying what this build needs; with
// the Tavik CLI in ~/.local/bin, or installed with the demo Core, it reaches the Core's dashboard.
// The homes and prefixes hold spaces and the characters the desktop entries must escape.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "desktop/launch_at_login.h"
#include "gui/desktop/app_log.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::run_process;
using tavik::testing::TempDir;

using tavik::testing::eventually_within;
using tavik::testing::text_of;

const fs::path kDemoCore = tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik";

// A user whose home path holds a space, with the XDG folders at their defaults under it.
struct UserHome {
  TempDir dir;
  fs::path home = dir / "home of a user";
  fs::path data = home / ".local/share";
  fs::path config = home / ".config";
  fs::path runtime = dir / "run";
  fs::path core_home = home / ".qen-tavik";  // the Core's default home
  fs::path app_data = data / "org.qen.tavik.desktop";
  fs::path launcher_entry = data / "applications/qen-tavik-desktop.desktop";

  UserHome() {
    for (const auto& p : {home, data, config, runtime}) fs::create_directories(p);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The variables a login session gives what it starts; the rest of the test's own environment
  // (display, session bus) is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> login_environment() const {
    return {{"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"QEN_TAVIK_HOME", std::nullopt},
            {"QEN_TAVIK_DESKTOP_CORE", std::nullopt}};
  }
  testing::ProcessResult install(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/bin/bash", (tavik::testing::source_dir() / "scripts/install").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin"},
                       120000);
  }
  std::vector<nlohmann::json> events() const { return tavik::testing::json_lines(log_path()); }
  std::optional<nlohmann::json> event(const std::string& name, const std::string& outcome) const {
    for (const auto& e : events()) {
      if (e.value("event", "") == name && e.value("outcome", "") == outcome) return e;
    }
    return std::nullopt;
  }
  // The window was led to the dashboard and its page loaded (the demo Core's page tells its
  // daemon): the page may have loaded out of sight before the window went there.
  fs::path log_path() const { return app_data / "logs/desktop-startup.jsonl"; }
  bool dashboard_loaded() const {
    return !text_of(core_home / "demo-bridge-probe.jsonl").empty() && event("dashboard_navigation", "succeeded");
  }
};

// One desktop entry started by GLib as a session starts it; standard error into a file.
class LaunchedEntry {
 public:
  LaunchedEntry(const fs::path& entry, const UserHome& user, const fs::path& err) : err_(err) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return;
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& [name, value] : user.login_environment()) {
      if (value) {
        g_app_launch_context_setenv(context, name.c_str(), value->c_str());
      } else {
        g_app_launch_context_unsetenv(context, name.c_str());
      }
    }
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    GError* error = nullptr;
    g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD,
        [](gpointer data) { ::dup2(*static_cast<int*>(data), 2); }, &fd,
        [](GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<pid_t*>(data) = pid; }, &pid_, &error);
    if (error != nullptr) {
      launch_error_ = error->message;
      g_error_free(error);
    }
    ::close(fd);
    g_object_unref(context);
    g_object_unref(info);
  }
  ~LaunchedEntry() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& launch_error() const { return launch_error_; }
  std::string stderr_text() const { return text_of(err_); }
  // SIGTERM, then the exit code (absent when it did not end by itself).
  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    std::optional<int> code;
    eventually_within([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      ended_ = true;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      return true;
    });
    return code;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string launch_error_;
};

using tavik::testing::have_display;

// What the Desktop started from `entry` ran the Core with, once its window showed the Core's
// dashboard: the variables of the Core's first command and the runtime kind of the start-up
// snapshot. Absent (the failure reported) when the dashboard never showed. Stops the app.
struct DashboardRun {
  nlohmann::json core_env;
  std::string runtime_kind;
};
std::optional<DashboardRun> run_to_dashboard(const fs::path& entry, const UserHome& user, const std::string& label) {
  LaunchedEntry app(entry, user, user.dir / ("stderr-" + label));
  if (!app.started()) {
    ADD_FAILURE() << app.launch_error() << "\n" << text_of(entry);
    return std::nullopt;
  }
  if (!eventually_within([&] { return user.dashboard_loaded(); })) {
    ADD_FAILURE() << app.stderr_text() << "\n" << text_of(entry) << "\n" << text_of(user.log_path());
    return std::nullopt;
  }
  DashboardRun run;
  const auto calls = tavik::testing::json_lines(user.core_home / "demo-invocations.jsonl");
  if (!calls.empty()) run.core_env = calls.front().value("env", nlohmann::json::object());
  if (auto snapshot = user.event("startup_snapshot", "succeeded")) run.runtime_kind = snapshot->value("runtimeKind", "");
  EXPECT_EQ(app.stop(), 0) << app.stderr_text();
  return run;
}

// Without a Core the installed application (its build ships none) ends on the recovery screen
// saying what it needs, not "Reinstall"; once the Tavik CLI is installed in ~/.local/bin, which the
// login session's PATH lacks, the screen finds it and opens the Core's dashboard, and a later
// start from the same launcher entry goes straight there. The prefix holds a space, "&" and "|",
// which the launcher entry quotes.
TEST(LauncherEntry, TheInstalledApplicationFindsTheCoreInTheUsersBinFolder) {
  if (!have_display()) GTEST_SKIP() << "no display";
  UserHome user;
  const fs::path prefix = user.home / "opt/Tavik & Co | local";
  auto installed = user.install({prefix.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  if (build_bundles_core() || fs::exists(prefix / "qen-tavik")) GTEST_SKIP() << "this build ships a Core";

  {
    LaunchedEntry app(user.launcher_entry, user, user.dir / "stderr-without-core");
    ASSERT_TRUE(app.started()) << app.launch_error() << "\n" << text_of(user.launcher_entry);
    ASSERT_TRUE(eventually_within([&] { return user.event("startup_outcome", "recovery").has_value(); }))
        << app.stderr_text() << "\n" << text_of(user.log_path());
    auto repair = user.event("startup_repair", "failed");
    ASSERT_TRUE(repair) << text_of(user.log_path());
    EXPECT_EQ(repair->value("code", ""), "repair_bundled_missing");
    const std::string said = repair->value("detail", "");
    EXPECT_EQ(said, describe_repair_error(CoreRepairError::BundledMissing, false));
    EXPECT_EQ(said.find("Reinstall"), std::string::npos) << said;

    // The CLI's own install, while the recovery screen shows.
    fs::create_directories(user.home / ".local/bin");
    fs::copy_file(kDemoCore, user.home / ".local/bin/qen-tavik");
    EXPECT_TRUE(eventually_within([&] { return user.dashboard_loaded(); })) << app.stderr_text();
    EXPECT_EQ(app.stop(), 0) << app.stderr_text();
  }

  fs::remove(user.core_home / "demo-bridge-probe.jsonl");
  fs::remove(user.core_home / "demo-invocations.jsonl");
  auto run = run_to_dashboard(user.launcher_entry, user, "with-core");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->runtime_kind, "external");
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_RUNTIME_OWNER", ""),
            fs::canonical(user.home / ".local/bin/qen-tavik").string());
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_HOOK_PROXY", ""), fs::canonical(prefix / "qen-tavik-desktop").string());
}

// Installed with --demo-core, with no Core anywhere else, the launcher entry starts the
// application with the checkout's demo Core, to its dashboard.
TEST(LauncherEntry, InstalledWithTheDemoCoreItsLauncherEntryStartsWithIt) {
  if (!have_display()) GTEST_SKIP() << "no display";
  UserHome user;
  auto installed = user.install({"--demo-core"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;

  auto run = run_to_dashboard(user.launcher_entry, user, "demo");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->runtime_kind, "override");
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_RUNTIME_OWNER", ""), fs::canonical(kDemoCore).string());
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_HOOK_PROXY", ""),
            fs::canonical(user.home / ".local/opt/qen-tavik-desktop/qen-tavik-desktop").string());
}

// A session of the installed front started with a checkout's demo Core named by
// QEN_TAVIK_DESKTOP_CORE, as scripts/run starts it, that turns launch at login on.
struct CheckoutSession {
  const UserHome& user;
  fs::path front = user.home / ".local/opt/qen-tavik-desktop/qen-tavik-desktop";
  fs::path demo = user.home / "a checkout/tests/fixtures/demo-core/qen-tavik";
  fs::path entry = user.config / "autostart" / kAutostartFileName;

  // Installs the application and the checkout, then writes the entry as that session does.
  bool turn_on_launch_at_login() const {
    auto installed = user.install({});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    fs::create_directories(demo.parent_path());
    fs::copy_file(kDemoCore, demo);
    MapEnvironment env(MapEnvironment::Vars{{"HOME", user.home.string()}, {"QEN_TAVIK_DESKTOP_CORE", demo.string()}});
    AppHandle handle;
    handle.env = &env;
    handle.executable = front;
    return installed.exit_code == 0 && make_launch_at_login(handle)->enable().has_value();
  }
};

// Launch at login turned on in a session started with the demo Core named by
// QEN_TAVIK_DESKTOP_CORE (as scripts/run starts it), in a home with a space: the entry it writes,
// started at the next login without the override, starts that front with that Core again.
TEST(LauncherEntry, TheLoginEntryStartsWhatTheSessionRan) {
  if (!have_display()) GTEST_SKIP() << "no display";
  UserHome user;
  CheckoutSession session{user};
  ASSERT_TRUE(session.turn_on_launch_at_login());
  const fs::path& front = session.front;
  const fs::path& demo = session.demo;
  const fs::path& entry = session.entry;
  auto valid = run_process({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  auto run = run_to_dashboard(entry, user, "login");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->runtime_kind, "override");
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_RUNTIME_OWNER", ""), fs::canonical(demo).string());
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_HOOK_PROXY", ""), fs::canonical(front).string());
}

// The checkout whose demo Core a login entry names is removed, the user's own Core installed in
// ~/.local/bin: the next login starts with the missing Core, and that start writes the entry again
// for the front alone and says so in the log; the login after it reaches the dashboard.
TEST(LauncherEntry, ALoginEntryWhoseCoreIsGoneIsWrittenAgainForWhatRuns) {
  if (!have_display()) GTEST_SKIP() << "no display";
  UserHome user;
  CheckoutSession session{user};
  ASSERT_TRUE(session.turn_on_launch_at_login());
  const fs::path& front = session.front;
  const fs::path& entry = session.entry;
  fs::remove_all(user.home / "a checkout");
  fs::create_directories(user.home / ".local/bin");
  fs::copy_file(kDemoCore, user.home / ".local/bin/qen-tavik");

  {
    LaunchedEntry app(entry, user, user.dir / "stderr-stale-login");
    ASSERT_TRUE(app.started()) << app.launch_error() << "\n" << text_of(entry);
    ASSERT_TRUE(eventually_within([&] { return user.event("launch_at_login", "renewed").has_value(); }))
        << app.stderr_text() << "\n" << text_of(user.log_path());
    EXPECT_EQ(text_of(entry), autostart_entry_text(front));
    EXPECT_EQ(app.stop(), 0) << app.stderr_text();
  }

  fs::remove(user.core_home / "demo-bridge-probe.jsonl");
  fs::remove(user.core_home / "demo-invocations.jsonl");
  auto run = run_to_dashboard(entry, user, "next-login");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->runtime_kind, "external");
  EXPECT_EQ(run->core_env.value("QEN_TAVIK_DESKTOP_RUNTIME_OWNER", ""),
            fs::canonical(user.home / ".local/bin/qen-tavik").string());
}

}  // namespace
}  // namespace tavik
