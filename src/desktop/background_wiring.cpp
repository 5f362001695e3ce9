#include "desktop/background_wiring.h"

#include "bridge/self_update_commands.h"
#include "bridge/startup_commands.h"
#include "bridge/update_session_commands.h"
#include "core_update/update_run.h"
#include "core_update/types.h"
#include "records/diagnostics.h"
#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "site/site_workers.h"
#include "startup/background.h"
#include "startup/launch_maintenance.h"
#include "desktop/tray_wiring.h"
#include "desktop_update/desktop_update.h"
#include "tray/tray_threads.h"

namespace tavik {
namespace {

// The site's requests and the claim's browser hand-off, with the real effects.
std::shared_ptr<SiteWorkers> make_site_workers(const AppHandle& app) {
  ClaimServices claim;
  claim.site.app_version = app.version;
  claim.open_browser = [](const std::string& url) { return open_url_with_system_browser({}, url); };
  FirstLaunchServices first_launch;
  first_launch.site.app_version = app.version;
  return std::make_shared<SiteWorkers>(std::move(claim), std::move(first_launch));
}

// The threads borrow the application: stop_background_services joins them before it goes.
BackgroundHooks background_hooks(DesktopApp& app, std::shared_ptr<SiteWorkers> site) {
  BackgroundHooks hooks;
  auto updates = app.state.try_get<CoreUpdateController>();
  if (updates) {
    // The Core's install commands run with the application's environment and end at Quit.
    hooks.rebind_hooks = [handle = app.handle, updates] {
      run_launch_hook_rebind(handle, *updates, core_run_settings(handle, StartupServices{}));
    };
  }
  hooks.open_dashboard_in_browser = [&app](const CoreBootstrap& bootstrap) {
    return bootstrap.dashboard.session_url &&
           open_dashboard_in_browser(app, *bootstrap.dashboard.session_url).has_value();
  };
  hooks.first_launch_report = [handle = app.handle, site] { site->spawn_first_launch_report(handle); };
  hooks.install_claim = [handle = app.handle, site] { site->spawn_install_claim_thread(handle); };
  // The periodic and the end-to-end Core updates: the one update run, with the services the window
  // and the tray use, looked up when they run.
  hooks.core_update_run = [&app](std::stop_token) {
    auto controller = app.state.try_get<CoreUpdateController>();
    if (!controller) return;
    (void)run_core_update(app.handle, *controller, CoreUpdateRunMode::Automatic, std::nullopt, std::nullopt,
                          *core_update_services(app));
  };
  hooks.e2e_core_update = [&app]() -> std::optional<std::string> {
    auto controller = app.state.try_get<CoreUpdateController>();
    if (!controller) return std::nullopt;
    return run_core_update(app.handle, *controller, CoreUpdateRunMode::Forced, std::nullopt, std::nullopt,
                           *core_update_services(app))
        .status;
  };
  // The Desktop update checks, with the services as they are when the loop starts (the platform
  // exists by then); the loop's waits and its feed reads end at Quit.
  hooks.desktop_update_check_loop = [&app](std::stop_token stop) {
    desktop_update_check_loop(desktop_update_services(app), stop);
  };
  add_tray_background_hooks(app, hooks);
  return hooks;
}

DiagnosticEvent second_instance_event(bool window_present) {
  DiagnosticFields fields{.phase = "native_setup"};
  if (window_present) {
    fields.detail = "A second Desktop launch focused the already running window.";
    return diagnostic_event("desktop_second_instance", "focused", fields);
  }
  fields.code = "window_missing";
  fields.detail = "A second Desktop launch arrived before the main window existed.";
  return diagnostic_event("desktop_second_instance", "skipped", fields);
}

}  // namespace

void register_background_services(DesktopApp& app) {
  auto site = make_site_workers(app.handle);
  app.state.manage(site);
  if (auto warmup = app.state.try_get<CoreWarmup>()) {
    app.state.manage(std::make_shared<BackgroundThreads>(app.handle, warmup, background_hooks(app, site)));
  }
}

void store_launch_claim_link(DesktopApp& app) {
  if (auto site = app.state.try_get<SiteWorkers>()) store_first_claim_link(app.args, site->pending());
}

void start_background_threads(DesktopApp& app) {
  start_core_warmup(app);
  if (auto background = app.state.try_get<BackgroundThreads>()) background->start_after_warmup();
}

void on_second_instance(DesktopApp& app, const SecondLaunch& launch) {
  auto site = app.state.try_get<SiteWorkers>();
  if (site) store_claim_links(launch.args, site->pending());
  const bool window_present = main_webview_window(app) != nullptr;
  show_main_window(app);
  auto warmup = app.state.try_get<CoreWarmup>();
  if (auto background = app.state.try_get<BackgroundThreads>()) {
    auto updates = app.state.try_get<CoreUpdateController>();
    background->spawn("tavik-relaunch", [handle = app.handle, warmup, updates](std::stop_token) {
      relaunch_maintenance(handle, warmup.get(), updates.get(), {});
    });
  }
  if (site && warmup && peek_warmup_result(*warmup)) site->spawn_install_claim_thread(app.handle);
  append_diagnostic_event(app.handle, second_instance_event(window_present));
}

void stop_background_services(DesktopApp& app) {
  // The application's stop is requested by now, so a Core command or a feed read that one of
  // these runs ends with it; the platform still exists (the loop has ended, so posts fail fast).
  stop_tray_threads(app);
  if (auto installs = app.state.try_get<DesktopUpdateWorkers>()) installs->stop_and_join();
  if (auto site = app.state.try_get<SiteWorkers>()) site->stop_and_join();
  if (auto background = app.state.try_get<BackgroundThreads>()) background->stop_and_join();
}

}  // namespace tavik
