// The tray's update check wired to the application's real services (the composition root's
// services and tray set-up, over the fake platform) against a loopback HTTPS feed: a newer
// Desktop found by the tray is installed and the restart is asked for; a failed install gives
// the tray's update-check flag back and the item works again.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_context/app_context.h"
#include "bridge/self_update_commands.h"
#include "core_update/coordinator.h"
#include "core_update/update_session.h"
#include "desktop/background_wiring.h"
#include "desktop/services.h"
#include "desktop/tray_wiring.h"
#include "desktop_update/desktop_update.h"
#include "records/diagnostics.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "support/update_fixtures.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"
#include "update_signer.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

using testing::eventually;

class TrayUpdateWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_diagnostic_state();
    (void)take_pending_desktop_restart();
    server = std::make_unique<testing::UpdateFeedServer>(home.path() / "feed");
    if (!server->running()) GTEST_SKIP() << "the loopback HTTPS feed did not start";
    install = home.path() / "opt" / "qen-tavik-desktop";
    fs::create_directories(install);
    testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "old version\n", 0755, ""}});
    fs::create_directories(home.path() / "empty-path");
    env.set("HOME", home.path().string());
    env.set("PATH", (home.path() / "empty-path").string());  // no Core anywhere
    env.set("CURL_CA_BUNDLE", server->ca_file().string());
    keys = signer::generate_key_pair();

    app.handle.version = "3.0.96";
    app.handle.data_dir = home.path() / "data";
    app.handle.env = &env;
    app.handle.executable = install / "qen-tavik-desktop";
    app.handle.stop = app.stop.get_token();
    app.args = {app.handle.executable.string()};
    app.platform = &platform;
    app.services.desktop_update_settings = std::make_shared<DesktopUpdateSettings>(
        DesktopUpdateSettings{server->stable_feed_url(), signer::base64(keys.public_file), {}});
    build_desktop_services(app, build_app_context(EmbeddedAssetTable::from_static_data()));
    TraySpec spec;
    spec.entries = {MenuEntry::item("core-update", "Check for Updates\u2026")};
    tray = std::static_pointer_cast<fake::FakeTray>(*platform.create_tray(spec));
    install_tray_controller(app, tray);
  }
  void TearDown() override {
    app.stop.request_stop();
    stop_background_services(app);
    platform.blocking_pool().shutdown();
    (void)take_pending_desktop_restart();
  }

  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    server->put_artifact("app.tar.gz", bytes);
    server->publish("stable", version, "app.tar.gz", signature, desktop_platform_key());
  }
  std::string archive() {
    return testing::make_tar_gz(testing::with_install_manifest(testing::application_entries("new version\n")));
  }
  std::string signed_by(const std::string& secret, const std::string& bytes) {
    return signer::base64(*signer::sign(secret, bytes, "file:test"));
  }
  int install_failures() {
    auto path = diagnostic_log_path(app.handle);
    if (!path || !fs::exists(*path)) return 0;
    const std::string log = testing::read_file(*path);
    int n = 0;
    for (auto at = log.find("desktop_update_install_failed"); at != std::string::npos;
         at = log.find("desktop_update_install_failed", at + 1)) {
      ++n;
    }
    return n;
  }
  std::shared_ptr<TrayController> controller() { return app.services.tray; }
  UpdateSession session() { return app.services.update_sessions->current(); }
  std::string update_item() {
    return std::static_pointer_cast<fake::FakeTrayItem>(tray->item("core-update"))->text();
  }

  testing::TempDir home;
  std::unique_ptr<testing::UpdateFeedServer> server;
  MapEnvironment env;
  fs::path install;
  signer::KeyPair keys;
  fake::FakePlatform platform;
  DesktopApp app;
  std::shared_ptr<fake::FakeTray> tray;
};

TEST_F(TrayUpdateWiring, ANewerDesktopFoundByTheTrayIsInstalledAndTheRestartAskedFor) {
  const std::string bytes = archive();
  offer("3.1.0", bytes, signed_by(keys.secret_line, bytes));

  start_tray_update_check(app);
  ASSERT_TRUE(eventually([&] { return platform.exit_code().has_value(); })) << session().title;
  EXPECT_EQ(platform.exit_code(), kDesktopRestartExitCode);
  auto plan = take_pending_desktop_restart();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->installed.executable, install / "qen-tavik-desktop");
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
  EXPECT_TRUE(fs::exists(plan->installed.previous_dir));

  // The tray showed the Desktop download record; its check ended when the install began, and the
  // item then followed the install's progress.
  UpdateSession shown = session();
  EXPECT_EQ(shown.phase, "updating");
  EXPECT_EQ(shown.product, "desktop");
  EXPECT_EQ(shown.percent, 12);
  EXPECT_EQ(shown.title, "Updating the Desktop app");
  EXPECT_EQ(shown.current_version, "3.0.96");
  EXPECT_FALSE(controller()->update_check_in_flight.load());
  EXPECT_EQ(app.services.desktop_updates->status().phase, "installing");
  auto texts = std::static_pointer_cast<fake::FakeTrayItem>(tray->item("core-update"))->history();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.starts_with("Updating QEN Tavik\u2026 ") && text.ends_with("%");
  })) << ::testing::PrintToString(texts);
}

TEST_F(TrayUpdateWiring, AFailedInstallGivesTheTrayItsUpdateItemBack) {
  const std::string bytes = archive();
  const auto other = signer::generate_key_pair();
  offer("3.1.0", bytes, signed_by(other.secret_line, bytes));  // not the configured key

  start_tray_update_check(app);
  ASSERT_TRUE(eventually([&] {
    return app.services.desktop_updates->status().phase == "failed" &&
           !controller()->update_check_in_flight.load();
  }));
  EXPECT_FALSE(platform.exit_code().has_value());
  EXPECT_FALSE(take_pending_desktop_restart().has_value());
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
  EXPECT_FALSE(controller()->desktop_install_from_tray.load());
  EXPECT_TRUE(eventually([&] { return update_item() == "Check for Updates\u2026"; })) << update_item();
  // The session follows the install's status from the tray's own refresh, which may still be on
  // its way when the item's text has changed.
  EXPECT_TRUE(eventually([&] { return session().phase == "failed"; })) << session().phase;
  UpdateSession failed = session();
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.product, "desktop");
  EXPECT_EQ(failed.percent, 12);

  // The item works again: the next check is accepted, resumes the remembered version and tries
  // (and fails) to install it once more. The failed status is published before the install
  // thread lets its flags go, so the next check waits for that.
  ASSERT_TRUE(eventually([&] {
    return !app.services.desktop_updates->in_flight() && !app.services.update_coordinator->desktop_install_in_flight();
  }));
  start_tray_update_check(app);
  EXPECT_TRUE(eventually([&] { return install_failures() == 2 && !controller()->update_check_in_flight.load(); }));
}

}  // namespace
}  // namespace tavik
