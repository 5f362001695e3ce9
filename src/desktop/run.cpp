#include "desktop/run.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "bridge/self_update_commands.h"
#include "bridge/dispatcher.h"
#include "desktop/services.h"
#include "desktop/background_wiring.h"
#include "desktop/launch_at_login.h"
#include "desktop/tray_wiring.h"
#include "platform/activation.h"
#include "startup/live_status.h"
#include "core_update/types.h"
#include "records/diagnostics.h"
#include "records/interface_fit.h"
#include "shell/diagnostics_reveal.h"
#include "shell/navigation.h"
#include "records/preferences.h"
#include "shell/shell_view.h"
#include "bridge/startup_commands.h"
#include "startup/runtime_selection.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"
#include "support/start_watch.h"
#include "notifications/notify.h"
#include "tray/controller.h"
#include "tray/routes.h"
#include "tray/tray_threads.h"
#include "tray/update_check.h"

namespace tavik {

namespace {

DiagnosticEvent setup_event(std::string event, std::string outcome, std::optional<std::string> code,
                            std::string detail, bool with_phase = true) {
  DiagnosticEvent e;
  e.event = std::move(event);
  e.outcome = std::move(outcome);
  e.code = std::move(code);
  e.detail = std::move(detail);
  if (with_phase) e.context.phase = "native_setup";
  return e;
}

// Launches that arrive before the event loop runs wait here, then go to the main thread.
class SecondLaunchRelay {
 public:
  void deliver(SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (ready_) {
      post(std::move(launch));
    } else {
      pending_.push_back(std::move(launch));
    }
  }
  void open(DesktopApp& app, std::function<void(DesktopApp&, const SecondLaunch&)> handler) {
    std::lock_guard lock(mutex_);
    app_ = &app;
    handler_ = std::move(handler);
    ready_ = true;
    for (auto& launch : pending_) post(std::move(launch));
    pending_.clear();
  }
  // After the loop: later launches are dropped rather than posted to a platform that is gone.
  void close() {
    std::lock_guard lock(mutex_);
    ready_ = false;
    closed_ = true;
    pending_.clear();
  }

