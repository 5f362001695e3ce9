// The desktop mode's run function and set-up: the single instance, the application context built
// on its own 8 MiB thread, the composition root's services (desktop/services.h), the platform,
// the event loop, the set-up steps that run once inside it, and the ordered shutdown after it
// (stop, join every worker, free the platform, then the services and the application). Steps
// owned by other modules come in through DesktopWiring (each a marked place; an unset hook skips
// its step). Runs on the main thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "records/core_update_status.h"
#include "support/clock.h"
#include "shell/menu.h"
#include "startup/runtime_selection.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace tavik {

inline constexpr std::size_t kContextThreadStack = 8'388'608;
inline constexpr int kFailedBuildExitCode = 101;
inline constexpr const char* kMissingMainWindow = "The main window configuration is missing.";

// The steps of set-up and the handlers that belong to other modules. The services themselves are
// not wired here: the run function builds them once, in the composition root (desktop/services.h).
struct DesktopWiring {
  // The command dispatcher; unset: the shell-view commands alone answer, every other name is refused.
  std::function<bool(DesktopApp&, CommandInvocation&)> dispatch;
  // A second launch handed over its arguments (called on the main thread).
  std::function<void(DesktopApp&, const SecondLaunch&)> on_second_instance;

  // Set-up step 2: keep the first claim link among the arguments.
  std::function<void(DesktopApp&)> store_claim_link;
  // Steps 3 and 7: register NativeFrontendOrigin (from the context's window and interface
  // settings); capture an address (true: stored); whether one is stored.
  std::function<void(DesktopApp&, const AppContext&)> register_frontend_origin;
  std::function<bool(DesktopApp&, const std::string& url)> capture_frontend_origin;
  std::function<bool(DesktopApp&)> frontend_origin_captured;
  // The main web view's three callbacks.
  std::function<void(DesktopApp&, const std::string& url, LoadStage)> on_page_load;
  std::function<bool(DesktopApp&, const std::string& url)> allow_navigation;
  std::function<void(DesktopApp&, const std::string& url)> on_new_window;
  // Step 6, when the tray was built: TrayController, the tray status thread, the test hook.
  std::function<void(DesktopApp&, std::shared_ptr<Tray>)> tray_built;
  // Step 4, once the main window is open: this version has loaded its libraries and shows
  // itself, which is all the first start of an update has to show.
  std::function<void(DesktopApp&)> window_open;
  // Before the Core selection, and again once set-up has ended: whether nothing can undo this
  // start any more. Unset: true. When false the migration waits for a later start, and the Core
  // selection's record changes wait for the end of set-up, so a version put back never finds
  // records it cannot read, nor a Core it did not choose.
  std::function<bool(DesktopApp&)> start_settled;
  // After step 6: a notification server that starts or changes later is answered (what no server
  // took is announced, the settings screen reads availability again).
  std::function<void(DesktopApp&)> watch_notification_server;
  // Steps 8 to 13: Core runtime selection, preferences migration, the background threads. The
  // selection puts its record changes into `held` when it is given one (the start may still be
  // undone), else makes them at once.
  std::function<void(DesktopApp&, HeldRuntimeRecords* held)> select_core_runtime;
  std::function<void(DesktopApp&)> migrate_preferences;
  std::function<void(DesktopApp&)> start_background_threads;
  // Last step of set-up: the window (and the tray, when there is one) is up, so this version has
  // shown that it starts (an update's previous version may go now).
  std::function<void(DesktopApp&)> started;
  // After the event loop, before the platform goes: stops and joins the threads services own.
  std::function<void(DesktopApp&)> stop_services;
  // Then, inside the bounded shutdown wait: stops and joins the background threads and the site's
  // workers.
  std::function<void(DesktopApp&)> join_services;

  MenuActions menu;
};

// How the application stops its background work once the event loop has ended: the stop token is
// requested (running Core commands have their process group killed), the blocking pool and the
// thread group are joined. Past `bound` the process is ended through `abandon` with the exit code.
struct ShutdownOptions {
  std::chrono::milliseconds bound{5000};
  std::function<void(int code)> abandon = [](int code) { ::_exit(code); };
};

struct RunOptions {
  std::vector<std::string> args;  // the process arguments, the program path included
  std::string cwd;
  AppHandle handle;
  DesktopWiring wiring;
  // Builds the platform once the context exists; tests pass a fake.
  std::function<PlatformResult<std::unique_ptr<Platform>>(const AppContext&, CommandHandler)> make_platform;
  // Where the single-instance lock and socket live; empty: single_instance_dir of the environment.
  std::filesystem::path instance_dir;
  SingleInstanceTiming instance_timing;
  // Standard error, as a seam for tests.
  std::function<void(const std::string& line)> report_error;
  // Runs before the composition root builds its services: a slot it sets in app.services is
  // kept in place of the service's default (tests: release endpoints on loopback).
  std::function<void(DesktopApp&)> register_first;
  ShutdownOptions shutdown;
};

// Builds and runs the application; returns the process's exit code.
int run_desktop_app(RunOptions options);

// Requests the application's stop, closes the notifier (ending the waits on its server) and joins
// its blocking pool and threads; true when they ended within options.bound. Past the bound on_overrun runs (it normally ends the process), then the
// join goes on. Call it after the event loop has ended, before the platform is freed.
bool stop_background_work(DesktopApp& app, const ShutdownOptions& options, const std::function<void()>& on_overrun,
                          const std::function<void()>& join_first = {});

// Set-up, once, on the main thread inside the event loop. An error stops the application.
std::expected<void, std::string> setup_desktop_app(DesktopApp& app, const AppContext& context,
                                                   const DesktopWiring& wiring);

// The window-close handler: for the main window's close request, reads hideOnClose from the
// preferences file (every time) and, when true, keeps the window: hidden when a shown tray can
// bring it back, else minimised (a hidden window without a tray could never be reached again).
void hide_main_window_on_close(DesktopApp& app, WebViewWindow& window, WindowEvent& event);

// The tray set-up built, kept in its service slot so the close handler can ask it.
struct InstalledTray {
  std::shared_ptr<Tray> tray;
};

// Brings desktop-preferences.json to the current schema: a current file is left alone, an older
// complete one keeps its three switches with the channel "stable", anything else becomes the
// defaults with the channel of this Desktop and Core, and launch at login on exactly when `login`
// says its entry would start the application (the choice the user left on disk; null: off), so
// the switch and the next login agree. A file there that does not read is first moved aside
// (set_aside_preferences_file, named after `clock`'s time) with one diagnostic event; one that
// cannot be moved is left in place. A write failure is dropped (tried next start). The login entry
// itself is only read.
void migrate_desktop_preferences(const AppHandle& app, const CoreUpdateStatus& core_update, LaunchAtLogin* login,
                                 const WallClock& clock = system_wall_clock());
// "stable" when both this Desktop's version and the Core count as stable, else "beta".
std::string default_update_channel(const AppHandle& app, const CoreUpdateStatus& core_update);

// The system opener: addresses through the system browser, files through the file manager.
std::unique_ptr<SystemOpener> make_system_opener(const AppHandle& app);

// The application's wiring: its dispatcher, navigation handlers, application menu actions, Core
// runtime selection, preferences migration and the warmup thread.
DesktopWiring desktop_wiring();

// The dispatcher used until the full one is wired: the two shell-view commands.
bool dispatch_shell_commands(DesktopApp& app, CommandInvocation& call);

}  // namespace tavik
