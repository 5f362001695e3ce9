// The relaunch maintenance with the application's own effects (the composition root's services
// and tray over the fake platform, the demo Core as the override): after a retired daemon the new
// bootstrap reaches the warmup result, the tray and the main window; a Quit during the status
// read ends it instead of waiting out the read's 75 s.
#include <gtest/gtest.h>

#include <thread>

#include "app_context/app_context.h"
#include "core_update/types.h"
#include "desktop/background_wiring.h"
#include "desktop/services.h"
#include "desktop/tray_wiring.h"
#include "e2e/startup/startup_fixture.h"
#include "shell/menu.h"
#include "startup/warmup.h"
#include "support/fake_platform.h"
#include "tray/controller.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

class RelaunchWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    home.use_override();
    app.handle = home.app;
    app.handle.stop = app.stop.get_token();
    app.args = {app.handle.executable.string()};
    app.platform = &platform;
    build_desktop_services(app, build_app_context(EmbeddedAssetTable::from_static_data()));
    window = platform.add_window("main", "tavik://localhost/index.html");
    TraySpec spec;
    spec.entries = build_tray_menu_entries();
    tray = std::static_pointer_cast<fake::FakeTray>(*platform.create_tray(spec));
    install_tray_controller(app, tray);
    services = relaunch_services(app);
    // The daemon of another version was stopped; the user shim is not this test's concern.
    services.retire_stale_daemon = [](const AppHandle&) { return true; };
    services.install_user_shim = [](const AppHandle&) {};
  }
  void TearDown() override {
    app.stop.request_stop();
    stop_background_services(app);
    platform.blocking_pool().shutdown();
  }
  std::string item(const std::string& id) {
    return std::static_pointer_cast<fake::FakeTrayItem>(tray->item(id))->text();
  }

  testing::StartupHome home;
  fake::FakePlatform platform;
  DesktopApp app;
  std::shared_ptr<fake::FakeTray> tray;
  std::shared_ptr<fake::FakeWindow> window;
  RelaunchServices services;
};

TEST_F(RelaunchWiring, ARetiredDaemonsSuccessorReachesTheWarmupTheTrayAndTheWindow) {
  relaunch_maintenance(app.handle, app.services.warmup.get(), app.services.core_updates.get(), services);

  auto published = peek_warmup_result(*app.services.warmup);
  ASSERT_TRUE(published.has_value());
  EXPECT_FALSE(app.services.core_updates->take_hook_rebind_pending());  // the rebind took its request
  EXPECT_TRUE(eventually([&] { return item("status") != "Starting local protection"; })) << item("status");
  EXPECT_NE(item("summary"), "Preparing verified Core");
  ASSERT_TRUE(published->dashboard.session_url.has_value());
  EXPECT_TRUE(eventually([&] {
    auto url = window->current_url();
    return url && url->starts_with("http://127.0.0.1:");
  })) << window->current_url().value_or("");
}

TEST_F(RelaunchWiring, AQuitDuringTheStatusReadEndsTheMaintenance) {
  home.scenario({{"bootstrap", {{"hang", true}}}});
  std::thread quit([this] {
    std::this_thread::sleep_for(500ms);
    app.stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  relaunch_maintenance(app.handle, app.services.warmup.get(), app.services.core_updates.get(), services);
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_FALSE(peek_warmup_result(*app.services.warmup).has_value());
  EXPECT_EQ(item("status"), "Starting local protection");
}

}  // namespace
}  // namespace tavik
