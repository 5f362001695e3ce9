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
#include "startup/live_status.h"
#include "startup/warmup.h"
#include "desktop/tray_wiring.h"
#include "desktop_update/desktop_update.h"
#include "tray/controller.h"
#include "tray/routes.h"
#include "tray/tray_threads.h"

namespace tavik {

std::shared_ptr<SiteWorkers> make_site_workers(const AppHandle& app) {
  ClaimServices claim;
  claim.site.app_version = app.version;
  claim.open_browser = [](const std::string& url) { return open_url_with_system_browser({}, url); };
  FirstLaunchServices first_launch;
  first_launch.site.app_version = app.version;
  return std::make_shared<SiteWorkers>(std::move(claim), std::move(first_launch));
}

namespace {

// Rebinding the agents' hooks runs the Core's install commands with the application's environment,
// so they end at Quit.
void rebind_hooks_with_app_settings(const AppHandle& handle, CoreUpdateController& updates) {
  run_launch_hook_rebind(handle, updates, core_run_settings(handle, StartupServices{}));
}

// The threads borrow the application: stop_background_services joins them before it goes.
BackgroundHooks background_hooks(DesktopApp& app, std::shared_ptr<SiteWorkers> site) {
  BackgroundHooks hooks;
  auto updates = app.services.core_updates;
  if (updates) {
    hooks.rebind_hooks = [handle = app.handle, updates] { rebind_hooks_with_app_settings(handle, *updates); };
  }
  hooks.open_dashboard_in_browser = [&app](const CoreBootstrap& bootstrap) {
    return bootstrap.dashboard.session_url &&
           open_dashboard_in_browser(app, *bootstrap.dashboard.session_url).has_value();
  };
  if (auto reader = app.services.status_reader) {
    hooks.prepare_status_read = [handle = app.handle, reader](const CoreBootstrap& bootstrap) {
      (void)read_current_core_status(*reader, bootstrap, handle);
    };
  }
  hooks.prepare_dashboard = [&app](const CoreBootstrap& bootstrap) {
    if (bootstrap.dashboard.session_url) prepare_dashboard_view(app, *bootstrap.dashboard.session_url);
  };
  hooks.first_launch_report = [handle = app.handle, site] { site->spawn_first_launch_report(handle); };
  hooks.install_claim = [handle = app.handle, site] { site->spawn_install_claim_thread(handle); };
  // The periodic and the end-to-end Core updates: the one update run, with the services the window
  // and the tray use.
  auto core_services = app.services.core_update_services;
  if (updates && core_services) {
    hooks.core_update_run = [handle = app.handle, updates, core_services](std::stop_token) {
      (void)run_core_update(handle, *updates, CoreUpdateRunMode::Automatic, std::nullopt, std::nullopt,
                            *core_services);
    };
    hooks.e2e_core_update = [handle = app.handle, updates, core_services]() -> std::optional<std::string> {
      return run_core_update(handle, *updates, CoreUpdateRunMode::Forced, std::nullopt, std::nullopt, *core_services)
          .status;
    };
  }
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

std::shared_ptr<BackgroundThreads> make_background_threads(DesktopApp& app) {
  auto warmup = app.services.warmup;
  auto site = app.services.site;
  if (!warmup || !site) return nullptr;
  return std::make_shared<BackgroundThreads>(app.handle, warmup, background_hooks(app, site));
}

void store_launch_claim_link(DesktopApp& app) {
  if (auto site = app.services.site) store_first_claim_link(app.args, site->pending());
}

void start_background_threads(DesktopApp& app) {
  start_core_warmup(app);
  if (auto background = app.services.background) background->start_after_warmup();
}

RelaunchServices relaunch_services(DesktopApp& app) {
  RelaunchServices services;
  services.rebind = rebind_hooks_with_app_settings;
  services.read_status = [](const AppHandle& handle) {
    return bootstrap_discovered_core(handle, std::chrono::milliseconds(75'000),
                                     core_read_settings(handle, StartupServices{}));
  };
  DesktopApp* owner = &app;  // the maintenance thread is joined before the application goes
  services.apply_to_tray = [owner](const CoreBootstrap& bootstrap) { apply_snapshot_to_tray(*owner, bootstrap); };
  services.open_dashboard_home = [owner](const std::string& session_url) {
    if (owner->platform == nullptr) return;
    // A refusal (an update session open, the loop ended) or a failed navigation is dropped.
    (void)owner->platform->main_thread().post(
        [owner, session_url] { (void)open_dashboard_route(*owner, session_url, TrayRoute::Home); });
  };
  return services;
}

void on_second_instance(DesktopApp& app, const SecondLaunch& launch) {
  auto site = app.services.site;
  if (site) store_claim_links(launch.args, site->pending());
  const bool window_present = main_webview_window(app) != nullptr;
  // The launch's token raises the window and answers the launcher's startup notification.
  if (!launch.activation_token.empty() && app.platform) app.platform->offer_activation_token(launch.activation_token);
  show_main_window(app);
  auto warmup = app.services.warmup;
  if (auto background = app.services.background) {
    auto updates = app.services.core_updates;
    background->spawn("tavik-relaunch",
                      [handle = app.handle, warmup, updates, services = relaunch_services(app)](std::stop_token) {
                        relaunch_maintenance(handle, warmup.get(), updates.get(), services);
                      });
  }
  if (site && warmup && peek_warmup_result(*warmup)) site->spawn_install_claim_thread(app.handle);
  append_diagnostic_event(app.handle, second_instance_event(window_present));
}

void stop_background_services(DesktopApp& app) {
  // The application's stop is requested by now, so a Core command or a feed read that one of
  // these runs ends with it; the platform still exists (the loop has ended, so posts fail fast).
  stop_tray_threads(app);
  if (auto installs = app.services.desktop_update_workers) installs->stop_and_join();
  if (auto site = app.services.site) site->stop_and_join();
  if (auto background = app.services.background) background->stop_and_join();
}

}  // namespace tavik
