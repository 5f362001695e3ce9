// The real application under Xvfb against the demo Core, in a temporary home: it starts to the
// demo dashboard (whose page may not use our bridge), falls back to the recovery screen when the
// Core's bootstrap fails, forwards a second launch to the first, and ends cleanly on SIGTERM
// (again and again: the exit races showed only now and then; and while the warmup still waits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/daemon.h"
#include "desktop_update/install_manifest.h"
#include "gui/desktop/app_log.h"
#include "support/start_watch.h"
#include "support/test_support.h"

extern char** environ;

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::read_file;
using tavik::testing::run_process;
using tavik::testing::TempDir;
using tavik::testing::write_file;

using tavik::testing::eventually_within;
using tavik::testing::text_of;

// A temporary user: home, XDG directories, the Core home, and the environment the app runs with.
struct DesktopHome {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = dir / "xdg-data";
  fs::path runtime = dir / "xdg-run";
  fs::path core_home = dir / "tavik";
  fs::path app_data = data / "org.qen.tavik.desktop";
  std::vector<std::string> user_settings;  // more of the user's own variables

  DesktopHome() {
    for (const auto& p : {home, data, runtime, core_home, dir / "xdg-config", dir / "xdg-cache"}) {
      fs::create_directories(p);
    }
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + data.string(),
        "XDG_CONFIG_HOME=" + (dir / "xdg-config").string(),
        "XDG_CACHE_HOME=" + (dir / "xdg-cache").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "QEN_TAVIK_HOME=" + core_home.string(),
        "QEN_TAVIK_DESKTOP_CORE=" + (tavik::testing::source_dir() / "tests/fixtures/demo-core/qen-tavik").string(),
        "QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS=1",
        "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=1",
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    // The sanitizer settings too (and NO_AT_BRIDGE): the sanitizer build's cases run the
    // application with them.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "LSAN_OPTIONS", "NO_AT_BRIDGE"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), user_settings.begin(), user_settings.end());
    return env;
  }
  std::string log() const { return text_of(app_data / "logs" / "desktop-startup.jsonl"); }
  std::vector<nlohmann::json> events() const { return tavik::testing::json_lines(app_data / "logs" / "desktop-startup.jsonl"); }
  bool has_event(const std::string& event, const std::string& outcome) const {
    for (const auto& e : events()) {
      if (e.value("event", "") == event && e.value("outcome", "") == outcome) return true;
    }
    return false;
  }
};

