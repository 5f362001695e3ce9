/*
 * Drives the shell view commands and the main window helpers against a fake platform. A view
 * change is checked from two sides: the name the get command returns, and the events the fake
 * window received. Emission is queued for the main thread, so the queue has to be drained before
 * events are read; the fixture's events() does both in that order. Two tests build the app by hand
 * because they need it without a view controller or without a window labelled main.
 */
#include <gtest/gtest.h>

#include "core_update/update_session.h"
#include "support/fake_platform.h"
#include "shell/shell_view.h"

namespace tavik {
namespace {

// The app keeps a raw pointer to platform. Members are destroyed in reverse order, so platform,
// declared first, outlives the app.
struct ShellFixture {
  fake::FakePlatform platform;
  DesktopApp app;
  std::shared_ptr<fake::FakeWindow> window;
  ShellFixture() {
    app.platform = &platform;
    app.services.shell_view = std::make_shared<ShellViewController>();
    window = platform.add_window("main", "tavik://localhost/index.html");
  }
  std::vector<fake::EmittedEvent> events() {
    platform.main_.drain();
    return window->events();
  }
};

TEST(ShellViewNames, WireNamesMatchExactly) {
  struct Case {
    std::string text;
    std::optional<ShellView> view;
  };
  // Matching is exact: a capital letter, a space on either side or an empty text gives no view.
  // Relaxing the parser by trimming or folding case would break these rows.
  const Case cases[] = {
      {"startup", ShellView::Startup}, {"settings", ShellView::Settings}, {"diagnostics", ShellView::Diagnostics},
      {"Settings", std::nullopt},      {"settings ", std::nullopt},       {"", std::nullopt},
      {" startup", std::nullopt},      {"SETTINGS", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shell_view(c.text), c.view) << "'" << c.text << "'";
    // The way back from view to name is checked only for rows that have a view, which proves the
    // two functions agree on all three names.
    if (c.view) {
      EXPECT_EQ(shell_view_name(*c.view), c.text);
    }
  }
}

TEST(ShellViewCommands, StartsAtStartupAndSetsWithEvent) {
  ShellFixture f;
  EXPECT_EQ(desktop_get_shell_view(f.app).value(), "startup");

  auto set = desktop_set_shell_view(f.app, {{"view", "diagnostics"}});
  ASSERT_TRUE(set.has_value());
  // A successful set answers with JSON null, not with the new view; callers learn the view from
  // the event or from the get command.
  EXPECT_TRUE(set->is_null());
  EXPECT_EQ(desktop_get_shell_view(f.app).value(), "diagnostics");
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "desktop-shell-view");
  EXPECT_EQ(events[0].payload, "diagnostics");
}

// Repeats are not filtered out: setting the view that is already shown still emits, so skipping
// unchanged values would fail here.
TEST(ShellViewCommands, SameViewTwiceSendsTwoEvents) {
  ShellFixture f;
  ASSERT_TRUE(desktop_set_shell_view(f.app, {{"view", "settings"}}));
  ASSERT_TRUE(desktop_set_shell_view(f.app, {{"view", "settings"}}));
  EXPECT_EQ(f.events().size(), 2u);
}

TEST(ShellViewCommands, RefusedNamesChangeNothingAndSendNothing) {
  ShellFixture f;
  for (const char* name : {"Settings", "settings ", ""}) {
    auto r = desktop_set_shell_view(f.app, {{"view", name}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "That screen is not available.");
  }
  // Missing or non-text arguments are refused before the name is looked at.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"view", 1}}, nlohmann::json(nullptr)}) {
    auto r = desktop_set_shell_view(f.app, args);
    ASSERT_FALSE(r.has_value());
    // Only the difference from the unknown-screen text is pinned. An empty object, a number and a
    // null argument must fail for another reason, whose wording is left free.
    EXPECT_NE(r.error(), "That screen is not available.");
  }
  // After six refusals the view is still the initial one, so a refusal happens before anything is
  // stored or emitted.
  EXPECT_EQ(desktop_get_shell_view(f.app).value(), "startup");
  EXPECT_TRUE(f.events().empty());
}

TEST(ShellViewCommands, SetFromAnotherThreadEmitsOnTheMainThread) {
  ShellFixture f;
  std::thread worker([&] { set_shell_view(f.app, ShellView::Settings); });
  // Joining first guarantees that the worker has queued its event. The event is then delivered
  // when this thread drains the queue inside events().
  worker.join();
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "settings");
}

