// The tray, wired to the application: set-up step 6 once the tray exists (TrayController with the
// real notices and Desktop update status, the update services of the tray's update check, the
// tray status thread and the end-to-end hook), and the update services themselves: the visible
// session's controller and its event, Core update discovery, the Desktop self-update. The one
// service not wired here yet is the visible Core update session's run: the hook below.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "startup/background.h"
#include "tray/update_check.h"

namespace tavik {

// Runs one visible Core update session to its end on the calling thread (blocking), as the Core
// update module's run_core_update_session does. Connect it here when that module's run is in the
// application; while it is empty, a tray update that finds a newer Core answers
// "core_update_session_unavailable".
std::function<void(DesktopApp&)> visible_core_update_session_hook();

// The tray update check's services over the application's services.
std::shared_ptr<TrayUpdateServices> make_tray_update_services(DesktopApp& app);

// The tray's part of the background threads: the warmup's first result on the tray, then the live
// status refresh each minute. Both find the tray when it exists and do nothing otherwise.
void add_tray_background_hooks(DesktopApp& app, BackgroundHooks& hooks);

// Set-up step 6 when the tray was built. A refused tray status thread ends the process (101).
void install_tray_controller(DesktopApp& app, std::shared_ptr<Tray> tray);

// The event the window hears when a notification server starts or changes.
inline constexpr const char* kNotificationServerEvent = "desktop-notification-server";
// From set-up on, each notification server that takes over gets the decision notice no server
// took (while approvals still wait), and the window hears of it.
void watch_notification_server(DesktopApp& app);

}  // namespace tavik
