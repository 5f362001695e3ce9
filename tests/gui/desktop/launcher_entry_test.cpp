// The application as a user's desktop starts it: installed by scripts/install into a temporary
// home, then started from its launcher entry (or its launch-at-login entry) by GLib's own desktop
// entry launcher, with the environment of a login session (a PATH without ~/.local/bin, no Core
// override). Without a Core it ends on the recovery screen saying what this build needs; with
// the Tavik CLI in ~/.local/bin, or installed with the demo Core, it reaches the Core's dashboard.
// The homes and prefixes hold spaces and the characters the desktop entries must escape; a plain
// home's entry is not quoted, so that openers that split Exec= themselves start it too. Then the
// install is taken away again (scripts/install --uninstall) and leaves only the user's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "desktop/launch_at_login.h"
#include "gui/desktop/app_log.h"
#include "hook_proxy/proxy_entry.h"
#include "platform/autostart.h"
#include "startup/launch_maintenance.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::run_process;
using tavik::testing::TempDir;

using tavik::testing::eventually_within;
using tavik::testing::text_of;

const fs::path kDemoCore = tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik";

// A user whose home path holds a space (unless named otherwise), with the XDG folders at their
// defaults under it.
struct UserHome {
  explicit UserHome(const std::string& name = "home of a user") : home(dir / name) {
    for (const auto& p : {home, data, config, runtime}) fs::create_directories(p);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }
  TempDir dir;
  fs::path home;
  fs::path data = home / ".local/share";
  fs::path config = home / ".config";
  fs::path runtime = dir / "run";
  fs::path core_home = home / ".qen-tavik";  // the Core's default home
  fs::path app_data = data / "org.qen.tavik.desktop";
  fs::path launcher_entry = data / "applications/qen-tavik-desktop.desktop";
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

// An opener (xdg-open, gio open) run as a session runs it: the login environment plus `extra`
// (nullopt unsets), in a process group of its own, standard error into a file.
class Opener {
 public:
  Opener(const std::vector<std::string>& argv, const UserHome& user,
         const std::vector<std::pair<std::string, std::optional<std::string>>>& extra, const fs::path& err) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    auto apply = [&](const auto& list) {
      for (const auto& [name, value] : list) {
        if (value) {
          vars[name] = *value;
        } else {
          vars.erase(name);
        }
      }
    };
    apply(user.login_environment());
    apply(extra);
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Opener() {
    if (pid_ > 0 && !ended_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it has ended (reaped here), and how.
  bool ended() {
    int status = 0;
    if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return ended_;
  }
  bool failed() { return ended() && code_ != 0; }
  void wait() { eventually_within([&] { return ended(); }); }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = 0;
};

// The application that `argv` (an opener given a claim link) started, by the process id of its
// launch event, told to quit; whether it ended.
bool opened_the_application(const std::vector<std::string>& argv, const UserHome& user,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& extra,
                            const std::string& label) {
  const fs::path err = user.dir / ("stderr-" + label);
  Opener opener(argv, user, extra, err);
  auto launched = [&] { return user.event("desktop_launch", "started").has_value(); };
  // An opener that gave up started nothing.
  if (!eventually_within([&] { return launched() || opener.failed(); }) || !launched()) {
    ADD_FAILURE() << label << ": " << text_of(err) << "\n" << text_of(user.launcher_entry);
    return false;
  }
  const pid_t app = user.event("desktop_launch", "started")->value("processId", 0);
  ::kill(app, SIGTERM);
  const bool ended = eventually_within([&] { return ::kill(app, 0) != 0 || !fs::exists(fs::path("/proc") / std::to_string(app) / "exe"); });
  opener.wait();
  fs::remove(user.log_path());
  return ended;
}

// The launcher entry of a plain path names it unquoted: Debian's xdg-open without a known desktop
// (it reads the scheme's handler itself and splits Exec= at spaces, keeping quotes) starts the
// installed application from a claim link, as GLib's opener does. A path with a space stays
// quoted, which GLib's opener (gio open) undoes.
TEST(LauncherEntry, ClaimLinksOpenTheApplicationThroughEveryOpener) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const std::string link = "qen-tavik-desktop://claim";
  const std::vector<std::pair<std::string, std::optional<std::string>>> generic = {
      {"XDG_CURRENT_DESKTOP", std::nullopt}, {"DE", std::nullopt},     {"DESKTOP_SESSION", std::nullopt},
      {"KDE_FULL_SESSION", std::nullopt},    {"BROWSER", "/bin/false"}, {"XDG_UTILS_DEBUG_LEVEL", std::nullopt}};
  {
    UserHome user("plain-home");
    auto installed = user.install({});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const std::string entry = text_of(user.launcher_entry);
    EXPECT_NE(entry.find("\nExec=" + (user.home / ".local/opt/qen-tavik-desktop/qen-tavik-desktop").string() + " %u\n"),
              std::string::npos) << entry;
    EXPECT_TRUE(opened_the_application({"/usr/bin/xdg-open", link}, user, generic, "xdg-open"));
    EXPECT_TRUE(opened_the_application({"/usr/bin/gio", "open", link}, user, generic, "gio-open"));
  }
  {
    UserHome user;
    auto installed = user.install({});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const std::string entry = text_of(user.launcher_entry);
    EXPECT_NE(entry.find("\nExec=\"" + (user.home / ".local/opt/qen-tavik-desktop/qen-tavik-desktop").string() + "\" %u\n"),
              std::string::npos) << entry;
    EXPECT_TRUE(opened_the_application({"/usr/bin/gio", "open", link}, user, generic, "gio-open-quoted"));
  }
}

// Every file under `root`, relative, with its content: what a refused uninstall must leave as it was.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(root).string()] = text_of(e.path());
  }
  return files;
}

