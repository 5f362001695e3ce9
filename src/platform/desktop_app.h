// The running application as commands, menus and threads receive it, and its services by name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "platform/threads.h"
#include "platform/worker_group.h"

namespace tavik {

class Platform;

// The services of the layers above, declared only: this layer names them and includes none of them.
class BackgroundThreads;
class CoreStatusReader;
class CoreUpdateController;
struct CoreUpdateRunHook;
struct CoreUpdateServices;
class CoreWarmup;
class DesktopUpdateController;
struct DesktopUpdateSettings;
class DesktopUpdateWorkers;
struct InstalledTray;
class NativeFrontendOrigin;
class NavigationController;
class NoticeFailureLog;
struct NotificationInboxAction;
struct ReleaseEndpoints;
class ShellViewController;
class SiteWorkers;
class SnapshotCache;
class TrayController;
struct TrayThreads;
struct TrayUpdateServices;
class UpdateCoordinator;
class UpdateSessionController;

// The application's long-lived services by name, in the order the composition root creates them
// (desktop/services.h). Each slot is written once, on the main thread, before any thread or command
// that reads it can run: by build_desktop_services before the event loop, or by the set-up step
// named beside it before the threads it feeds start; after that a slot is only read, so readers on
// any thread need no lock. Null: not built (a test may leave out what it does not use, or set a
// slot first to put its own in place). Every slot is released only after the workers are joined.
struct DesktopServices {
  std::shared_ptr<SnapshotCache> snapshot_cache;
  std::shared_ptr<CoreUpdateController> core_updates;
  std::shared_ptr<ReleaseEndpoints> release_endpoints;  // the build's; tests point them at loopback
  std::shared_ptr<DesktopUpdateSettings> desktop_update_settings;  // tests only; null: the build's feed and key
  std::shared_ptr<DesktopUpdateController> desktop_updates;
  std::shared_ptr<DesktopUpdateWorkers> desktop_update_workers;
  std::shared_ptr<UpdateCoordinator> update_coordinator;
  std::shared_ptr<UpdateSessionController> update_sessions;
  std::shared_ptr<NavigationController> navigation;
  std::shared_ptr<CoreStatusReader> status_reader;
  std::shared_ptr<ShellViewController> shell_view;
  std::shared_ptr<CoreWarmup> warmup;
  std::shared_ptr<SiteWorkers> site;
  std::shared_ptr<BackgroundThreads> background;
  std::shared_ptr<TrayThreads> tray_threads;
  std::shared_ptr<NotificationInboxAction> notification_inbox;
  std::shared_ptr<NoticeFailureLog> notice_failures;
  std::shared_ptr<CoreUpdateServices> core_update_services;
  std::shared_ptr<CoreUpdateRunHook> core_update_run;
  std::shared_ptr<NativeFrontendOrigin> frontend_origin;
  // Set-up step 6, when the tray was built, before the tray status thread starts.
  std::shared_ptr<InstalledTray> installed_tray;
  std::shared_ptr<TrayController> tray;
  std::shared_ptr<TrayUpdateServices> tray_updates;
};

// The running application as commands, menus and threads receive it: the application handle
// (version, data directory, environment, executable), the platform, the services, the
// process arguments, and the owners of its background work: `stop` is requested when the event
// loop ends (handle.stop is its token) and `threads` holds every long-lived thread, joined before
// the platform and the services go. Blocking command tasks run on the platform's pool, shut down then too.
struct DesktopApp {
  AppHandle handle;
  Platform* platform = nullptr;
  DesktopServices services;
  std::vector<std::string> args;
  std::string cwd;
  std::stop_source stop;
  WorkerGroup threads;

  DesktopApp() = default;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
};

}  // namespace tavik
