// The composition root: the one struct that owns the desktop application's long-lived services,
// built in one place (build_desktop_services) in their fixed order and kept until the run function
// has stopped every worker (stop_background_work) and freed the platform. Nothing else creates them.
//
// The command arms and the shell helpers still reach a service through the application's state
// store, under its type; build_desktop_services publishes each one there. The root, not the store,
// decides what exists: the store only lends.
//
// Adding a service: give it a member in its slot below (slots keep the creation order), create it
// in build_desktop_services, publish it when a lower layer looks it up, and start any thread it
// needs in app.threads (joined at shutdown; never a detached thread). A blocking task goes to the
// platform's blocking pool, which is shut down at the same point.
#pragma once

#include <memory>

#include "app_context/app_context.h"
#include "core_update/release_fetch.h"
#include "core_update/types.h"
#include "platform/platform.h"
#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "startup/live_status.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"

namespace tavik {

struct DesktopServices {
  // ---- the shared state, in creation order ----
  std::shared_ptr<SnapshotCache> snapshot_cache;
  std::shared_ptr<CoreUpdateController> core_updates;
  // Where Core releases are looked up: the build settings (tests register loopback ones first).
  std::shared_ptr<ReleaseEndpoints> release_endpoints;
  // Slot: the update services (DesktopUpdateController, UpdateCoordinator, UpdateSessionController),
  // created here in this order when the Desktop's own update and the visible update session come.
  std::shared_ptr<NavigationController> navigation;
  std::shared_ptr<CoreStatusReader> status_reader;
  std::shared_ptr<ShellViewController> shell_view;
  std::shared_ptr<CoreWarmup> warmup;

  // ---- the ones set-up adds ----
  // Built from the application context (its main window and interface settings); set-up step 3
  // finds it registered.
  std::shared_ptr<NativeFrontendOrigin> frontend_origin;
  // Slot: the tray (TrayController, its status thread), the notification registry and the tray
  // update check, created at set-up step 6 when the tray was built.
  // Slot: the maker's site services (device identity, claim hand-off, first-launch report).
  // Slot: the background threads after start-up (warmup reporter, health observer, update
  // scheduler) start in app.threads at set-up steps 11 to 13.
  // The system opener is the platform's (Platform::opener), built by the GTK entry.
};

// Creates the shared state in its order, then NativeFrontendOrigin from the context (empty until
// set-up captures our interface's address), and publishes each to app.state. Once, before the loop.
DesktopServices build_desktop_services(DesktopApp& app, const AppContext& context);

}  // namespace tavik