 private:
  void post(SecondLaunch launch) {
    DesktopApp* app = app_;
    auto handler = handler_;
    (void)app->platform->main_thread().post([app, handler, launch = std::move(launch)] {
      if (handler) {
        handler(*app, launch);
      } else {
        show_main_window(*app);
      }
    });
  }
  std::mutex mutex_;
  bool ready_ = false;
  bool closed_ = false;
  DesktopApp* app_ = nullptr;
  std::function<void(DesktopApp&, const SecondLaunch&)> handler_;
  std::vector<SecondLaunch> pending_;
};

WebViewCallbacks main_view_callbacks(DesktopApp& app, const DesktopWiring& wiring) {
  WebViewCallbacks callbacks;
  if (wiring.on_page_load) {
    callbacks.on_page_load = [&app, hook = wiring.on_page_load](const std::string& url, LoadStage stage) {
      hook(app, url, stage);
    };
  }
  if (wiring.allow_navigation) {
    callbacks.allow_navigation = [&app, hook = wiring.allow_navigation](const std::string& url) {
      return hook(app, url);
    };
  }
  if (wiring.on_new_window) {
    callbacks.on_new_window = [&app, hook = wiring.on_new_window](const std::string& url) { hook(app, url); };
  }
  return callbacks;
}

void install_tray(DesktopApp& app, const DesktopWiring& wiring) {
  TraySpec spec;
  spec.id = kTrayIconId;
  spec.title = kTrayTitle;
  spec.tooltip = kTrayInitialTooltip;
  spec.icon_rgba = tray_template_image();
  spec.icon_name = kTrayIconName;
  // The application folder (where the front executable lives), not the process image: the two
  // differ once the desktop runs as a companion program.
  spec.icon_theme_path = (app.handle.bundle_root() / "share" / "icons").string();
  spec.entries = build_tray_menu_entries();
  spec.menu_on_left_click = false;
  MenuActions actions = wiring.menu;
  spec.on_menu = [&app, actions](const std::string& id) { handle_tray_menu_event(app, actions, id); };
  spec.on_icon = [&app](const TrayIconEvent& event) { handle_tray_icon_click(app, event); };
  // A panel that restarts can refuse the item each time: the log keeps the first failure of each
  // kind, so it says why the tray is missing without filling up.
  spec.on_failure = [&app, logged = std::make_shared<std::set<std::string>>()](const PlatformError& error) {
    if (!logged->insert(error.code).second) return;
    append_diagnostic_event(app.handle, setup_event("system_tray", "unavailable", error.code, error.message, false));
  };
  auto tray = app.platform->create_tray(std::move(spec));
  if (!tray) {
    append_diagnostic_event(app.handle,
                            setup_event("system_tray", "unavailable", "tray_install_failed", tray.error().message));
    return;
  }
  app.services.installed_tray = std::make_shared<InstalledTray>(InstalledTray{*tray});
  if (wiring.tray_built) wiring.tray_built(app, *tray);
}

void capture_frontend_address(DesktopApp& app, const AppContext& context, const DesktopWiring& wiring) {
  if (wiring.register_frontend_origin) wiring.register_frontend_origin(app, context);
  if (!wiring.capture_frontend_origin) return;
  auto window = main_webview_window(app);
  std::optional<std::string> url = window ? window->current_url() : std::nullopt;
  bool stored = url && wiring.capture_frontend_origin(app, *url);
  bool captured = wiring.frontend_origin_captured && wiring.frontend_origin_captured(app);
  if (stored || captured) return;
  if (!url) {
    append_diagnostic_event(
        app.handle, setup_event("native_frontend_capture", "failed", "native_frontend_url_unavailable",
                                "The initial WebView URL was unavailable; waiting for a native page-load event.", false));
  } else {
    append_diagnostic_event(
        app.handle,
        setup_event("native_frontend_capture", "failed", "native_frontend_url_rejected",
                    "The initial WebView URL is not an address of the embedded QEN Tavik interface and will not be "
                    "restored.",
                    false));
  }
}

}  // namespace

bool dispatch_shell_commands(DesktopApp& app, CommandInvocation& call) {
  std::expected<nlohmann::json, std::string> reply;
  if (call.command == "desktop_get_shell_view") {
    reply = desktop_get_shell_view(app);
  } else if (call.command == "desktop_set_shell_view") {
    reply = desktop_set_shell_view(app, call.args);
  } else {
    return false;
  }
  if (reply) {
    call.resolver->resolve(std::move(*reply));
  } else {
    call.resolver->reject(reply.error());
  }
  return true;
}

void hide_main_window_on_close(DesktopApp& app, WebViewWindow& window, WindowEvent& event) {
  if (window.label() != kMainWindowLabel || event.kind != WindowEventKind::CloseRequested) return;
  // Closing the window puts a finished update's result away: the window opens on start-up next.
  (void)dismiss_finished_update_session(app);
  // Read on every close, so a changed preference applies without a restart.
  if (!load_desktop_preferences(app.handle).hide_on_close) return;
  event.prevent_default = true;
  auto installed = app.services.installed_tray;
  if (installed && installed->tray && installed->tray->shown()) {
    (void)window.hide();
  } else {
    (void)window.minimize();
  }
}

std::string default_update_channel(const AppHandle& app, const CoreUpdateStatus& core_update) {
  bool core_stable = core_update.status == "managed_externally" ||
                     is_stable_core_version(core_update.current_version
                                                ? std::optional<std::string_view>(*core_update.current_version)
                                                : std::nullopt);
  return is_stable_app_version(app) && core_stable ? "stable" : "beta";
}

namespace {

// A file that is there but does not read (cut short by a crash or a full disk) still holds what
// the user chose: it is kept under a name of its own before the defaults take its place, and the
// log says where. Should it not move, the defaults are not written over it (they apply all the
// same, since nothing reads it). False: leave the file alone.
bool set_aside_unreadable_preferences(const AppHandle& app, const WallClock& clock) {
  auto aside = set_aside_preferences_file(app, clock.now());
  if (aside && !*aside) return true;
  if (aside) {
    append_diagnostic_event(
        app, setup_event("desktop_preferences", "recovery", "preferences_unreadable",
                         "The preferences file could not be read; it was kept as " + (*aside)->filename().string() +
                             " and the default preferences apply."));
    return true;
  }
  append_diagnostic_event(app, setup_event("desktop_preferences", "failed", "preferences_unreadable",
                                           "The preferences file could not be read, nor kept aside (" + aside.error() +
                                               "); it is left as it is and the default preferences apply."));
  return false;
}

// A file that is gone or does not read says nothing of launch at login, but the entry the user
// turned on is still there and starts the application at the next login: the switch says so.
bool login_entry_starts_us(LaunchAtLogin* login) {
  if (!login) return false;
  auto on = login->is_enabled();
  return on && *on;
}

}  // namespace

void migrate_desktop_preferences(const AppHandle& app, const CoreUpdateStatus& core_update, LaunchAtLogin* login,
                                 const WallClock& clock) {
  auto stored = load_stored_preferences(app);
  if (stored && stored->schema == kPreferencesSchema) return;
  DesktopPreferences next;
  if (stored) {
    next = stored->preferences;
    next.update_channel = "stable";
  } else {
    if (!set_aside_unreadable_preferences(app, clock)) return;
    next = default_desktop_preferences();
    next.launch_at_login = login_entry_starts_us(login);
    next.update_channel = default_update_channel(app, core_update);
  }
  (void)write_preferences_file(app, next);
}

namespace {

class SystemBrowserOpener final : public SystemOpener {
 public:
  explicit SystemBrowserOpener(AppHandle app) : app_(std::move(app)) {}
  std::expected<void, std::string> open_url(const std::string& url) override {
    return open_url_with_system_browser({}, url);
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    if (reveal_in_file_manager(path, app_.environment()).status == RevealStatus::Revealed) return {};
    return std::unexpected(std::string("The file manager could not be opened."));
  }

