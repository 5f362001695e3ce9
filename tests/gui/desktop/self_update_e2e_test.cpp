// The Desktop self-update from the live window under Xvfb: the whole application (the composition
// root's wiring, the GTK window with our interface, the bridge) runs in this process against a
// loopback HTTPS feed with a test CA and keys made here. The page checks, sees "ready", applies;
// the update is downloaded with progress, verified, installed into a temporary application
// directory, and the event loop ends with the restart code and the restart plan in place.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_context/app_context.h"
#include "bridge/self_update_commands.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "desktop_update/desktop_update.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/shell_view.h"
#include "support/test_support.h"
#include "support/update_fixtures.h"
#include "update_signer.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriveTheUpdate = R"JS((async () => {
  const b = window.__QEN_TAVIK_BRIDGE__;
  const report = (what, value) => b.invoke('desktop_test_report', { what, value });
  await b.invoke('plugin:event|listen', { event: 'desktop-self-update', target: { kind: 'Any' },
    handler: b.transformCallback((e) => { report('event', e.payload); }) });
  const call = async (command) => {
    try { return await b.invoke(command); } catch (e) { return { rejected: String(e) }; }
  };
  await report('checked', await call('desktop_check_self_update'));
  await report('applied', await call('desktop_apply_self_update'));
})();)JS";

TEST(SelfUpdateFromTheWindow, TheCheckFindsTheUpdateWhichIsInstalledAndRestartedInto) {
  if (!tavik::testing::have_display()) GTEST_SKIP() << "no display";
  testing::TempDir home;
  testing::UpdateFeedServer server(home / "feed");
  if (!server.running()) GTEST_SKIP() << "the loopback HTTPS feed did not start";
  (void)take_pending_desktop_restart();

  // The running version's directory, and the next version on the feed: 64 KiB that do not
  // compress, sent in 16 pieces 0.1 s apart, so the download shows progress and the page's
  // reports are in before the restart ends the loop.
  const fs::path install = home / "opt" / "qen-tavik-desktop";
  fs::create_directories(install);
  testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "old version\n", 0755, ""}});
  const auto keys = signer::generate_key_pair();
  std::string payload(65536, '\0');
  std::uint32_t seed = 12345;
  for (auto& c : payload) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  const std::string archive =
      testing::make_tar_gz(testing::with_install_manifest(testing::application_entries("new version\n", payload)));
  server.put_artifact("app.tar.gz", archive);
  server.shape_artifact("app.tar.gz", archive.size() / 16 + 1, 0.1, false);
  server.publish("stable", "3.1.0", "app.tar.gz", signer::base64(*signer::sign(keys.secret_line, archive, "file:t")),
                 desktop_platform_key());

  MapEnvironment env;
  for (const auto& dir : {"home", "data", "config", "cache", "runtime", "empty-path"}) fs::create_directories(home / dir);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  env.set("HOME", (home / "home").string());
  env.set("XDG_DATA_HOME", (home / "data").string());
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  env.set("XDG_CACHE_HOME", (home / "cache").string());
  env.set("XDG_RUNTIME_DIR", (home / "runtime").string());
  env.set("QEN_TAVIK_HOME", (home / "tavik").string());
  env.set("PATH", (home / "empty-path").string());  // no Core: the window stays on our interface
  env.set("CURL_CA_BUNDLE", server.ca_file().string());
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(name)) env.set(name, v);
  }

  RunOptions options;
  options.args = {(install / "qen-tavik-desktop").string()};
  options.handle.version = "3.0.96";
  options.handle.data_dir = home / "data" / kBundleIdentifier;
  options.handle.env = &env;
  options.handle.executable = install / "qen-tavik-desktop";
  options.instance_dir = home / "runtime";
  options.make_platform = [](const AppContext& context, CommandHandler dispatcher) {
    gtk::GtkPlatformOptions platform_options;
    platform_options.content = app_web_content(context);
    return gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
  };

  std::mutex mutex;
  std::vector<nlohmann::json> events;
  std::optional<nlohmann::json> checked, applied;
  std::atomic<bool> loaded{false};
  options.wiring = desktop_wiring();
  auto dispatch = options.wiring.dispatch;
  options.wiring.dispatch = [&, dispatch](DesktopApp& app, CommandInvocation& call) {
    if (call.command != "desktop_test_report") return dispatch(app, call);
    std::lock_guard lock(mutex);
    const std::string what = call.args.value("what", "");
    if (what == "event") events.push_back(call.args["value"]);
    if (what == "checked") checked = call.args["value"];
    if (what == "applied") applied = call.args["value"];
    call.resolver->resolve(nullptr);
    return true;
  };
  auto page_load = options.wiring.on_page_load;
  options.wiring.on_page_load = [&, page_load](DesktopApp& app, const std::string& url, LoadStage stage) {
    if (page_load) page_load(app, url, stage);
    if (stage == LoadStage::Finished && url.starts_with("tavik://localhost/")) loaded = true;
  };
  auto select = options.wiring.select_core_runtime;
  options.wiring.select_core_runtime = [&, select](DesktopApp& app, HeldRuntimeRecords* held) {
    // The updater of this run reads the loopback feed and trusts the key made above.
    app.services.desktop_update_settings = std::make_shared<DesktopUpdateSettings>(
        DesktopUpdateSettings{server.stable_feed_url(), signer::base64(keys.public_file), {}});
    if (select) select(app, held);
    // Once our page has loaded, it drives the update through the bridge; a cap ends a stuck run.
    ASSERT_TRUE(app.threads.spawn("test-driver", [&app, &loaded](std::stop_token) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!loaded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      (void)app.platform->main_thread().post([&app] {
        if (auto window = app.platform->window(kMainWindowLabel)) (void)window->eval(kDriveTheUpdate);
      });
      while (std::chrono::steady_clock::now() < deadline && !app.handle.stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!app.handle.stop.stop_requested()) app.platform->request_exit(1);
    }));
  };

  const int code = run_desktop_app(std::move(options));
  std::lock_guard lock(mutex);
  ASSERT_TRUE(checked.has_value()) << "the page never reported its check";
  EXPECT_EQ(checked->value("phase", ""), "ready") << checked->dump();
  EXPECT_EQ(checked->value("latestVersion", ""), "3.1.0") << checked->dump();
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(applied->is_null()) << applied->dump();

  // The loop ended for the restart, with the installed executable.
  EXPECT_EQ(code, kDesktopRestartExitCode);
  auto plan = take_pending_desktop_restart();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->installed.executable, install / "qen-tavik-desktop");
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
  EXPECT_EQ(testing::read_file(plan->installed.previous_dir / "qen-tavik-desktop"), "old version\n");

  // The page saw the phases in order, with rising progress below 100 while installing (the last
  // events may still be on their way to the page when the loop ends).
  std::vector<std::string> phases;
  std::vector<int> percents;
  for (const auto& e : events) {
    const std::string phase = e.value("phase", "");
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "installing" && e["percent"].is_number()) percents.push_back(e["percent"].get<int>());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"checking", "ready", "installing"}));
  ASSERT_GE(percents.size(), 2u) << nlohmann::json(events).dump();
  EXPECT_EQ(percents.front(), 0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents.back(), 0);
  EXPECT_LE(percents.back(), 99);
}

}  // namespace
}  // namespace tavik