TEST(ShellViewCommands, WithoutControllerGetRejectsAndSetStillEmits) {
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  auto window = platform.add_window("main", "tavik://localhost/index.html");
  // Without a controller there is no stored view to report, so get fails, while set has nowhere to
  // store the view but still tells the window.
  EXPECT_FALSE(desktop_get_shell_view(app).has_value());
  set_shell_view(app, ShellView::Settings);
  platform.main_.drain();
  EXPECT_EQ(window->events().size(), 1u);
}

// Asking for another screen leaves a finished update session behind (the window is no longer
// held by its result); a session still under way keeps the window.
TEST(ShellViewCommands, AnotherScreenWinsOverAFinishedUpdateSession) {
  struct Case {
    const char* phase;
    bool dismissed;
  };
  for (const Case& c : {Case{"failed", true}, Case{"succeeded", true}, Case{"preparing", false},
                        Case{"awaiting_proof", false}, Case{"updating", false}, Case{"idle", false}}) {
    for (const char* view : {"settings", "startup"}) {
      SCOPED_TRACE(std::string(c.phase) + " then " + view);
      ShellFixture f;
      UpdateSessionController sessions;
      // The app receives a copy of the controller, yet the test stores and reads through the
      // original. This relies on copies sharing one session state.
      f.app.services.update_sessions = std::make_shared<UpdateSessionController>(sessions);
      UpdateSession held = empty_update_session();
      held.phase = c.phase;
      held.title = "The update check did not finish";
      sessions.store(held);
      ASSERT_TRUE(desktop_set_shell_view(f.app, {{"view", view}}));
      EXPECT_EQ(sessions.current().phase, c.dismissed ? "idle" : c.phase);
      auto events = f.events();
      // From failed, two events arrive: the session going back to idle, then the view. From
      // updating, only the view event arrives and the phase stays updating.
      ASSERT_EQ(events.size(), c.dismissed ? 2u : 1u);
      if (c.dismissed) {
        EXPECT_EQ(events[0].event, kUpdateSessionEvent) << "the session goes before the view arrives";
        EXPECT_EQ(events[0].payload["phase"], "idle");
      }
      EXPECT_EQ(events.back().payload, view);
    }
  }
}

TEST(MainWindow, ShowMainWindowShowsUnminimisesFocusesAndIgnoresFailures) {
  ShellFixture f;
  // Hiding and minimising first gives show and unminimize something visible to undo; otherwise the
  // state checks could pass without any call.
  ASSERT_TRUE(f.window->hide());
  ASSERT_TRUE(f.window->minimize());
  show_main_window(f.app);
  EXPECT_TRUE(f.window->visible());
  EXPECT_FALSE(f.window->minimized());
  EXPECT_EQ(f.window->focuses(), 1);

  // The fake counts calls even when they fail, so each total going from 1 to 2 shows that all
  // three steps were tried again.
  f.window->set_failing(true);
  show_main_window(f.app);  // every step fails; none stops the others
  EXPECT_EQ(f.window->shows(), 2);
  EXPECT_EQ(f.window->unminimizes(), 2);
  EXPECT_EQ(f.window->focuses(), 2);
}

TEST(MainWindow, AbsentWhenNoWindowIsLabelledMain) {
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  auto other = platform.add_window("other", "tavik://localhost/index.html");
  // The lookup goes by label, not by taking whichever window exists. Showing must then do nothing,
  // rather than fall back to the other window.
  EXPECT_EQ(main_webview_window(app), nullptr);
  show_main_window(app);
  EXPECT_EQ(other->shows(), 0);
}

}  // namespace
}  // namespace tavik