// The application as a child process, its standard error in a file.
class AppProcess {
 public:
  AppProcess(const DesktopHome& home, std::vector<std::string> args = {}, std::string program = TAVIK_EXECUTABLE)
      : err_(home.dir / ("stderr-" + next_id())) {
    std::vector<std::string> argv = {std::move(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = home.environment();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AppProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string stderr_text() const { return text_of(err_); }
  bool says(const std::string& line) const { return stderr_text().find(line + "\n") != std::string::npos; }
  void terminate() const { ::kill(pid_, SIGTERM); }
  bool running() {
    if (exit_code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  // The exit code once the process ended by itself; absent when it was killed by a signal.
  std::optional<int> wait_exit() {
    if (exit_code_) return exit_code_;
    bool ended = eventually_within([&] {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r != pid_) return false;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return true;
    });
    if (!ended) return std::nullopt;
    return exit_code_;
  }

 private:
  static std::string next_id() {
    static int n = 0;
    return std::to_string(++n);
  }
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Distinct colours in a screenshot of the whole screen (a blank screen has one).
std::size_t screenshot_colours_once(const fs::path& png) {
  auto shot = run_process({"/usr/bin/import", "-window", "root", png.string()});
  if (shot.exit_code != 0) return 0;
  auto count = run_process({"/usr/bin/identify", "-format", "%k", png.string()});
  if (count.exit_code != 0) return 0;
  return static_cast<std::size_t>(std::stoul(count.out));
}

// The same, taken again for a while when the screen is still blank: under load the page can
// paint some time after the load events that the test waits for.
std::size_t screenshot_colours(const fs::path& png) {
  std::size_t colours = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    colours = screenshot_colours_once(png);
    if (colours > 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return colours;
}

using tavik::testing::have_display;

TEST(DesktopEndToEnd, StartsToTheDemoDashboardWhosePageCannotUseTheBridge) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  AppProcess app(home);
  ASSERT_TRUE(app.started());

  // The interface fetched the snapshot through the bridge, and the window reached the dashboard.
  ASSERT_TRUE(eventually_within([&] { return app.says("QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS=ready"); }))
      << app.stderr_text();
  ASSERT_TRUE(eventually_within([&] { return app.says("QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback"); }))
      << app.stderr_text();

  // The dashboard page tried our bridge and told its own daemon what happened.
  const fs::path probe = home.core_home / "demo-bridge-probe.jsonl";
  ASSERT_TRUE(eventually_within([&] { return !text_of(probe).empty(); }));
  auto outcome = nlohmann::json::parse(text_of(probe).substr(0, text_of(probe).find('\n')), nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << text_of(probe);
  EXPECT_EQ(outcome.value("outcome", ""), "refused: This page may not call QEN Tavik Desktop commands.");

  // The demo Core was asked for its bootstrap with the Desktop's markers.
  const std::string invocations = text_of(home.core_home / "demo-invocations.jsonl");
  EXPECT_NE(invocations.find(R"("argv": ["desktop", "bootstrap", "--json"])"), std::string::npos);
  // Started through the front, the desktop companion names the front as the hook proxy, and the
  // variable that handed the front's path over reaches no Core process.
  auto first_call = nlohmann::json::parse(invocations.substr(0, invocations.find('\n')), nullptr, false);
  ASSERT_TRUE(first_call.is_object()) << invocations;
  const auto& core_env = first_call["env"];
  EXPECT_EQ(core_env.value("QEN_TAVIK_DESKTOP_HOOK_PROXY", ""), fs::canonical(TAVIK_EXECUTABLE).string());
  EXPECT_FALSE(core_env.contains("QEN_TAVIK_DESKTOP_FRONT")) << core_env.dump();

  // The launch events, and the preferences file at the current schema.
  EXPECT_TRUE(home.has_event("desktop_launch", "started")) << home.log();
  EXPECT_TRUE(home.has_event("runtime_selection", "selected")) << home.log();
  EXPECT_TRUE(home.has_event("startup_snapshot", "succeeded")) << home.log();
  auto prefs = nlohmann::json::parse(text_of(home.app_data / "desktop-preferences.json"), nullptr, false);
  ASSERT_TRUE(prefs.is_object());
  EXPECT_EQ(prefs.value("schema", ""), "qen-tavik-desktop-preferences.v3");
  EXPECT_EQ(prefs.value("hideOnClose", false), true);

  EXPECT_GT(screenshot_colours(home.dir / "dashboard.png"), 16u);

  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST(DesktopEndToEnd, AFailedBootstrapEndsOnTheRecoveryScreenAndIsRecorded) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  // The Core's bootstrap (and so the repair's) fails with a fixed reply.
  write_file(home.core_home / "demo-scenario.json",
             R"({"bootstrap": {"exit": 1, "stdout": "", "stderr": "demo bootstrap failure"}})");
  AppProcess app(home);
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(eventually_within([&] { return home.has_event("startup_outcome", "recovery"); })) << home.log();
  EXPECT_EQ(app.stderr_text().find("NAVIGATION_STATUS=canonical-loopback"), std::string::npos);
  EXPECT_GT(screenshot_colours(home.dir / "recovery.png"), 16u);

  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The Core's daemon, started by the bootstrap, outlives the application and starts the user's
// programs: it gets the user's environment, not the display settings the application made for its
// own web views; a display variable the user had set already reaches it as they set it.
TEST(DesktopEndToEnd, TheCoresDaemonHoldsTheUsersEnvironmentNotOurDisplaySettings) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  home.user_settings = {"GDK_GL=disable", "TAVIK_TEST_USERS_SETTING=kept"};
  AppProcess app(home);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(eventually_within([&] { return app.says("QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback"); }))
      << app.stderr_text();
  const auto pid = parse_daemon_pid(text_of(home.core_home / "daemon-state.json"));
  ASSERT_TRUE(pid) << text_of(home.core_home / "daemon-state.json");
  std::string environ_text = text_of("/proc/" + std::to_string(*pid) + "/environ");
  ASSERT_FALSE(environ_text.empty());
  std::replace(environ_text.begin(), environ_text.end(), '\0', '\n');
  environ_text = "\n" + environ_text;
  for (const char* ours : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    EXPECT_EQ(environ_text.find("\n" + std::string(ours) + "="), std::string::npos) << ours << environ_text;
  }
  for (const char* theirs : {"GDK_GL=disable", "TAVIK_TEST_USERS_SETTING=kept", "QEN_TAVIK_DESKTOP=1"}) {
    EXPECT_NE(environ_text.find("\n" + std::string(theirs) + "\n"), std::string::npos) << theirs << environ_text;
  }
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// Repeated, because the exit races showed only now and then: a second launch forwarded while the
// first warms up, then SIGTERM; each round ends with exit code 0 within the shutdown bound.
TEST(DesktopEndToEnd, ASecondLaunchForwardsToTheFirstAndExits) {
  if (!have_display()) GTEST_SKIP() << "no display";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DesktopHome home;
    AppProcess first(home);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually_within([&] { return home.has_event("desktop_launch", "started"); })) << first.stderr_text();

    AppProcess second(home, {"--from-second-launch"});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();

    // Only the first ran set-up, and it is still running.
    int launches = 0;
    for (const auto& e : home.events()) launches += e.value("event", "") == "desktop_launch" ? 1 : 0;
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(first.running());

    first.terminate();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(first.stderr_text().find("did not stop in time"), std::string::npos) << first.stderr_text();
  }
}

// SIGTERM while the warmup still waits on the Core's bootstrap: the application ends within the
// shutdown bound, and the bootstrap's whole process group goes with it.
TEST(DesktopEndToEnd, SigtermDuringTheWarmupEndsTheAppAndTheCoreItWaitsOn) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  write_file(home.core_home / "demo-scenario.json", R"({"bootstrap": {"hang": true, "grandchild": true}})");
  AppProcess app(home);
  ASSERT_TRUE(app.started());
  const fs::path grandchild_file = home.core_home / "demo-grandchild.pid";
  ASSERT_TRUE(eventually_within([&] { return text_of(grandchild_file).size() > 1; })) << app.stderr_text();
  const pid_t grandchild = std::stoi(text_of(grandchild_file));
  ASSERT_TRUE(app.running()) << app.stderr_text();

  app.terminate();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(app.stderr_text().find("did not stop in time"), std::string::npos) << app.stderr_text();
  // process_is_alive counts a zombie as gone: nobody may reap an orphan here.
  EXPECT_TRUE(eventually_within([&] { return !process_is_alive(grandchild); }, std::chrono::seconds(10)))
      << "the Core's bootstrap outlived the application";
}

// A browser for the claim hand-off: the desktop's system opener finds it as the default handler
// of web addresses in the temporary home, and it answers the loopback callback as the site would
// send the user's browser back.
void install_claim_browser(const DesktopHome& home) {
  const fs::path script = home.dir / "claim-browser.sh";
  write_file(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$1\" >> \"$0.urls\"\n"
             "port=$(printf '%s' \"$1\" | sed -n 's/.*127\\.0\\.0\\.1%3A\\([0-9]*\\)%2Fclaim.*/\\1/p')\n"
             "token=$(printf '%s' \"$1\" | sed -n 's/.*[?&]token=\\([^&]*\\).*/\\1/p')\n"
             "/usr/bin/curl -s -o \"$0.reply\" "
             "\"http://127.0.0.1:$port/claim?token=$token&nonce=nonce-0123456789abc&ticket=ticket-0123456789abc\" &\n"
             "exit 0\n",
             0700);
  write_file(home.data / "applications" / "tavik-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
             0600);
  write_file(home.dir / "xdg-config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=tavik-test-browser.desktop\n"
             "x-scheme-handler/https=tavik-test-browser.desktop\n",
             0600);
}

TEST(DesktopEndToEnd, ASecondLaunchWithAClaimLinkIsHandledByTheFirstInstance) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  install_claim_browser(home);
  AppProcess first(home);
  ASSERT_TRUE(first.started());
  // After the ready warmup the reporter's claim thread finds nothing pending.
  ASSERT_TRUE(eventually_within([&] { return home.has_event("points_install_claim", "skipped"); })) << home.log();

  AppProcess second(home, {"qen-tavik-desktop://claim?token=launch-token-0123456789"});
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  ASSERT_TRUE(eventually_within([&] { return home.has_event("desktop_second_instance", "focused"); })) << home.log();
  // The browser came back to the loopback callback with the pending token and was confirmed; the
  // completion then needs the attestation key, which a test build does not carry.
  ASSERT_TRUE(eventually_within([&] { return home.has_event("points_install_claim", "failed"); })) << home.log();
  // The browser's request runs on after the callback has answered: its file may come a moment later.
  const fs::path reply = home.dir / "claim-browser.sh.reply";
  EXPECT_TRUE(eventually_within([&] { return text_of(reply) == "QEN Tavik Desktop confirmed. You can close this."; }))
      << text_of(reply);
  EXPECT_NE(text_of(home.dir / "claim-browser.sh.urls").find("/api/points/tavik-desktop-install/handoff?callback="),
            std::string::npos);
  bool missing_key = false;
  for (const auto& e : home.events()) {
    if (e.value("event", "") == "points_install_claim" && e.value("outcome", "") == "failed") {
      missing_key = e.value("detail", "") == "missing QEN_TAVIK_DESKTOP_ATTESTATION_SECRET";
    }
  }
  EXPECT_TRUE(missing_key) << home.log();
  EXPECT_EQ(home.log().find("launch-token-0123456789"), std::string::npos);  // the token is never logged

  first.terminate();
  EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
}

}  // namespace
// The first start of an installed update, with a display: once its window is up and its set-up
// has ended, the new version confirms itself, so its front's watcher lets it be; the previous
// folder then goes, and the new version stays in place and running.
TEST(DesktopEndToEnd, AnUpdatesFirstStartConfirmsOnceItsSetUpHasEnded) {
  if (!have_display()) GTEST_SKIP() << "no display";
  DesktopHome home;
  const fs::path prefix = home.dir / "opt" / "qen-tavik-desktop";
  auto installed = run_process({"/usr/bin/cmake", "--install", tavik::testing::build_dir().string(), "--prefix",
                                prefix.string()}, "", std::nullopt, 120000);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // The previous version under the pid of a process that has ended, as after an update.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path previous = home.dir / "opt" / (".qen-tavik-desktop.previous-" + std::to_string(ended));
  fs::copy(prefix, previous, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(tavik::write_start_record(prefix.string(), previous.string()).valid());

  AppProcess app(home, {}, (prefix / "qen-tavik-desktop").string());
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(eventually_within([&] { return !fs::exists(previous); })) << app.stderr_text();
  EXPECT_FALSE(fs::exists(tavik::start_record_path(prefix.string())));
  EXPECT_TRUE(app.running()) << app.stderr_text();
  EXPECT_TRUE(tavik::check_application_folder(prefix).has_value());
  for (const auto& e : fs::directory_iterator(prefix.parent_path())) {
    EXPECT_EQ(e.path().filename(), "qen-tavik-desktop") << "the update was undone: " << e.path();
  }
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

}  // namespace tavik
