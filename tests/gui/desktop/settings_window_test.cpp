// The settings and diagnostics screens in the application's window: the menu's Settings… item
// brings our interface back from the Core's dashboard, the screens' files come on first use over
// our scheme (no policy violation, nothing missing), the overview, the preference change and the
// Core's checks answer through the bridge, and the changed preference is in the file. The Core
// commands behind them run with the application's environment (this home) and end at Quit.
#include <gtest/gtest.h>

#include <algorithm>

#include "core_update/update_session.h"
#include "core_update/visible_session.h"
#include "gui/desktop/running_app.h"

namespace tavik {
namespace {

using testing::AppHome;
using testing::page_script;
using testing::RunningApp;

using testing::have_display;

std::optional<testing::CommandAnswer> answer_of(RunningApp& app, const std::string& command) {
  for (const auto& a : app.answers()) {
    if (a.command == command) return a;
  }
  return std::nullopt;
}

bool served_ok(RunningApp& app, const std::string& path) {
  auto served = app.served();
  return std::any_of(served.begin(), served.end(), [&](const auto& r) { return r.path == path && r.found; });
}

// The screen as the page shows it: its headings, its switches and the feedback line.
constexpr const char* kScreenFacts = R"JS(
    const facts = () => ({
      headings: [...document.querySelectorAll('h1, h2, h3')].map((h) => h.textContent.trim()),
      switches: Object.fromEntries([...document.querySelectorAll('input[type=checkbox]')].map((i) => [i.name, i.checked])),
      feedback: (document.querySelector('input[name=hideOnClose]')?.closest('.setting-row')?.querySelector('.setting-feedback') || {}).textContent || '',
      updatesFeedback: (document.querySelector('.shell-feedback') || {}).textContent || '',
      text: document.body.innerText,
      scripts: performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')),
      violations: violations(),
    });
)JS";

TEST(SettingsWindow, TheSettingsMenuItemOpensSettingsWhereAChangeReachesThePreferencesFile) {
  if (!have_display()) GTEST_SKIP() << "no display";
  AppHome home;
  RunningApp app(home);
  std::optional<nlohmann::json> settings, saved, diagnostics;
  bool dashboard = false, our_page_again = false, activated = false;

  const int code = app.run([&](RunningApp& a) {
    // Start-up ends on the demo Core's dashboard.
    dashboard = a.wait_for_load("http://127.0.0.1:");
    if (!dashboard) return;
    ASSERT_TRUE(a.add_document_start_script(testing::kViolationRecorder));
    const std::size_t ours_before = a.loads_of("tavik://localhost/");
    activated = a.activate_menu_item("Settings\u2026");
    if (!activated) return;
    our_page_again = a.wait_for_load("tavik://localhost/", ours_before);
    if (!our_page_again) return;

    // The recorder is shown to work: a fetch the policy refuses is the one violation it holds.
    ASSERT_TRUE(a.eval(page_script("settings", std::string(kScreenFacts) + R"JS(
      await until('the settings screen', () => byText('h1, h2', 'Settings') && document.querySelector('input[name=hideOnClose]'));
      const shown = facts();
      try { await fetch('/index.html'); } catch (_) {}
      const refused = await until('the refused fetch', () => violations().length > shown.violations.length && violations());
      report(Object.assign(shown, { refused }));
    )JS")));
    settings = a.wait_for_report("settings");
    if (!settings || settings->contains("error")) return;

    // Keep running when the window closes: on → off.
    ASSERT_TRUE(a.eval(page_script("saved", std::string(kScreenFacts) + R"JS(
      document.querySelector('input[name=hideOnClose]').click();
      await until('the save to finish', () => {
        const f = facts();
        return f.feedback !== '' && !document.querySelector('input[name=hideOnClose]').disabled;
      });
      report(facts());
    )JS")));
    saved = a.wait_for_report("saved");
    if (!saved || saved->contains("error")) return;

    // Diagnostics from the settings screen, and the Core's checks.
    ASSERT_TRUE(a.eval(page_script("diagnostics", std::string(kScreenFacts) + R"JS(
      byText('button', 'Open diagnostics').click();
      const run = await until('the diagnostics screen', () => byText('button', 'Run checks'));
      run.click();
      const box = await until('the checks result', () => document.querySelector('.shell-doctor-result'));
      report(Object.assign(facts(), { result: box.className, resultText: box.textContent }));
    )JS")));
    diagnostics = a.wait_for_report("diagnostics");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.abandoned());
  ASSERT_TRUE(dashboard) << "the dashboard never loaded";
  ASSERT_TRUE(activated) << "no Settings… item in the window's menu";
  ASSERT_TRUE(our_page_again) << "Settings… did not bring our interface back";

  // The settings screen, drawn from the overview that the command answered.
  ASSERT_TRUE(settings.has_value());
  ASSERT_FALSE(settings->contains("error")) << settings->dump();
  auto overview = answer_of(app, "desktop_get_settings_overview");
  ASSERT_TRUE(overview.has_value());
  ASSERT_TRUE(overview->ok) << overview->value.dump();
  EXPECT_EQ(overview->value.value("appVersion", ""), TAVIK_APP_VERSION);
  EXPECT_EQ(overview->value.value("coreVersion", ""), "3.1.0");  // the demo Core's
  EXPECT_EQ(overview->value.value("platform", ""), "linux");
  EXPECT_EQ(overview->value["preferences"].value("hideOnClose", false), true);
  EXPECT_EQ(overview->value.value("notificationPermission", ""), "unavailable");  // no notification server
  EXPECT_EQ((*settings)["switches"], nlohmann::json({{"launchAtLogin", false}, {"notifications", true}, {"hideOnClose", true}}))
      << settings->dump();
  const std::string text = (*settings)["text"];
  EXPECT_NE(text.find(std::string("Version ") + TAVIK_APP_VERSION), std::string::npos) << text;
  EXPECT_NE(text.find("Version 3.1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("OS notification support is unavailable in this environment."), std::string::npos) << text;

  // The screen's files came over our scheme on first use; nothing was refused or missing.
  for (const char* path : {"/assets/settings_screen.js", "/assets/settings_logic.js", "/assets/diagnostics_screen.js"}) {
    EXPECT_TRUE(served_ok(app, path)) << path;
  }
  for (const auto& r : app.served()) EXPECT_TRUE(r.found) << "not found: " << r.path;
  for (const auto& script : (*settings)["scripts"]) {
    EXPECT_TRUE(script.get<std::string>().starts_with("tavik://localhost/assets/")) << script;
  }
  EXPECT_EQ((*settings)["violations"], nlohmann::json::array());
  ASSERT_EQ((*settings)["refused"].size(), 1u) << settings->dump();
  EXPECT_EQ((*settings)["refused"][0]["directive"], "connect-src");

  // The change: saved through the command, shown, and in the preferences file.
  ASSERT_TRUE(saved.has_value());
  ASSERT_FALSE(saved->contains("error")) << saved->dump();
  auto save = answer_of(app, "desktop_update_preferences");
  ASSERT_TRUE(save.has_value());
  EXPECT_TRUE(save->ok);
  EXPECT_EQ(save->value, nlohmann::json({{"ok", true}, {"message", "Desktop preferences saved locally."}}));
  EXPECT_EQ((*saved)["feedback"], "Desktop preferences saved locally.");
  EXPECT_EQ((*saved)["updatesFeedback"], "") << "the answer shows by the switch, not in the update group";
  EXPECT_EQ((*saved)["switches"]["hideOnClose"], false);
  auto prefs = home.json_of(home.app_data / "desktop-preferences.json");
  ASSERT_TRUE(prefs.is_object());
  EXPECT_EQ(prefs.value("hideOnClose", true), false);
  EXPECT_EQ(prefs.value("notifications", false), true);
  EXPECT_EQ(prefs.value("launchAtLogin", true), false);

  // Diagnostics: the demo Core's doctor ran and the screen says it passed.
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_FALSE(diagnostics->contains("error")) << diagnostics->dump();
  auto doctor = answer_of(app, "desktop_run_diagnostics");
  ASSERT_TRUE(doctor.has_value());
  EXPECT_EQ(doctor->value.value("ok", false), true) << doctor->value.dump();
  EXPECT_NE((*diagnostics)["result"].get<std::string>().find("pass"), std::string::npos) << diagnostics->dump();
  EXPECT_NE((*diagnostics)["resultText"].get<std::string>().find("Everything looks healthy"), std::string::npos);
  // Both the overview's version read and the checks ran the Core with the application's
  // environment (so in this home).
  const std::string invocations = home.text_of(home.core_home / "demo-invocations.jsonl");
  EXPECT_NE(invocations.find(R"("argv": ["--version"])"), std::string::npos) << invocations;
  EXPECT_NE(invocations.find(R"("argv": ["doctor", "--json"])"), std::string::npos) << invocations;
  EXPECT_EQ((*diagnostics)["violations"], (*settings)["refused"]);  // nothing more since
  EXPECT_TRUE(app.errors().empty()) << app.errors().front();
}

// The Core's checks that never end: quitting stops them (their process group is killed) within
// the shutdown bound.
TEST(SettingsWindow, QuittingWhileTheChecksRunEndsThem) {
  if (!have_display()) GTEST_SKIP() << "no display";
  AppHome home;
  testing::write_file(home.core_home / "demo-scenario.json", R"({"doctor": {"hang": true}})");
  RunningApp app(home);
  bool running = false;
  const int code = app.run([&](RunningApp& a) {
    if (!a.wait_for_load("http://127.0.0.1:")) return;
    const std::size_t ours_before = a.loads_of("tavik://localhost/");
    if (!a.activate_menu_item("Settings\u2026") || !a.wait_for_load("tavik://localhost/", ours_before)) return;
    ASSERT_TRUE(a.eval(page_script("running", R"JS(
      (await until('the settings screen', () => byText('button', 'Open diagnostics'))).click();
      (await until('the diagnostics screen', () => byText('button', 'Run checks'))).click();
      await until('the checks to run', () => byText('button', 'Running checks…'));
      report({});
    )JS")));
    ASSERT_TRUE(a.wait_for_report("running"));
    running = a.poll([&] {
      return home.text_of(home.core_home / "demo-invocations.jsonl").find(R"("argv": ["doctor", "--json"])") !=
             std::string::npos;
    });
    // Returning quits the application while the doctor hangs.
  });
  ASSERT_TRUE(running) << "the checks never started";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.abandoned()) << "the running checks held the quit past its bound";
  EXPECT_TRUE(app.errors().empty()) << app.errors().front();
}

// No Core at all, and an update check that ended without one: the update screen takes the window,
// names no version, and the menu's Settings… leaves it for the settings screen; Back then shows
// the recovery screen, not the update screen again.
TEST(SettingsWindow, AFinishedUpdateWithoutACoreCanBeLeftForSettingsAndRecovery) {
  if (!have_display()) GTEST_SKIP() << "no display";
  AppHome home;
  home.env.unset("QEN_TAVIK_DESKTOP_CORE");
  RunningApp app(home);
  std::optional<nlohmann::json> recovery, update, settings, back;
  bool activated = false;
  std::string session_after;

  const int code = app.run([&](RunningApp& a) {
    if (!a.wait_for_load("tavik://localhost/")) return;
    ASSERT_TRUE(a.eval(page_script("recovery", R"JS(
      await until('the recovery screen', () => byText('h1', 'QEN Tavik could not finish starting'));
      report({ text: document.body.innerText });
    )JS")));
    recovery = a.wait_for_report("recovery");
    if (!recovery || recovery->contains("error")) return;

    // The update's end, as a check without a Core publishes it.
    a.on_main([](DesktopApp& d) {
      UpdateSession failed = failed_update_session("stable", std::nullopt, 22, std::nullopt, std::nullopt, "cli",
                                                   kNoCoreToUpdate);
      failed.title = "The update check did not finish";
      d.services.update_sessions->store(failed);
      d.platform->emit_all(kUpdateSessionEvent, nlohmann::ordered_json::parse(serialize_update_session(failed)));
    });
    ASSERT_TRUE(a.eval(page_script("update", R"JS(
      await until('the update screen', () => byText('h1', "The update didn't finish"));
      report({ text: document.body.innerText, versionLine: document.querySelector('.startup-version-line') !== null });
    )JS")));
    update = a.wait_for_report("update");
    if (!update || update->contains("error")) return;

    activated = a.activate_menu_item("Settings\u2026");
    if (!activated) return;
    ASSERT_TRUE(a.eval(page_script("settings", R"JS(
      await until('the settings screen', () => byText('h1', 'Settings') && document.querySelector('input[name=hideOnClose]'));
      report({ text: document.body.innerText });
    )JS")));
    settings = a.wait_for_report("settings");
    if (!settings || settings->contains("error")) return;
    a.on_main([&](DesktopApp& d) { session_after = d.services.update_sessions->current().phase; });

    ASSERT_TRUE(a.eval(page_script("back", R"JS(
      byText('button', '\u2190 Back').click();
      await until('the recovery screen again', () => byText('h1', 'QEN Tavik could not finish starting'));
      report({ text: document.body.innerText });
    )JS")));
    back = a.wait_for_report("back");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.abandoned());
  ASSERT_TRUE(recovery.has_value());
  ASSERT_FALSE(recovery->contains("error")) << recovery->dump();
  ASSERT_TRUE(update.has_value());
  ASSERT_FALSE(update->contains("error")) << update->dump();
  const std::string text = (*update)["text"];
  EXPECT_NE(text.find("Nothing was changed on this computer."), std::string::npos) << text;
  EXPECT_NE(text.find(kNoCoreToUpdate), std::string::npos) << text;
  EXPECT_EQ(text.find("is still running"), std::string::npos) << text;
  EXPECT_EQ((*update)["versionLine"], false);
  ASSERT_TRUE(activated) << "no Settings… item in the window's menu";
  ASSERT_TRUE(settings.has_value());
  ASSERT_FALSE(settings->contains("error")) << settings->dump();
  EXPECT_EQ(session_after, "idle") << "the finished session was put away";
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->contains("error")) << back->dump();
}

}  // namespace
}  // namespace tavik
