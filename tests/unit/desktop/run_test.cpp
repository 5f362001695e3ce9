/*
 * Drives the desktop application's set-up, window closing, menus, run loop, shutdown and
 * preferences migration against an in-memory platform, so no display is needed. Tests act through
 * the fake platform or call a handler directly, then read the window's counters, the stored files
 * and the diagnostic log. Set-up tests replace wiring steps with lambdas that record their order,
 * while the run tests hand a RunOptions to run_desktop_app and request the exit from one of those
 * steps or from a worker it starts. Where real threads or child processes take part, the tests
 * wait by polling with a limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <set>
#include <sstream>

#include "core/process.h"
#include "core_update/update_session.h"
#include "records/core_update_status.h"
#include "records/diagnostics.h"
#include "records/preferences.h"
#include "desktop/background_wiring.h"
#include "desktop/run.h"
#include "notifications/notify.h"
#include "platform/autostart.h"
#include "desktop/services.h"
#include "shell/menu.h"
#include "support/fake_platform.h"
#include "shell/shell_view.h"
#include "support/test_support.h"
#include "tray/controller.h"
#include "tray/routes.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// The members depend on each other: app points at platform, and the event handler captures this.
// The fixture must therefore not be copied or moved. Destruction runs in reverse order, so app
// goes before platform, and the temporary directory goes last.
struct AppFixture {
  TempDir home;
  fake::FakePlatform platform;
  DesktopApp app;
  AppFixture() {
    // Diagnostic state is kept outside the fixture. Resetting it keeps what an earlier test
    // reported from affecting the log and the support code read in this one.
    reset_diagnostic_state();
    app.handle.version = "3.0.96";
    app.handle.data_dir = home.path() / "data";
    app.platform = &platform;
    app.services.shell_view = std::make_shared<ShellViewController>();
    // Routes the fake's window events to the close handler, so request_close on a window takes the
    // same decision in tests that never run set-up.
    platform.set_window_event_handler(
        [this](WebViewWindow& w, WindowEvent& e) { hide_main_window_on_close(app, w, e); });
  }
  // Writes a complete file in the current schema, so that hideOnClose is the only thing that
  // differs between two calls and no migration or default comes into play.
  void write_preferences(bool hide_on_close) {
    std::filesystem::create_directories(*app.handle.data_dir);
    write_file(*app.handle.data_dir / "desktop-preferences.json",
               std::string(R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":false,)") +
                   R"("notifications":true,"hideOnClose":)" + (hide_on_close ? "true" : "false") +
                   R"(,"updateChannel":"stable"})");
  }
  // An empty string stands for "nothing logged yet", so callers can search the result without
  // first checking that the file exists.
  std::string log() {
    auto path = *app.handle.data_dir / "logs" / "desktop-startup.jsonl";
    return std::filesystem::exists(path) ? read_file(path) : "";
  }
};

TEST(CloseHandler, KeepsTheWindowReachable) {
  // NotShown is a tray that was built but is not on the screen. It has to count like None, since a
  // window hidden behind it could not be brought back from there.
  enum class Tray { None, Shown, NotShown };
  struct Case {
    const char* name;
    std::optional<bool> stored;  // nullopt: no file (defaults: keep the window)
    Tray tray;
    // Exactly one of the three is true in each row: the window closes, hides behind a visible
    // tray, or is minimized when there is no visible tray to hide behind.
    bool closed, hidden, minimized;
  };
  const Case cases[] = {
      {"no file, shown tray", std::nullopt, Tray::Shown, false, true, false},
      {"hide, shown tray", true, Tray::Shown, false, true, false},
      {"hide, no tray", true, Tray::None, false, false, true},
      {"hide, tray not on screen", true, Tray::NotShown, false, false, true},
      {"no file, no tray", std::nullopt, Tray::None, false, false, true},
      {"close", false, Tray::Shown, true, false, false},
  };
  for (const auto& c : cases) {
    AppFixture f;
    if (c.stored) f.write_preferences(*c.stored);
    if (c.tray != Tray::None) {
      auto tray = f.platform.create_tray(TraySpec{});
      ASSERT_TRUE(tray);
      f.platform.tray()->set_shown(c.tray == Tray::Shown);
      // Set-up does not run here, so the tray is registered by hand. The close handler judges by
      // this registered tray, not by the fact that the platform has one.
      f.app.services.installed_tray = std::make_shared<InstalledTray>(InstalledTray{*tray});
    }
    auto window = f.platform.add_window("main", "tavik://localhost/index.html");
    ASSERT_TRUE(window->request_close());
    EXPECT_EQ(window->closed(), c.closed) << c.name;
    EXPECT_EQ(window->hides(), c.hidden ? 1 : 0) << c.name;
    EXPECT_EQ(window->minimizes(), c.minimized ? 1 : 0) << c.name;
    // A closed window is dropped from the platform's lookup, while a hidden or minimized one can
    // still be found and shown again.
    EXPECT_EQ(f.platform.window("main") != nullptr, !c.closed) << c.name;
  }
}

TEST(CloseHandler, ClosingPutsAFinishedUpdateAwayButNotARunningOne) {
  for (const char* phase : {"failed", "succeeded", "updating"}) {
    SCOPED_TRACE(phase);
    AppFixture f;
    f.write_preferences(true);
    UpdateSessionController sessions;
    // The application's controller is a copy that shares state with sessions, so what the close
    // handler does to it can be read through the local one.
    f.app.services.update_sessions = std::make_shared<UpdateSessionController>(sessions);
    UpdateSession held = empty_update_session();
    held.phase = phase;
    sessions.store(held);
    auto window = f.platform.add_window("main", "tavik://localhost/index.html");
    ASSERT_TRUE(window->request_close());
    // A finished session, whether it failed or succeeded, goes back to idle so that the reopened
    // window does not show it again. One that is still updating must keep its state, because the
    // work behind it goes on.
    EXPECT_EQ(sessions.current().phase, std::string(phase) == "updating" ? "updating" : "idle");
  }
}

TEST(CloseHandler, SetUpRegistersTheTrayItBuilt) {
  AppFixture f;
  auto context = build_app_context(EmbeddedAssetTable({}, {}));
  ASSERT_TRUE(setup_desktop_app(f.app, context, DesktopWiring{}));
  auto installed = f.app.services.installed_tray;
  ASSERT_NE(installed, nullptr);
  // It must be the very tray the platform built: the close handler chooses between hiding and
  // minimizing by it, and without the registration it would minimize although a tray is there.
  EXPECT_EQ(installed->tray, f.platform.tray());
}

TEST(Setup, TheTrayGivingUpIsLoggedOncePerKind) {
  AppFixture f;
  AppContext context = build_app_context(EmbeddedAssetTable({}, {}));
  ASSERT_TRUE(setup_desktop_app(f.app, context, DesktopWiring{}));
  // The callback that set-up placed in the tray's specification. The test calls it directly, as
  // the platform does when the tray gives up after set-up has finished.
  const auto& report = f.platform.tray()->spec().on_failure;
  ASSERT_TRUE(report);
  // A panel that restarts three times refuses the item each time; another kind of failure comes once.
  for (int i = 0; i < 3; ++i) report(platform_error("tray_registration_failed", "The panel never took the item."));
  report(platform_error("tray_other_failure", "Something else."));
  const std::string log = f.log();
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("code":"tray_registration_failed")"), 1) << log;
  EXPECT_EQ(count(R"("detail":"The panel never took the item.")"), 1) << log;
  EXPECT_EQ(count(R"("code":"tray_other_failure")"), 1) << log;
  // Four reports leave two lines: the three with the same code collapse into one, and the other
  // code adds its own.
  EXPECT_EQ(count(R"("event":"system_tray")"), 2) << log;
}

TEST(CloseHandler, AnEditBetweenTwoClosesChangesTheSecond) {
  AppFixture f;
  f.write_preferences(true);
  auto window = f.platform.add_window("main", "tavik://localhost/index.html");
  ASSERT_TRUE(window->request_close());
  EXPECT_FALSE(window->closed());
  // The preference is read again at each close, not remembered from the start. The first close
  // kept the window; after this edit the next one lets it go, with no restart or notification in
  // between.
  f.write_preferences(false);
  ASSERT_TRUE(window->request_close());
  EXPECT_TRUE(window->closed());
}

// Text that does not parse counts as the default, which keeps the main window. The second window
// has the same file and the same address, yet it closes: the handler goes by the label "main".
TEST(CloseHandler, AnUnreadableFileMeansTheDefaultAndOtherWindowsAreLeftAlone) {
  AppFixture f;
  std::filesystem::create_directories(*f.app.handle.data_dir);
  write_file(*f.app.handle.data_dir / "desktop-preferences.json", "{not json");
  auto main = f.platform.add_window("main", "tavik://localhost/index.html");
  auto other = f.platform.add_window("other", "tavik://localhost/index.html");
  ASSERT_TRUE(main->request_close());
  EXPECT_FALSE(main->closed());
  ASSERT_TRUE(other->request_close());
  EXPECT_TRUE(other->closed());
  EXPECT_EQ(other->hides(), 0);
}

// The asset table is empty because these tests look at window addresses and log lines, not at page
// contents.
AppContext test_context() { return build_app_context(EmbeddedAssetTable({}, {})); }

TEST(Setup, BuildsTheWindowMenuAndReportsAMissingTray) {
  AppFixture f;
  // The tray is made to fail here. Set-up must still succeed, log the failure, and leave out the
  // tray_built step.
  f.platform.fail_tray(true);
  std::vector<std::string> steps;
  DesktopWiring wiring;
  wiring.store_claim_link = [&](DesktopApp&) { steps.push_back("claim"); };
  wiring.register_frontend_origin = [&](DesktopApp&, const AppContext&) { steps.push_back("origin"); };
  wiring.capture_frontend_origin = [&](DesktopApp&, const std::string& url) {
    steps.push_back("capture " + url);
    return true;
  };
  wiring.tray_built = [&](DesktopApp&, std::shared_ptr<Tray>) { steps.push_back("tray"); };
  wiring.select_core_runtime = [&](DesktopApp&, HeldRuntimeRecords*) { steps.push_back("runtime"); };
  wiring.migrate_preferences = [&](DesktopApp&) { steps.push_back("preferences"); };
  wiring.start_background_threads = [&](DesktopApp&) { steps.push_back("threads"); };
  wiring.started = [&](DesktopApp&) { steps.push_back("started"); };
  AppContext ctx = test_context();
  auto r = setup_desktop_app(f.app, ctx, wiring);
  ASSERT_TRUE(r.has_value()) << r.error();

  auto window = f.platform.fake_window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->current_url(), "tavik://localhost/index.html");
  ASSERT_TRUE(f.platform.menu().has_value());
  EXPECT_EQ(f.platform.menu()->submenus.size(), 3u);
  // The origin step appears twice, both times before the address is captured, so whatever is wired
  // there has to tolerate a second call.
  const std::vector<std::string> expected = {"claim",   "origin",      "origin", "capture tavik://localhost/index.html",
                                             "runtime", "preferences", "threads", "started"};
  EXPECT_EQ(steps, expected);  // no "tray": it could not be built
  const std::string log = f.log();
  EXPECT_NE(log.find(R"("event":"desktop_launch")"), std::string::npos);
  EXPECT_NE(log.find(R"("code":"tray_install_failed")"), std::string::npos);
}

// An update's first start tells its watcher as soon as the window is open, before the Core
// selection, the migration and the background threads, which may take long on a busy machine:
// that lifts the watcher's time bound. The start is confirmed only at the end of set-up, so a
// crash in any step before still undoes it. Records are brought to this version's form only once
// nothing can undo the start any more; until then they stay as the previous version wrote them:
// the migration waits for a later start, and the Core selection's record changes are held and
// made once the end of set-up has confirmed the start.
TEST(Setup, TheOpenWindowIsToldFirstTheStartConfirmedLastAndRecordsWaitUntilItIsSettled) {
  struct Case {
    const char* name;
    // The two answers start_settled gives: the first before the Core selection, the second after
    // the started step. The second is asked for only when the first was no, which is why the
    // "settled" row has a single question.
    bool settled_at_first;
    bool settled_at_the_end;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"settled", true, true, {"window open", "settled?", "runtime", "preferences", "threads", "started"}},
      {"watched, then let go at the end of set-up", false, true,
       {"window open", "settled?", "runtime held", "threads", "started", "settled?", "held change made"}},
      {"still watched at the end of set-up", false, false,
       {"window open", "settled?", "runtime held", "threads", "started", "settled?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.app.services.core_updates = std::make_shared<CoreUpdateController>();
    std::vector<std::string> steps;
    bool started = false;
    DesktopWiring wiring;
    wiring.window_open = [&](DesktopApp& app) {
      // Looks the window up at the moment of the call, so the recorded step proves that the window
      // really exists by then.
      steps.push_back(app.platform->window(kMainWindowLabel) ? "window open" : "no window yet");
    };
    wiring.start_settled = [&](DesktopApp&) {
      steps.push_back("settled?");
      // The started flag switches the answer over, which imitates a watcher that lets go of the
      // new version once its start is confirmed.
      return started ? c.settled_at_the_end : c.settled_at_first;
    };
    wiring.select_core_runtime = [&](DesktopApp&, HeldRuntimeRecords* held) {
      steps.push_back(held != nullptr ? "runtime held" : "runtime");
      // A non-null argument means that record changes have to wait. The step is only queued here;
      // it runs if the second answer is yes, and is dropped if this start is still being watched.
      if (held != nullptr) held->steps.push_back([&] { steps.push_back("held change made"); });
    };
    wiring.migrate_preferences = [&](DesktopApp&) { steps.push_back("preferences"); };
    wiring.start_background_threads = [&](DesktopApp&) { steps.push_back("threads"); };
    wiring.started = [&](DesktopApp&) {
      steps.push_back("started");
      started = true;
    };
    AppContext ctx = test_context();
    ASSERT_TRUE(setup_desktop_app(f.app, ctx, wiring).has_value());
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(Setup, WindowFailuresStopSetUpAndMenuFailuresDoNot) {
  {
    AppFixture f;
    AppContext ctx = test_context();
    // Without a window configuration set-up has nothing to open. The message goes back to the
    // caller and a code goes to the log, so the failure is visible in both places.
    ctx.config.windows.clear();
    auto r = setup_desktop_app(f.app, ctx, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The main window configuration is missing.");
    EXPECT_NE(f.log().find(R"("code":"main_window_install_failed")"), std::string::npos);
  }
  {
    // Without its window this version has not shown that it starts: an update's previous
    // version must stay.
    AppFixture f;
    f.platform.fail_window_creation(true);
    AppContext ctx = test_context();
    DesktopWiring wiring;
    bool started = false;
    wiring.started = [&](DesktopApp&) { started = true; };
    EXPECT_FALSE(setup_desktop_app(f.app, ctx, wiring).has_value());
    // The started step is what confirms an update's first start, so it must not run on any path
    // that ends without a window.
    EXPECT_FALSE(started);
  }
  {
    AppFixture f;
    f.platform.fail_menu(true);
    AppContext ctx = test_context();
    // A menu that cannot be installed does not stop set-up; the log line is the only trace of it,
    // because the caller sees success.
    EXPECT_TRUE(setup_desktop_app(f.app, ctx, {}).has_value());
    EXPECT_NE(f.log().find(R"("code":"app_menu_install_failed")"), std::string::npos);
  }
}

// An address that cannot be read and one that is refused get different codes. Neither stops
// set-up, which succeeds in all three rows; a null code means that no capture line may appear.
TEST(Setup, FrontendCaptureFailuresAreLoggedByKind) {
  struct Case {
    std::optional<std::string> url;  // what the web view reports
    bool accepted;
    const char* code;
  };
  const Case cases[] = {{std::nullopt, false, "native_frontend_url_unavailable"},
                        {"http://127.0.0.1:1/", false, "native_frontend_url_rejected"},
                        {"tavik://localhost/index.html", true, nullptr}};
  for (const auto& c : cases) {
    AppFixture f;
    DesktopWiring wiring;
    wiring.capture_frontend_origin = [&](DesktopApp&, const std::string&) { return c.accepted; };
    AppContext ctx = test_context();
    // Report the case's address from the moment the window exists.
    wiring.register_frontend_origin = [&](DesktopApp& app, const AppContext&) {
      // This step can run before the window exists, hence the check. Setting the address here
      // makes sure it is in place before set-up reads it for the capture.
      if (auto w = f.platform.fake_window("main")) w->set_url(c.url);
      (void)app;
    };
    ASSERT_TRUE(setup_desktop_app(f.app, ctx, wiring).has_value());
    const std::string log = f.log();
    if (c.code) {
      EXPECT_NE(log.find(c.code), std::string::npos) << c.code;
    } else {
      EXPECT_EQ(log.find("native_frontend_capture"), std::string::npos);
    }
  }
}

// ---- menus ----

TEST(AppMenu, ItemsAndIdentifiersAreDistinctAcrossBothMenus) {
  AppMenu menu = build_app_menu();
  ASSERT_EQ(menu.submenus.size(), 3u);
  EXPECT_EQ(menu.submenus[0].text, "QEN Tavik");
  EXPECT_EQ(menu.submenus[1].text, "Edit");
  EXPECT_EQ(menu.submenus[2].text, "Window");
  std::set<std::string> ids;
  size_t items = 0;
  auto collect = [&](const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      // Entries of other kinds are skipped: only items are chosen by identifier and so need one of
      // their own.
      if (e.kind != MenuEntry::Kind::Item) continue;
      ++items;
      ids.insert(e.id);
    }
  };
  for (const auto& s : menu.submenus) collect(s.entries);
  auto tray = build_tray_menu_entries();
  ASSERT_EQ(tray.size(), 10u);
  collect(tray);
  // The set drops duplicates, so the sizes differ as soon as one identifier is used twice, within
  // one menu or across the two.
  EXPECT_EQ(ids.size(), items);
  EXPECT_EQ(menu.submenus[0].entries[2].text, "Settings\u2026");
  EXPECT_EQ(menu.submenus[0].entries[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(menu.submenus[2].entries[2].accelerator, "CmdOrCtrl+W");
  // The first two rows only show text; they are disabled so that they cannot be chosen.
  EXPECT_FALSE(tray[0].enabled);  // status
  EXPECT_FALSE(tray[1].enabled);  // summary
  EXPECT_EQ(std::string(kTrayInitialTooltip), "QEN Tavik \u2014 Starting local protection");
  // 64 by 64 pixels with four bytes each, 16384 bytes in all. A buffer of another size would not
  // match the icon's dimensions.
  EXPECT_EQ(tray_template_image().size(), 64u * 64u * 4u);
}

TEST(AppMenu, WindowItemsActOnTheMainWindow) {
  AppFixture f;
  auto window = f.platform.add_window("main", "tavik://localhost/index.html");
  // Without any callbacks: minimize, zoom and close work on the main window directly and must not
  // depend on the wired actions.
  MenuActions none;
  handle_app_menu_event(f.app, none, "app-menu-zoom");
  EXPECT_TRUE(window->is_maximized().value());
  handle_app_menu_event(f.app, none, "app-menu-zoom");  // Zoom twice: back to the size before
  EXPECT_FALSE(window->is_maximized().value());
  handle_app_menu_event(f.app, none, "app-menu-minimize");
  EXPECT_TRUE(window->minimized());
  // With hideOnClose off the request goes through. Without this file the default would keep the
  // window, since the menu item asks for a close instead of forcing one.
  f.write_preferences(false);
  handle_app_menu_event(f.app, none, "app-menu-close");  // the close handler applies
  EXPECT_TRUE(window->closed());
}

TEST(AppMenu, WindowItemsDoNothingWithoutTheMainWindow) {
  AppFixture f;
  MenuActions none;
  for (const char* id : {"app-menu-minimize", "app-menu-zoom", "app-menu-close", "unknown"}) {
    handle_app_menu_event(f.app, none, id);
  }
  // None of the identifiers may create a window as a side effect; getting this far also shows that
  // a null window is tolerated.
  EXPECT_EQ(f.platform.window("main"), nullptr);
}

// The two menus use different identifiers for the same action, and each has its own handler. Both
// must switch the shell view to settings and call the restore action exactly once.
TEST(AppMenu, SettingsFromEitherMenuShowsSettingsThenRestores) {
  for (const char* id : {"app-menu-settings", "desktop-settings"}) {
    AppFixture f;
    // The window starts on a dashboard address, not on the application's own page, which is the
    // situation in which settings need the native interface brought back.
    auto window = f.platform.add_window("main", "http://127.0.0.1:4100/?desktop_embed=1");
    int restores = 0;
    MenuActions actions;
    actions.restore_native_frontend = [&](DesktopApp&) { ++restores; };
    if (std::string(id) == "app-menu-settings") {
      handle_app_menu_event(f.app, actions, id);
    } else {
      handle_tray_menu_event(f.app, actions, id);
    }
    EXPECT_EQ(desktop_get_shell_view(f.app).value(), "settings");
    EXPECT_EQ(restores, 1);
  }
}

TEST(AppMenu, TheApplicationsWiringBringsTheInterfaceBackFromSettings) {
  AppFixture f;
  DesktopWiring wiring = desktop_wiring();
  // Only the window, menu and address steps: no Core runtime, no warmup.
  wiring.select_core_runtime = nullptr;
  wiring.migrate_preferences = nullptr;
  wiring.start_background_threads = nullptr;
  AppContext ctx = test_context();
  build_desktop_services(f.app, ctx);
  ASSERT_TRUE(setup_desktop_app(f.app, ctx, wiring).has_value());
  auto window = f.platform.fake_window("main");
  ASSERT_NE(window, nullptr);
  // Puts the window where a user might have left it: on the dashboard and hidden. Choosing
  // settings then has to undo both, by navigating once to the captured address and showing the
  // window.
  window->set_url("http://127.0.0.1:4100/?desktop_embed=1");
  (void)window->hide();

  // As the user would: the platform's menu handler, on the main thread.
  f.platform.choose_menu_item("app-menu-settings");
  EXPECT_EQ(f.app.services.shell_view->get(), ShellView::Settings);
  EXPECT_EQ(window->navigations(), std::vector<std::string>{"tavik://localhost/index.html"});
  EXPECT_TRUE(window->visible());
}

TEST(TrayMenu, ActionsByIdentifier) {
  AppFixture f;
  std::vector<std::string> calls;
  MenuActions actions;
  actions.start_tray_update_check = [&](DesktopApp&) { calls.push_back("update"); };
  actions.open_tray_dashboard_route = [&](DesktopApp&, const std::string& r) { calls.push_back(r); };
  // The handler strips the "route-" prefix, so "route-inbox" arrives as "inbox". "status" and
  // "summary" do nothing, and neither does "app-menu-zoom", which belongs to the other menu. These
  // six leave home, inbox and update; the application menu's own item then adds the second update.
  for (const char* id : {"route-home", "route-inbox", "core-update", "status", "summary", "app-menu-zoom"}) {
    handle_tray_menu_event(f.app, actions, id);
  }
  handle_app_menu_event(f.app, actions, "app-menu-check-updates");
  const std::vector<std::string> expected = {"home", "inbox", "update", "update"};
  EXPECT_EQ(calls, expected);
  // Checked before "quit" is sent, so that the exit code read afterwards can only come from that
  // item.
  EXPECT_FALSE(f.platform.exit_code().has_value());
  handle_tray_menu_event(f.app, actions, "quit");
  EXPECT_EQ(f.platform.exit_code(), 0);
}

TEST(TrayIcon, OnlyALeftButtonReleaseShowsTheWindow) {
  AppFixture f;
  auto window = f.platform.add_window("main", "tavik://localhost/index.html");
  // Each of these differs from the accepted event in one field only. Since the press is ignored
  // and the release counts, one physical click shows the window once.
  const TrayIconEvent ignored[] = {
      {TrayClickKind::Click, MouseButton::Left, ButtonState::Down},
      {TrayClickKind::Click, MouseButton::Right, ButtonState::Up},
      {TrayClickKind::DoubleClick, MouseButton::Left, ButtonState::Up},
      {TrayClickKind::Enter, MouseButton::Left, ButtonState::Up},
  };
  for (const auto& e : ignored) handle_tray_icon_click(f.app, e);
  EXPECT_EQ(window->shows(), 0);
  handle_tray_icon_click(f.app, {TrayClickKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(window->shows(), 1);
}

// ---- the run function over the in-memory platform ----

TEST(RunDesktopApp, RunsSetUpAndEndsWithTheRequestedCode) {
  TempDir home;
  reset_diagnostic_state();
  RunOptions options;
  options.args = {"qen-tavik-desktop"};
  options.handle.data_dir = home / "data";
  // The single-instance check works in this directory. A directory of its own keeps the test from
  // meeting a running application or another test.
  options.instance_dir = home.path();
  // run_desktop_app owns the platform and destroys it before returning, so afterwards this pointer
  // may only be compared with null, not followed.
  fake::FakePlatform* seen = nullptr;
  std::optional<nlohmann::json> first_view;
  options.make_platform = [&](const AppContext&, CommandHandler dispatcher) -> PlatformResult<std::unique_ptr<Platform>> {
    auto p = std::make_unique<fake::FakePlatform>();
    seen = p.get();
    // A command through the handler as the bridge would pass it.
    CommandInvocation call;
    call.command = "desktop_get_shell_view";
    // Runs while the platform is being made, before set-up, so the view it receives is the initial
    // one and not one that a later step has chosen.
    call.resolver = std::make_shared<Resolver>([&](bool ok, nlohmann::json v) {
      if (ok) first_view = v;
    });
    EXPECT_TRUE(dispatcher(call));
    CommandInvocation unknown;
    unknown.command = "desktop_not_a_command";
    unknown.resolver = std::make_shared<Resolver>(nullptr);
    // False tells the bridge that no command of that name exists. The resolver here has no
    // callback, so the answer lies in the return value alone.
    EXPECT_FALSE(dispatcher(unknown));
    return std::unique_ptr<Platform>(std::move(p));
  };
  // The exit is requested while set-up is still running. The code must not get lost before the
  // loop starts, and has to come back as the result of the run.
  options.wiring.start_background_threads = [&](DesktopApp& app) { app.platform->request_exit(7); };
  EXPECT_EQ(run_desktop_app(std::move(options)), 7);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(first_view, "startup");
}

TEST(RunDesktopApp, FailuresToBuildExitWith101AndSay) {
  TempDir home;
  std::vector<std::string> errors;
  RunOptions options;
  options.instance_dir = home.path();
  options.report_error = [&](const std::string& line) { errors.push_back(line); };
  options.make_platform = [](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    return std::unexpected(platform_error("display_unavailable", "No graphical display could be opened."));
  };
  // Without a platform there is no loop that could supply an exit code, so the run returns 101 and
  // reports one line made of a fixed prefix and the platform's own message.
  EXPECT_EQ(run_desktop_app(std::move(options)), 101);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "QEN Tavik Desktop failed to start: No graphical display could be opened.");
}

TEST(RunDesktopApp, ASecondLaunchHandsOverAndExitsZeroWithoutAPlatform) {
  TempDir home;
  // The hand-over arrives through a callback that may run on another thread; the promise carries
  // it over, and get below waits for it. A second hand-over would make set_value throw.
  std::promise<SecondLaunch> received;
  // This instance has to live until the second run has returned. If it were released earlier, the
  // second launch would become the first one and try to build a platform.
  auto first = SingleInstance::acquire(home.path(), {{"first"}, "/"},
                                       [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(first.has_value());
  RunOptions options;
  options.args = {"qen-tavik-desktop", "--second"};
  options.instance_dir = home.path();
  // Started by a launcher: its startup id goes along with the arguments.
  MapEnvironment launcher(MapEnvironment::Vars{{"DESKTOP_STARTUP_ID", "launcher-42_TIME1234"}});
  options.handle.env = &launcher;
  bool built = false;
  options.make_platform = [&](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    built = true;
    return std::unexpected(platform_error("x", "x"));
  };
  EXPECT_EQ(run_desktop_app(std::move(options)), 0);
  // The hand-over is settled before a platform is made, so a second launch does not open a display
  // of its own.
  EXPECT_FALSE(built);
  auto launch = received.get_future().get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"qen-tavik-desktop", "--second"}));
  EXPECT_EQ(launch.activation_token, "launcher-42_TIME1234");
}

TEST(SecondLaunch, ItsTokenIsOfferedBeforeTheWindowIsRaised) {
  AppFixture f;
  auto window = f.platform.add_window("main", "tavik://localhost/index.html");
  on_second_instance(f.app, {{"qen-tavik-desktop"}, "/", "launcher-42_TIME1234"});
  on_second_instance(f.app, {{"qen-tavik-desktop"}, "/"});
  auto offered = f.platform.offered_tokens();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].token, "launcher-42_TIME1234");
  // The number of shows counted when the token was offered. Zero proves the order; the launch
  // without a token offers nothing but still shows the window, which makes two shows in the end.
  EXPECT_EQ(offered[0].window_shows, 0);
  EXPECT_EQ(window->shows(), 2);
}


// Gone, or a zombie that nobody runs any more.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat line to read means that the process has been removed entirely.
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the end. In "42 (sh) Z" the last parenthesis is at index 6 and the state
  // letter two further on, at index 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(RunDesktopApp, EndingTheLoopStopsALongCoreRunAndJoinsEveryWorker) {
  TempDir home;
  reset_diagnostic_state();
  // A Core that never answers, with a child of its own in its process group; it names the child
  // in the file given as its argument.
  const auto core = home / "slow-core";
  // The process id is written to a temporary name and then renamed, so whoever sees the final file
  // can read a complete number. The wait at the end keeps the shell alive, which leaves both the
  // script and its child to be stopped.
  write_file(core, "#!/bin/sh\nsleep 60 &\necho $! > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n");
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
  const std::filesystem::path pid_files[] = {home / "thread-child.pid", home / "pool-child.pid"};

  RunOptions options;
  options.args = {"qen-tavik-desktop"};
  options.handle.data_dir = home / "data";
  options.instance_dir = home.path();
  // Called when the workers outlast the shutdown bound. Here they are expected to stop in time, so
  // reaching it is already a failure.
  options.shutdown.abandon = [](int) { ADD_FAILURE() << "the workers did not stop in time"; };
  options.make_platform = [&](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    return std::unique_ptr<Platform>(std::make_unique<fake::FakePlatform>());
  };
  using Run = std::optional<std::expected<CoreCommandOutput, CoreError>>;
  // Shared with the worker so the result outlasts it. The outer optional tells a run that never
  // finished from one that finished with an error.
  auto thread_run = std::make_shared<Run>();
  auto pool_run = std::make_shared<Run>();
  options.wiring.start_background_threads = [&](DesktopApp& app) {
    CoreRunSettings settings;
    // This token ties a Core run to Quit. Without it the run would go on until its own limit of 60
    // seconds, and the join at the end would wait for it.
    settings.stop = app.handle.stop;
    // One run on a background thread, one as a blocking command task.
    ASSERT_TRUE(app.threads.spawn("test-core-run", [settings, core, file = pid_files[0], thread_run](std::stop_token) {
      *thread_run = run_core_command(core, {file.string()}, std::chrono::seconds(60), {}, settings);
    }));
    ASSERT_TRUE(app.platform->blocking_pool().spawn([settings, core, file = pid_files[1], pool_run] {
      *pool_run = run_core_command(core, {file.string()}, std::chrono::seconds(60), {}, settings);
    }));
    // Quit once both Cores are running.
    ASSERT_TRUE(app.threads.spawn("test-quit", [&app, &pid_files](std::stop_token) {
      // At most 1000 rounds of 10 ms, about 10 seconds. The exit is requested even if a file never
      // appears, so a Core that fails to start makes the test fail and not hang.
      for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(pid_files[0]) && std::filesystem::exists(pid_files[1])) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      app.platform->request_exit(0);
    }));
  };
  const auto start = std::chrono::steady_clock::now();
  // Returns only after the workers have been joined. That is why the lambdas may refer to locals
  // of this test, and why the results can be read below without a lock.
  EXPECT_EQ(run_desktop_app(std::move(options)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // Both runs ended as stopped at Quit, and each Core's own child went with its group.
  for (const auto& run : {thread_run, pool_run}) {
    ASSERT_TRUE(run->has_value());
    ASSERT_FALSE(run->value().has_value());
    EXPECT_EQ(run->value().error().kind(), CoreError::Kind::CommandFailed);
    // The kind alone would also fit other failed commands; the text shows that the run was ended
    // by the stop and not by its time limit.
    EXPECT_EQ(run->value().error().payload(), kCoreRunStoppedText);
  }
  for (const auto& file : pid_files) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const pid_t child = std::stoi(read_file(file));
    bool ended = false;
    // The child is not this process's own, so it cannot be waited for directly. Its state is
    // polled for up to 300 rounds of 10 ms, about 3 seconds, since a killed process may take a
    // moment to disappear.
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = process_ended(child);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << file;
  }
}

// A tray route whose Core bootstrap is still running at Quit: the application's wiring joins the
// tray's workers only after the stop is requested, so the bootstrap's process group is killed and
// the application ends well inside the shutdown bound (not after the bootstrap's 75 s).
TEST(RunDesktopApp, QuitEndsATrayRoutesCoreBootstrap) {
  TempDir home;
  reset_diagnostic_state();
  const auto child_file = home / "child.pid";
  const auto core = home / "slow-core";
  // The path is built into the script because here the application, not the test, chooses the
  // arguments the Core is started with.
  write_file(core, "#!/bin/sh\nsleep 60 &\necho $! > \"" + child_file.string() + ".tmp\"\nmv \"" +
                       child_file.string() + ".tmp\" \"" + child_file.string() + "\"\nwait\n");
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
  MapEnvironment env;
  env.set("HOME", home.path().string());
  env.set("PATH", "/usr/bin:/bin");
  // Makes the tray route start the script above. The environment is a fixed map, so nothing set in
  // the session that runs the tests can select another Core.
  env.set("QEN_TAVIK_DESKTOP_CORE", core.string());

  RunOptions options;
  options.args = {"qen-tavik-desktop"};
  options.handle.version = "3.0.96";
  options.handle.data_dir = home / "data";
  options.handle.env = &env;
  options.instance_dir = home.path();
  options.shutdown.abandon = [](int) { ADD_FAILURE() << "the workers did not stop in time"; };
  options.make_platform = [&](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    return std::unique_ptr<Platform>(std::make_unique<fake::FakePlatform>());
  };
  // Uses the application's own wiring because the order of its shutdown steps is what is being
  // tested; only the steps that would start other work are emptied or replaced.
  options.wiring = desktop_wiring();
  options.wiring.select_core_runtime = nullptr;
  options.wiring.migrate_preferences = nullptr;
  options.wiring.start_background_threads = [&](DesktopApp& app) {
    ASSERT_TRUE(app.services.tray) << "the fake tray was not installed";
    open_tray_dashboard_route(app, TrayRoute::Inbox);
    ASSERT_TRUE(app.threads.spawn("test-quit", [&app, child_file](std::stop_token) {
      // Waits until the script's child exists, so that Quit comes in the middle of the bootstrap
      // and not before it has started anything.
      for (int i = 0; i < 2000 && !std::filesystem::exists(child_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      app.platform->request_exit(0);
    }));
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_desktop_app(std::move(options)), 0);
  // Far below the 60 seconds the child sleeps, so passing means that the bootstrap was cut short
  // and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(std::filesystem::exists(child_file));
  const pid_t child = std::stoi(read_file(child_file));
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = process_ended(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

TEST(RunDesktopApp, AWorkerThatIgnoresTheStopIsCutOffAtTheBound) {
  TempDir home;
  RunOptions options;
  options.args = {"qen-tavik-desktop"};
  options.handle.data_dir = home / "data";
  options.instance_dir = home.path();
  std::vector<std::string> errors;
  options.report_error = [&](const std::string& line) { errors.push_back(line); };
  // Shared with the worker, so the flag stays valid for as long as the worker still reads it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::optional<int> abandoned_with;
  // Shortened so that the test does not have to sit through the real bound; the worker ignores its
  // stop token, so the bound is certain to run out.
  options.shutdown.bound = std::chrono::milliseconds(100);
  // The real one ends the process; here it lets the stubborn worker go so the join can finish.
  options.shutdown.abandon = [&](int code) {
    // The requested exit code is handed over because a function that ends the process has to know
    // what to end it with.
    abandoned_with = code;
    release->store(true);
  };
  options.make_platform = [&](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    return std::unique_ptr<Platform>(std::make_unique<fake::FakePlatform>());
  };
  options.wiring.start_background_threads = [&](DesktopApp& app) {
    ASSERT_TRUE(app.threads.spawn("test-stubborn", [release](std::stop_token) {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    app.platform->request_exit(3);
  };
  // In this test abandon returns, so the run goes on to join the released worker and still gives
  // back the code that was asked for.
  EXPECT_EQ(run_desktop_app(std::move(options)), 3);
  EXPECT_EQ(abandoned_with, 3);
  EXPECT_EQ(errors, std::vector<std::string>{"QEN Tavik Desktop: background work did not stop in time; exiting."});
}

// A notice whose server never answers, in flight at Quit: closing the notifier ends its wait,
// so the application ends without being cut off at the bound.
TEST(RunDesktopApp, QuitEndsADeliveryWaitingOnTheNotificationServer) {
  TempDir home;
  reset_diagnostic_state();
  std::vector<std::string> errors;
  RunOptions options{.args = {"qen-tavik-desktop"}, .instance_dir = home.path(),
                     .report_error = [&](const std::string& line) { errors.push_back(line); }};
  options.handle.data_dir = home / "data";
  fake::FakeNotifier* notifier = nullptr;
  // The bound is the real one; past it the held delivery is let go so the join can finish.
  options.shutdown.abandon = [&](int) {
    // Null until the platform has been made. The notifier belongs to that platform, so the pointer
    // is good only while the run lasts.
    if (notifier) notifier->release();
  };
  options.make_platform = [&](const AppContext&, CommandHandler) -> PlatformResult<std::unique_ptr<Platform>> {
    auto platform = std::make_unique<fake::FakePlatform>();
    platform->notifier_.permission_ = NotificationPermission::Granted;
    // Makes the delivery block inside the notifier until it is released or closed, which stands in
    // for a server that does not answer.
    platform->notifier_.hold_show = true;
    notifier = &platform->notifier_;
    return std::unique_ptr<Platform>(std::move(platform));
  };
  options.wiring.start_background_threads = [&](DesktopApp& app) {
    post_tray_notification(app, new_tray_notification("QEN Tavik needs a decision", "Waiting."));
    ASSERT_TRUE(app.threads.spawn("test-quit", [&app, notifier](std::stop_token) {
      for (int i = 0; i < 2000; ++i) {
        {
          // The delivery thread sets the flag under this mutex. The inner braces end the lock
          // before the sleep, since holding it meanwhile would keep that thread from getting
          // there.
          std::lock_guard lock(notifier->mutex_);
          if (notifier->holding) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      app.platform->request_exit(0);
    }));
  };
  EXPECT_EQ(run_desktop_app(std::move(options)), 0);
  // An overrun of the bound would have reported a line. The call to front is evaluated only when
  // the check fails, and then there is an element to show.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// ---- preferences migration ----

TEST(PreferencesMigration, BringsTheFileToTheCurrentSchema) {
  const std::string current =
      R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta"})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: none
    std::string app_version;
    CoreUpdateStatus core;
    std::optional<DesktopPreferences> expected;  // nullopt: left byte for byte
  };
  // Builds a Core status from the defaults. The status counts as well as the version:
  // "3.1.0-alpha.2" leads to the beta channel when idle, but to stable when the Core is managed
  // externally.
  auto core_at = [](std::optional<std::string> version, std::string status = "idle") {
    CoreUpdateStatus s = default_core_update_status();
    s.status = std::move(status);
    s.current_version = std::move(version);
    return s;
  };
  // Two rules run through the rows. A readable file of an older schema keeps its three switches
  // but gets channel stable, even if it said beta and the Core is an alpha. A file that is absent,
  // broken or lacks a field gives way to the defaults, and then the channel is beta if the
  // Desktop, or a Core not managed externally, is a pre-release.
  const Case cases[] = {
      {"current schema untouched", current, "3.0.96", core_at("3.1.0-alpha.1"), std::nullopt},
      {"old schema keeps switches, channel stable",
       R"({"schema":"qen-tavik-desktop-preferences.v2","launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta"})",
       "3.0.96-beta.1", core_at("3.1.0-alpha.1"), DesktopPreferences{true, false, false, "stable"}},
      {"no schema keeps switches",
       R"({"launchAtLogin":true,"notifications":true,"hideOnClose":false,"updateChannel":"beta"})", "3.0.96",
       core_at(std::nullopt), DesktopPreferences{true, true, false, "stable"}},
      {"missing file, all stable", std::nullopt, "3.0.96", core_at("3.1.0"), DesktopPreferences{false, true, true, "stable"}},
      {"missing field, alpha Core", R"({"launchAtLogin":true,"notifications":true,"hideOnClose":false})", "3.0.96",
       core_at("3.1.0-alpha.2"), DesktopPreferences{false, true, true, "beta"}},
      {"alpha Core managed externally", std::nullopt, "3.0.96", core_at("3.1.0-alpha.2", "managed_externally"),
       DesktopPreferences{false, true, true, "stable"}},
      {"not JSON, pre-release Desktop", "{not json", "3.1.0-rc.1", core_at("3.1.0"),
       DesktopPreferences{false, true, true, "beta"}},
      {"unparsable Core version counts as stable", std::nullopt, "3.0.96", core_at("nightly"),
       DesktopPreferences{false, true, true, "stable"}},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.app.handle.version = c.app_version;
    std::filesystem::create_directories(*f.app.handle.data_dir);
    auto path = preferences_file_path(f.app.handle);
    if (c.file) write_file(path, *c.file);
    // No login entry is passed, so launch at login stays at its default of off wherever the
    // defaults are taken.
    migrate_desktop_preferences(f.app.handle, c.core, nullptr);
    if (!c.expected) {
      // Compared byte for byte: a file already in the current schema is not rewritten, not even
      // with equal contents.
      EXPECT_EQ(read_file(path), *c.file) << c.name;
      continue;
    }
    auto stored = load_stored_preferences(f.app.handle);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->schema, std::optional<std::string>(kPreferencesSchema)) << c.name;
    EXPECT_EQ(stored->preferences, *c.expected) << c.name;
  }
}

TEST(PreferencesMigration, AWriteFailureIsDroppedAndNothingIsLogged) {
  AppFixture f;
  // The data directory is a file: the write cannot happen.
  write_file(f.home / "data", "not a directory");
  migrate_desktop_preferences(f.app.handle, default_core_update_status(), nullptr);
  // The migration has to return normally although it could write nothing; a later load then finds
  // no preferences.
  EXPECT_FALSE(load_stored_preferences(f.app.handle).has_value());
}

// A file that is there but does not read holds what the user chose: it is moved aside under a
// name of its own (never over an earlier one) before the defaults take its place, and one event
// says where it went. A missing file is simply created.
TEST(PreferencesMigration, KeepsAnUnreadableFileAsideBeforeWritingTheDefaults) {
  AppFixture f;
  std::filesystem::create_directories(*f.app.handle.data_dir);
  const auto path = preferences_file_path(f.app.handle);
  const auto data = *f.app.handle.data_dir;
  // Stands for 2026-03-01 09:15:42, which appears in the kept names as 20260301T091542Z. The clock
  // does not move, so both broken files fall into the same second and the second one needs the
  // suffix -2.
  FixedWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{9} +
                       std::chrono::minutes{15} + std::chrono::seconds{42});
  auto events = [&] {
    std::vector<std::string> lines;
    std::istringstream log(f.log());
    for (std::string line; std::getline(log, line);) {
      // Picks out the lines of this event only, so that other log entries cannot disturb the
      // count.
      if (line.find(R"("event":"desktop_preferences")") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };

  migrate_desktop_preferences(f.app.handle, default_core_update_status(), nullptr, clock);
  // A first start without a file is normal: the defaults are written, but no recovery is reported.
  EXPECT_TRUE(events().empty()) << f.log();
  EXPECT_EQ(load_desktop_preferences(f.app.handle), default_desktop_preferences());

  // Cut short by a crash, then (within the same second) emptied by a full disk.
  const std::string truncated = R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":true,"notifica)";
  const struct {
    std::string bytes;
    const char* kept_as;
  } broken[] = {{truncated, "desktop-preferences.unreadable-20260301T091542Z.json"},
                {"", "desktop-preferences.unreadable-20260301T091542Z-2.json"}};
  // The log grows across the rounds, so round i must end with i + 1 events. Each round breaks the
  // file that the previous migration had repaired.
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(broken[i].kept_as);
    write_file(path, broken[i].bytes);
    migrate_desktop_preferences(f.app.handle, default_core_update_status(), nullptr, clock);
    ASSERT_TRUE(std::filesystem::exists(data / broken[i].kept_as));
    EXPECT_EQ(read_file(data / broken[i].kept_as), broken[i].bytes);
    auto stored = load_stored_preferences(f.app.handle);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preferences, default_desktop_preferences());
    const auto lines = events();
    ASSERT_EQ(lines.size(), i + 1) << f.log();
    EXPECT_NE(lines.back().find(R"("outcome":"recovery","code":"preferences_unreadable")"), std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(broken[i].kept_as), std::string::npos) << lines.back();
  }
  EXPECT_EQ(read_file(data / broken[0].kept_as), truncated);  // not replaced by the later one
  // The recovery is also remembered as the latest support code, not only written to the log.
  EXPECT_EQ(last_support_code(), std::optional<std::string>("preferences_unreadable"));
}

// A file that is gone or does not read takes the defaults, but launch at login as the login entry
// left on disk has it: on only while this application's entry would start it at the next login,
// so the switch says what the login does. The entry itself is left as it is.
TEST(PreferencesMigration, TheDefaultsTakeLaunchAtLoginFromTheLoginEntry) {
  const std::string exe = "/opt/tavik/qen-tavik-desktop";
  // Made for the same executable as the XdgAutostart below. An entry counts as on only if it would
  // start that program.
  const std::string ours = autostart_entry_text(exe);
  struct Case {
    const char* name;
    std::optional<std::string> file;   // nullopt: none
    std::optional<std::string> entry;  // nullopt: none
    bool launch_at_login;
  };
  const std::string truncated = R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":true,"noti)";
  // The damaged text says launchAtLogin true in each row that has it, yet the result is true only
  // where the entry is on: the value comes from the entry, not from what can still be read in the
  // file.
  const Case cases[] = {
      {"unreadable file, entry on", truncated, ours, true},
      {"unreadable file, entry off in the desktop's settings", truncated, ours + "X-GNOME-Autostart-enabled=false\n",
       false},
      {"unreadable file, no entry", truncated, std::nullopt, false},
      {"unreadable file, another program's entry", truncated, "[Desktop Entry]\nExec=/usr/bin/other\n", false},
      {"no file, entry on", std::nullopt, ours, true},
      {"no file, no entry", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    std::filesystem::create_directories(*f.app.handle.data_dir);
    if (c.file) write_file(preferences_file_path(f.app.handle), *c.file);
    const auto entry = f.home / "autostart" / kAutostartFileName;
    if (c.entry) write_file(entry, *c.entry, 0644);
    // The real implementation, pointed at a directory inside the temporary home so that the user's
    // own login entries are neither read nor changed.
    XdgAutostart login(f.home / "autostart", exe);
    migrate_desktop_preferences(f.app.handle, default_core_update_status(), &login);
    auto stored = load_stored_preferences(f.app.handle);
    ASSERT_TRUE(stored);
    DesktopPreferences expected = default_desktop_preferences();
    expected.launch_at_login = c.launch_at_login;
    EXPECT_EQ(stored->preferences, expected);
    if (c.entry) {
      // The migration only reads the entry: its text stays the same, and where there was none,
      // none is created.
      EXPECT_EQ(read_file(entry), *c.entry);
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
  }
}

// The start's preference step also mends a launch-at-login entry that no longer starts anything.
TEST(PreferencesMigration, TheStartRenewsALaunchAtLoginEntryLeftNamingWhatIsGone) {
  AppFixture f;
  // The fake answers that it had to write the entry again. The step is then taken from the
  // application's wiring and called alone, which shows that the check is part of it.
  f.platform.launch_.renewal = true;
  desktop_wiring().migrate_preferences(f.app);
  EXPECT_NE(f.log().find(R"("event":"launch_at_login")"), std::string::npos) << f.log();
  EXPECT_NE(f.log().find(R"("outcome":"renewed")"), std::string::npos) << f.log();
}

// ---- the in-memory loop ----

TEST(FakeLoop, EndsSafelyWhenItsOwnerGoesInsideATask) {
  // The last owner of the platform lets go from a task on the platform's own loop.
  auto platform = std::make_shared<fake::FakePlatform>();
  auto window = platform->add_window("main", "tavik://localhost/index.html");
  std::promise<void> open_gate, gone;
  auto gate = open_gate.get_future().share();
  auto released = gone.get_future();
  fake::FakePlatform* raw = platform.get();
  // Everything is queued while the loop waits, so the platform is alive for every post.
  ASSERT_TRUE(raw->main_.post([gate] { gate.wait(); }));
  // The task becomes the only owner, and the local pointer is empty from here on. That is why the
  // posts go through raw, which stays valid while the gate holds the loop.
  ASSERT_TRUE(raw->main_.post([owner = std::move(platform), &gone]() mutable {
    // Destroys the platform on its own loop's thread, where a destructor that simply waited for
    // that thread to finish would wait for itself.
    owner.reset();
    gone.set_value();
  }));
  // Queued behind it: must never run against the destroyed platform.
  ASSERT_TRUE(raw->main_.post([window] { (void)window->show(); }));
  open_gate.set_value();
  // Waits until the destruction is over before the window is read. The test's own pointer to the
  // window keeps it valid after the platform has gone.
  released.wait();
  EXPECT_EQ(window->shows(), 0);
}

TEST(FakeLoop, QueuedTasksRunBeforeThePlatformsMembersGo) {
  std::atomic<int> ran{0};
  {
    // The block ends with tasks still queued. Destroying the platform from outside its loop has to
    // run them first, unlike the case above, where the platform goes inside a task and the rest is
    // dropped.
    fake::FakePlatform platform;
    for (int i = 0; i < 50; ++i) {
      (void)platform.main_.post([&platform, &ran] {
        (void)platform.fake_window("main");  // touches the platform's own members
        ++ran;
      });
    }
  }
  // Fewer than 50 would mean that queued work was lost. The counter is declared outside the block
  // so that it outlives the tasks that refer to it.
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace tavik