// A program of an install running: its front in the hook-proxy mode, waiting for the event on its
// standard input (held open) as it does while an agent writes it. Killed when it goes.
class RunningFront {
 public:
  explicit RunningFront(const fs::path& front) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string path = front.string();
    const std::string flag(hook_proxy::kHookProxyFlag);
    std::string config = "{}";
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(flag.c_str()), config.data(), nullptr};
    // posix_spawn returns once the program is executing: its /proc entry names it from then on.
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  ~RunningFront() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }
  RunningFront(const RunningFront&) = delete;
  RunningFront& operator=(const RunningFront&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// scripts/install --uninstall: refused, touching nothing, for a folder that is not exactly an
// install (a file of the user's in it, a file of the install changed, no manifest, a shared
// prefix) or while a program of the install runs; otherwise it removes the folder, the launcher
// entry and the autostart entry that start that install, our scheme handler (the user's other
// handlers stay) and the icon, and keeps the user's data unless --purge. An entry that starts
// another install stays with that install, and the uninstall says what it starts. The folder is
// found however it was spelled: with a trailing "/" at install or at uninstall.
TEST(LauncherEntry, UninstallTakesAwayTheInstallAndKeepsWhatIsTheUsers) {
  UserHome user;
  const fs::path first = user.home / "opt/Tavik & Co";
  const fs::path second = user.home / ".local/opt/qen-tavik-desktop";
  const fs::path mimeapps = user.config / "mimeapps.list";
  const fs::path autostart = user.config / "autostart" / kAutostartFileName;
  const fs::path icon = user.data / "icons/hicolor/1024x1024/apps/qen-tavik-desktop.png";
  const fs::path shim = user.home / ".local/bin/qen-tavik";
  const fs::path web_data = user.data / "qen-tavik-desktop";
  const fs::path web_cache = user.home / ".cache/qen-tavik-desktop";
  tavik::testing::write_file(mimeapps,
                             "[Default Applications]\ntext/plain=editor.desktop\n\n[Added Associations]\n"
                             "x-scheme-handler/qen-tavik-desktop=other.desktop;\n", 0644);
  auto installed = user.install({first.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // Launch at login turned on from the first install, then the second installed with the demo Core.
  MapEnvironment env(MapEnvironment::Vars{{"HOME", user.home.string()}});
  AppHandle handle;
  handle.env = &env;
  handle.executable = fs::canonical(first / "qen-tavik-desktop");
  ASSERT_TRUE(make_launch_at_login(handle)->enable());
  installed = user.install({"--demo-core"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  ASSERT_NE(text_of(mimeapps).find("x-scheme-handler/qen-tavik-desktop=qen-tavik-desktop.desktop"), std::string::npos)
      << text_of(mimeapps);
  // The user's data: the application's records and managed Core, its terminal shim, the web view's.
  tavik::testing::write_file(user.app_data / "desktop-preferences.json", "{}");
  tavik::testing::write_file(user.app_data / "core/current-qen-tavik", "#!/bin/sh\n", 0755);
  tavik::testing::write_file(shim, user_path_shim_text(user.app_data / "core/current-qen-tavik"), 0755);
  tavik::testing::write_file(user.home / ".local/bin/mine", "#!/bin/sh\n", 0755);
  tavik::testing::write_file(web_data / "storage/local", "x");
  tavik::testing::write_file(web_cache / "cache", "x");
  auto uninstall = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--uninstall");
    return user.install(args);
  };

  struct Refusal {
    const char* name;
    std::function<void()> make, undo;
    fs::path prefix;
    const char* said;
  };
  const fs::path listed_file = first / "share/applications/qen-tavik-desktop.desktop";
  const std::string listed_text = text_of(listed_file);
  const fs::path manifest = first / "share/qen-tavik-desktop/install-manifest";
  const std::string manifest_text = text_of(manifest);
  std::optional<RunningFront> running;
  const Refusal refusals[] = {
      {"a file of the user's", [&] { tavik::testing::write_file(first / "notes.txt", "mine"); },
       [&] { fs::remove(first / "notes.txt"); }, first, "notes.txt, which the install did not put there"},
      {"a folder of the user's", [&] { fs::create_directories(first / "share/mine"); },
       [&] { fs::remove(first / "share/mine"); }, first, "share/mine, which the install did not put there"},
      {"a file of the install changed", [&] { tavik::testing::write_file(listed_file, listed_text + "# mine\n", 0644); },
       [&] { tavik::testing::write_file(listed_file, listed_text, 0644); }, first,
       "share/applications/qen-tavik-desktop.desktop was changed since the install"},
      {"no manifest", [&] { fs::remove(manifest); }, [&] { tavik::testing::write_file(manifest, manifest_text, 0644); },
       first, "it holds no install manifest"},
      {"a shared prefix", [] {}, [] {}, user.home / ".local", "it holds no install manifest"},
      {"a program of the install running", [&] { ASSERT_GT(running.emplace(first / "qen-tavik-desktop").pid(), 0); },
       [&] { running.reset(); }, first, "is running from"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    r.make();
    const auto before = files_under(user.home);
    auto refused = uninstall({r.prefix.string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find(r.said), std::string::npos) << refused.err;
    EXPECT_EQ(files_under(user.home), before);
    r.undo();
  }

  // The second install: the launcher entry starts it, the autostart entry starts the first.
  auto removed = uninstall({});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(user.launcher_entry));
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_EQ(text_of(mimeapps),
            "[Default Applications]\ntext/plain=editor.desktop\n\n[Added Associations]\n"
            "x-scheme-handler/qen-tavik-desktop=other.desktop;\n");
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_NE(removed.out.find("Kept the launch-at-login entry " + autostart.string() + ": it starts " +
                             fs::canonical(first / "qen-tavik-desktop").string() + ", not this install."),
            std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("daemon stop --json"), std::string::npos) << removed.out;  // how to stop the demo Core's

  removed = uninstall({first.string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(first.parent_path()));
  EXPECT_FALSE(fs::exists(autostart));
  for (const auto& kept : {user.app_data / "desktop-preferences.json", shim, web_data / "storage/local", web_cache / "cache"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // Its folder gone already: --purge removes the data, and the shim that ran the managed Core.
  removed = uninstall({"--purge", first.string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  for (const auto& gone : {user.app_data, shim, web_data, web_cache}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(user.home / ".local/bin/mine"));
  EXPECT_TRUE(fs::exists(mimeapps));

  // Spelled with a trailing "/" (as tab completion writes it) at one end only: the entries name
  // the folder without it, and the uninstall finds them.
  const std::string third = (user.home / "apps/tavik").string();
  const struct {
    const char* name;
    std::string at_install, at_uninstall;
  } spellings[] = {
      {"a trailing slash at install", third + "/", third},
      {"a trailing slash at uninstall", third, third + "/"},
  };
  for (const auto& spelled : spellings) {
    SCOPED_TRACE(spelled.name);
    installed = user.install({spelled.at_install});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_NE(text_of(user.launcher_entry).find("\nExec=" + desktop_exec_argument(third + "/qen-tavik-desktop") + " %u\n"),
              std::string::npos) << text_of(user.launcher_entry);
    handle.executable = fs::canonical(third + "/qen-tavik-desktop");
    ASSERT_TRUE(make_launch_at_login(handle)->enable());
    removed = uninstall({spelled.at_uninstall});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    for (const auto& gone : {fs::path(third), user.launcher_entry, icon, autostart}) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(text_of(mimeapps).find("qen-tavik-desktop.desktop"), std::string::npos) << text_of(mimeapps);
  }
}

}  // namespace
}  // namespace tavik
