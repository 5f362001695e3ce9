// Launch at login through the bridge: our page in the real window saves preferences with the
// switch on and then off, and the XDG autostart entry in a temporary home is written and removed.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <thread>

#include "app_context/app_context.h"
#include "bridge/dispatcher.h"
#include "desktop/web_content.h"
#include "platform/autostart.h"
#include "platform/gtk/gtk_platform.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using testing::pump_until;

TEST(PreferencesThroughTheBridge, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  tavik::testing::TempDir home;
  AppContext context = build_app_context(EmbeddedAssetTable::from_static_data());
  DesktopApp app;
  app.handle.version = "3.0.96";
  app.handle.data_dir = home / "data";
  std::vector<nlohmann::json> reports;
  std::vector<LoadStage> stages;

  gtk::GtkPlatformOptions options;
  options.content = app_web_content(context);
  // The executable path has a space in it on purpose, so that the entry is right only if its Exec
  // value is quoted.
  options.launch_at_login = std::make_unique<XdgAutostart>(home / "autostart", "/opt/QEN Tavik/qen-tavik-desktop");
  auto made = gtk::create_gtk_platform(
      [&](CommandInvocation& call) {
        // The page reports back through a command that exists only in this test. It is answered
        // here, and everything else goes to the application's real dispatcher.
        if (call.command == "desktop_test_report") {
          reports.push_back(call.args);
          call.resolver->resolve(nullptr);
          return true;
        }
        return dispatch_desktop_command(app, call);
      },
      std::move(options));
  if (!made) GTEST_SKIP() << "no display";
  std::unique_ptr<Platform> platform = std::move(*made);
  // The application only borrows the platform; the unique_ptr above keeps it alive for the whole
  // test.
  app.platform = platform.get();
  WebViewCallbacks callbacks;
  callbacks.on_page_load = [&](const std::string&, LoadStage stage) { stages.push_back(stage); };
  auto window = platform->create_window(context.window_config("main")->window_spec(), callbacks);
  ASSERT_TRUE(window);
  // The script needs the bridge object in the page, so nothing is evaluated before the latest load
  // stage is Finished.
  ASSERT_TRUE(pump_until([&] { return !stages.empty() && stages.back() == LoadStage::Finished; }));

  const auto entry = home / "autostart" / kAutostartFileName;
  auto save = [&](bool on) {
    // Taken before the script runs, so the wait below ends on this call's report and not on the
    // one left by an earlier save.
    std::size_t before = reports.size();
    // A rejected call is caught and reported too. The wait then ends at once, and the check of
    // "ok" fails with the reason in its message instead of running into the time limit.
    std::string script = std::string("(async () => { const b = window.__QEN_TAVIK_BRIDGE__; let out;") +
                         " try { out = await b.invoke('desktop_update_preferences', { preferences: {" +
                         " launchAtLogin: " + (on ? "true" : "false") +
                         ", notifications: true, hideOnClose: true, updateChannel: 'stable' } }); }" +
                         " catch (e) { out = { rejected: String(e) }; }" +
                         " b.invoke('desktop_test_report', out); })();";
    EXPECT_TRUE((*window)->eval(script));
    EXPECT_TRUE(pump_until([&] { return reports.size() > before; }));
    // The lambda returns a copy, so the first result stays valid when the second save grows the
    // vector.
    return reports.back();
  };

  auto on = save(true);
  EXPECT_EQ(on.value("ok", false), true) << on.dump();
  EXPECT_EQ(on.value("message", ""), "Desktop preferences saved locally.");
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(tavik::testing::read_file(entry).find("Exec=\"/opt/QEN Tavik/qen-tavik-desktop\"\n"), std::string::npos);
  EXPECT_TRUE(*platform->launch_at_login().is_enabled());

  auto off = save(false);
  EXPECT_EQ(off.value("ok", false), true) << off.dump();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(*platform->launch_at_login().is_enabled());
  // Reads the stored preferences back from the data directory: the switch must be off there as
  // well as in the autostart folder.
  EXPECT_FALSE(load_desktop_preferences(app.handle).launch_at_login);
}

}  // namespace
}  // namespace tavik
