#include "desktop/services.h"

#include "bridge/self_update_commands.h"
#include "bridge/update_session_commands.h"
#include "desktop/background_wiring.h"
#include "notifications/notify.h"
#include "tray/routes.h"
#include "tray/tray_threads.h"

namespace tavik {
namespace {

template <class T>
std::shared_ptr<T> publish(DesktopApp& app, std::shared_ptr<T> service) {
  (void)app.state.manage(service);  // false only when a test registered its own first
  return app.state.try_get<T>();
}

}  // namespace

DesktopServices build_desktop_services(DesktopApp& app, const AppContext& context) {
  DesktopServices s;
  s.snapshot_cache = publish(app, std::make_shared<SnapshotCache>());
  s.core_updates = publish(app, std::make_shared<CoreUpdateController>());
  s.release_endpoints = publish(app, std::make_shared<ReleaseEndpoints>());
  // The Desktop update controller, the update coordinator and the session controller.
  register_desktop_update_state(app);
  s.navigation = publish(app, std::make_shared<NavigationController>());
  s.status_reader = publish(app, std::make_shared<CoreStatusReader>());
  s.shell_view = publish(app, std::make_shared<ShellViewController>());
  s.warmup = publish(app, std::make_shared<CoreWarmup>());
  // The site's workers and the background threads after start-up (they find the warmup and the
  // update controller above).
  register_background_services(app);
  // The tray's threads (stopped before the rest at Quit) and what a notification click opens.
  (void)app.state.manage(std::make_shared<TrayThreads>());
  // The click runs on the main thread while the loop runs, and the root owns the application.
  (void)app.state.manage(std::make_shared<NotificationInboxAction>(
      NotificationInboxAction{[&app] { open_tray_dashboard_route(app, TrayRoute::Inbox); }}));
  // One set of Core update services for the window's session, the tray, the schedule and the command.
  register_core_update_services(app);
  s.frontend_origin = publish(app, std::make_shared<NativeFrontendOrigin>(native_frontend_config(context)));
  return s;
}

}  // namespace tavik
