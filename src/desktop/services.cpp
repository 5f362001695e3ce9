#include "desktop/services.h"

#include "bridge/core_update_command.h"
#include "bridge/update_session_commands.h"
#include "core_update/coordinator.h"
#include "core_update/release_fetch.h"
#include "core_update/types.h"
#include "core_update/update_session.h"
#include "desktop/background_wiring.h"
#include "desktop_update/desktop_update.h"
#include "desktop_update/status.h"
#include "notifications/notify.h"
#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "site/site_workers.h"
#include "startup/background.h"
#include "startup/live_status.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"
#include "tray/routes.h"
#include "tray/tray_threads.h"

namespace tavik {
namespace {

// The slot's default, unless a test put its own there first.
template <class T, class Make>
void fill(std::shared_ptr<T>& slot, Make make) {
  if (!slot) slot = make();
}

template <class T>
std::shared_ptr<T> make_default() {
  return std::make_shared<T>();
}

}  // namespace

void build_desktop_services(DesktopApp& app, const AppContext& context) {
  DesktopServices& s = app.services;
  fill(s.snapshot_cache, make_default<SnapshotCache>);
  fill(s.core_updates, make_default<CoreUpdateController>);
  fill(s.release_endpoints, make_default<ReleaseEndpoints>);
  fill(s.desktop_updates, [&] { return std::make_shared<DesktopUpdateController>(app.handle.version); });
  fill(s.desktop_update_workers, make_default<DesktopUpdateWorkers>);
  fill(s.update_coordinator, make_default<UpdateCoordinator>);
  fill(s.update_sessions, make_default<UpdateSessionController>);
  fill(s.navigation, make_default<NavigationController>);
  fill(s.status_reader, make_default<CoreStatusReader>);
  fill(s.shell_view, make_default<ShellViewController>);
  fill(s.warmup, make_default<CoreWarmup>);
  // One set of Core update services for the window's session, the tray, the schedule and the command.
  fill(s.core_update_services, [&] { return make_core_update_services(app); });
  fill(s.core_update_run, [&] { return make_core_update_run_hook(s.core_update_services); });
  // The site's workers and the background threads after start-up, over the services above.
  fill(s.site, [&] { return make_site_workers(app.handle); });
  fill(s.background, [&] { return make_background_threads(app); });
  // The tray's threads (stopped before the rest at Quit) and what a notification click opens: the
  // click runs on the main thread while the loop runs, and the root owns the application.
  fill(s.tray_threads, make_default<TrayThreads>);
  fill(s.notification_inbox, [&] {
    return std::make_shared<NotificationInboxAction>(NotificationInboxAction{
        [&app] { open_tray_dashboard_route(app, TrayRoute::Inbox); }, [&app] { show_main_window(app); }});
  });
  fill(s.notice_failures, make_default<NoticeFailureLog>);
  fill(s.frontend_origin, [&] { return std::make_shared<NativeFrontendOrigin>(native_frontend_config(context)); });
}

}  // namespace tavik