 private:
  AppHandle app_;
};

MenuActions menu_actions() {
  MenuActions actions;
  actions.restore_native_frontend = [](DesktopApp& app) { restore_native_frontend(app); };
  actions.start_tray_update_check = start_tray_update_check;
  actions.open_tray_dashboard_route = [](DesktopApp& app, const std::string& route) {
    open_tray_dashboard_route(app, route == "inbox" ? TrayRoute::Inbox : TrayRoute::Home);
  };
  return actions;
}

void select_core_runtime(DesktopApp& app, HeldRuntimeRecords* held) {
  auto updates = app.services.core_updates;
  if (!updates) return;
  StartupRuntimeInputs inputs;
  inputs.changes = held != nullptr ? RuntimeRecordChanges::Held : RuntimeRecordChanges::Immediate;
  HeldRuntimeRecords left = select_startup_runtime(app.handle, *updates, inputs);
  if (held != nullptr) *held = std::move(left);
}

void migrate_preferences(DesktopApp& app) {
  auto updates = app.services.core_updates;
  migrate_desktop_preferences(app.handle, updates ? core_update_status(*updates) : default_core_update_status(),
                              app.platform ? &app.platform->launch_at_login() : nullptr);
  // The launch-at-login switch is one of the preferences: an entry it left that no longer starts
  // anything is mended with them.
  if (app.platform) renew_stale_launch_at_login(app.handle, app.platform->launch_at_login());
}

}  // namespace

std::unique_ptr<SystemOpener> make_system_opener(const AppHandle& app) {
  return std::make_unique<SystemBrowserOpener>(app);
}

DesktopWiring desktop_wiring() {
  DesktopWiring wiring;
  wiring.dispatch = [](DesktopApp& app, CommandInvocation& call) { return dispatch_desktop_command(app, call); };
  // NativeFrontendOrigin is built with the other services, from the context (desktop/services.h).
  wiring.capture_frontend_origin = [](DesktopApp& app, const std::string& url) {
    return capture_native_frontend_origin(app, url);
  };
  wiring.frontend_origin_captured = native_frontend_origin_captured;
  wiring.on_page_load = [](DesktopApp& app, const std::string& url, LoadStage stage) {
    handle_page_load(app, url, stage);
    if (stage != LoadStage::Committed) return;
    auto address = parse_url(url);
    if (!address || !is_native_frontend_url(*address)) return;
    if (auto background = app.services.background) background->note_interface_loaded();
  };
  wiring.allow_navigation = [](DesktopApp& app, const std::string& url) { return allow_webview_navigation(app, url); };
  wiring.on_new_window = [](DesktopApp& app, const std::string& url) { handle_new_window_request(app, url); };
  wiring.tray_built = install_tray_controller;
  wiring.watch_notification_server = watch_notification_server;
  wiring.menu = menu_actions();
  // Every worker, the tray's among them, is joined inside the bounded wait once the application's
  // stop is requested: a Core command or feed read in flight at Quit then ends with it.
  wiring.join_services = stop_background_services;
  wiring.select_core_runtime = select_core_runtime;
  wiring.migrate_preferences = migrate_preferences;
  // Settings… from either menu brings our own interface back; the tray's update check and
  // dashboard routes come with the tray.
  wiring.menu.restore_native_frontend = [](DesktopApp& app) { restore_native_frontend(app); };
  wiring.store_claim_link = store_launch_claim_link;
  wiring.on_second_instance = on_second_instance;
  // The warmup thread, then the reporter, health observer and update scheduler.
  wiring.start_background_threads = start_background_threads;
  return wiring;
}

std::expected<void, std::string> setup_desktop_app(DesktopApp& app, const AppContext& context,
                                                   const DesktopWiring& wiring) {
  // 1. The launch event.
  append_diagnostic_event(app.handle, setup_event("desktop_launch", "started", std::nullopt,
                                                  "QEN Tavik Desktop native setup started."));
  // 2. A claim link among the arguments (points-claim hand-off).
  if (wiring.store_claim_link) wiring.store_claim_link(app);
  // 3. An empty NativeFrontendOrigin.
  if (wiring.register_frontend_origin) wiring.register_frontend_origin(app, context);

  // 4. The main window, from the context's configuration.
  const MainWindowConfig* config = context.window_config(kMainWindowLabel);
  if (config == nullptr) {
    append_diagnostic_event(app.handle,
                            setup_event("main_window", "failed", "main_window_install_failed", kMissingMainWindow));
    return std::unexpected(std::string(kMissingMainWindow));
  }
  auto window = app.platform->create_window(config->window_spec(), main_view_callbacks(app, wiring));
  if (!window) {
    append_diagnostic_event(app.handle,
                            setup_event("main_window", "failed", "main_window_install_failed", window.error().message));
    return std::unexpected(window.error().message);
  }
  if (wiring.window_open) wiring.window_open(app);

  // 5. The application menu; a failure leaves the window without one.
  MenuActions actions = wiring.menu;
  auto menu = app.platform->install_app_menu(
      build_app_menu(), [&app, actions](const std::string& id) { handle_app_menu_event(app, actions, id); });
  if (!menu) {
    append_diagnostic_event(app.handle,
                            setup_event("app_menu", "unavailable", "app_menu_install_failed", menu.error().message));
  }

  // 6. The tray; a failure leaves the application without one.
  install_tray(app, wiring);
  if (wiring.watch_notification_server) wiring.watch_notification_server(app);

  // 7. The address of our own interface, for later restores.
  capture_frontend_address(app, context, wiring);

  // 8.-13. Core runtime selection, preferences migration, warmup and the background threads.
  const bool settled = !wiring.start_settled || wiring.start_settled(app);
  HeldRuntimeRecords held;
  if (wiring.select_core_runtime) wiring.select_core_runtime(app, settled ? nullptr : &held);
  if (wiring.migrate_preferences && settled) wiring.migrate_preferences(app);
  if (wiring.start_background_threads) wiring.start_background_threads(app);
  if (wiring.started) wiring.started(app);
  // The Core this version chose becomes the managed runtime's choice once the start can no
  // longer be undone; should it still be watched, a later start decides again.
  if (!settled && !held.steps.empty() && wiring.start_settled(app) && app.services.core_updates) {
    (void)apply_held_runtime_records(std::move(held), *app.services.core_updates);
  }
  return {};
}

int run_desktop_app(RunOptions options) {
  auto report = options.report_error ? options.report_error : [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  // The application and its services, heap-owned and freed last: everything that borrows them
  // is stopped and joined first.
  auto root = std::make_unique<DesktopApp>();
  DesktopApp& app = *root;
  app.handle = options.handle;
  app.handle.stop = app.stop.get_token();
  app.args = options.args;
  app.cwd = options.cwd;

  // Single instance first: a second launch hands over its arguments and ends here.
  auto relay = std::make_shared<SecondLaunchRelay>();
  std::filesystem::path dir = options.instance_dir;
  if (dir.empty()) {
    auto found = single_instance_dir(app.handle.environment());
    if (!found) {
      report("QEN Tavik Desktop failed to start: " + found.error().message);
      return kFailedBuildExitCode;
    }
    dir = *found;
  }
  auto instance = SingleInstance::acquire(dir,
                                          SecondLaunch{app.args, app.cwd,
                                                       launch_activation_token(app.handle.environment())},
                                          [relay](SecondLaunch launch) { relay->deliver(std::move(launch)); },
                                          options.instance_timing);
  if (!instance) {
    report("QEN Tavik Desktop failed to start: " + instance.error().message);
    return kFailedBuildExitCode;
  }
  if (std::holds_alternative<SingleInstance::Forwarded>(*instance)) {
    // This build runs: handing over to the running instance is a start as good as any.
    (void)confirm_start();
    return 0;
  }

  // The dispatcher.
  auto dispatch = options.wiring.dispatch ? options.wiring.dispatch : dispatch_shell_commands;
  CommandHandler handler = [&app, dispatch](CommandInvocation& call) { return dispatch(app, call); };

  // The application context, on a thread of its own with an 8 MiB stack.
  std::optional<AppContext> context;
  bool context_failed = false;
  auto thread = NamedThread::start({"tavik-context", kContextThreadStack}, [&] {
    try {
      build_app_context_shim(&context, EmbeddedAssetTable::from_static_data());
    } catch (...) {
      context_failed = true;
    }
  });
  if (!thread) {
    report("unable to create thread with 8MiB stack");
    return kFailedBuildExitCode;
  }
  thread->join();
  if (context_failed || !context) {
    report("QEN Tavik Desktop failed to build its application context.");
    return kFailedBuildExitCode;
  }

  // The services, in their order (ShellViewController starts at "startup").
  if (options.register_first) options.register_first(app);
  build_desktop_services(app, *context);
  // What the window's lists leave out of the Core's records is said in this application's log,
  // for as long as this application runs.
  set_interface_fit_notice([handle = app.handle](const DiagnosticEvent& event) { append_diagnostic_event(handle, event); });
  struct NoticeEnd {
    ~NoticeEnd() { set_interface_fit_notice(nullptr); }
  } notice_end;

  // The platform (the framework's application).
  if (!options.make_platform) {
    report("QEN Tavik Desktop failed to start: no platform is available");
    return kFailedBuildExitCode;
  }
  auto platform = options.make_platform(*context, handler);
  if (!platform) {
    report("QEN Tavik Desktop failed to start: " + platform.error().message);
    return kFailedBuildExitCode;
  }
  app.platform = platform->get();
  app.platform->set_window_event_handler(
      [&app](WebViewWindow& window, WindowEvent& event) { hide_main_window_on_close(app, window, event); });
  relay->open(app, options.wiring.on_second_instance);

  bool setup_failed = false;
  int code = app.platform->run_event_loop([&] {
    if (auto setup = setup_desktop_app(app, *context, options.wiring); !setup) {
      report("Failed to setup app: " + setup.error());
      setup_failed = true;
      app.platform->request_exit(1);
    }
  });
  relay->close();
  if (setup_failed) code = 1;
  // The tray's own threads first: they post to the main thread and read the platform.
  if (options.wiring.stop_services) options.wiring.stop_services(app);
  stop_background_work(app, options.shutdown, [&] {
    // A worker that ignores the stop must not keep a quitting application alive.
    report("QEN Tavik Desktop: background work did not stop in time; exiting.");
    if (options.shutdown.abandon) options.shutdown.abandon(code);
  }, [&] {
    // The background threads and the site's workers, while the platform and the state they use exist.
    if (options.wiring.join_services) options.wiring.join_services(app);
  });
  app.platform = nullptr;
  platform->reset();
  return code;
}

bool stop_background_work(DesktopApp& app, const ShutdownOptions& options, const std::function<void()>& on_overrun,
                          const std::function<void()>& join_first) {
  app.stop.request_stop();
  // A delivery or permission read in flight may wait for a server that never answers: it ends
  // now, so the pool's join below is not held by it.
  if (app.platform) app.platform->notifier().close();
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Platform* platform = app.platform;
  auto join_everything = [&app, platform, done, &join_first] {
    if (join_first) join_first();
    if (platform) platform->blocking_pool().shutdown();
    app.threads.stop_and_join();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  };
  auto joiner = NamedThread::start({"tavik-shutdown", 0}, join_everything);
  if (!joiner) {
    join_everything();  // no thread to spare for the watch: join here
    return true;
  }
  bool in_time;
  {
    std::unique_lock lock(done->mutex);
    in_time = done->cv.wait_for(lock, options.bound, [&] { return done->done; });
  }
  if (!in_time && on_overrun) on_overrun();  // normally ends the process
  joiner->join();
  return in_time;
}

}  // namespace tavik
