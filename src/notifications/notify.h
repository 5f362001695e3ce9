// Native notices on top of the platform's Notifier: delivery with its registry entry and click
// action, the fire-and-forget tray notice (dropped when the user turned notifications off), the
// inbox action, and the bodies of the three notification commands of the settings screen.
// Delivery and permission reads block up to the platform's answer: never on the main thread
// (there they fail at once with the "unavailable" text). No command writes a diagnostic event.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notifications/registry.h"
#include "platform/platform.h"

namespace tavik {

inline constexpr const char* kNotificationsUnavailable =
    "Native notifications are unavailable. Open the inbox from the tray.";
inline constexpr const char* kNotificationPermissionMissing =
    "Notification permission is not granted. Open the inbox from the tray.";
inline constexpr const char* kNotificationNotConfirmed =
    "Notification delivery was not confirmed. Open the inbox from the tray.";

struct TrayNotification {
  std::string body;
  std::string title;
  bool opens_inbox = false;
};

TrayNotification new_tray_notification(std::string title, std::string body);

// What a click on an inbox notice runs (on the main thread); registered by the desktop's wiring,
// which binds it to the application it owns.
struct NotificationInboxAction {
  std::function<void()> open_inbox;
};

struct NotificationServices {
  Notifier* notifier = nullptr;
  MainThread* main = nullptr;
  std::shared_ptr<NotificationRegistry> registry;
};

NotificationServices notification_services(DesktopApp& app);

std::expected<void, std::string> deliver_native_notification(const NotificationServices& services,
                                                             const std::string& title, const std::string& body,
                                                             std::function<void()> action);

// Queues the inbox route on the main thread.
void activate_inbox_notice(DesktopApp& app);
// The same as a value that owns what it needs (the main thread and the registered action), for
// a notice whose click may come long after the caller is gone; empty without either.
std::function<void()> inbox_notice_action(DesktopApp& app);

// Reads the preferences, then delivers on a blocking worker; the result is dropped. The task owns
// copies of what it uses and never reaches back into the application.
void post_tray_notification(DesktopApp& app, TrayNotification notice);

// The three commands' answers: ok and the sentence for the user.
struct NotificationCommandReply {
  bool ok = false;
  std::string message;
};

NotificationCommandReply test_notification_task(DesktopApp& app);
NotificationCommandReply run_test_notification(DesktopApp& app);
NotificationCommandReply notification_permission_task(DesktopApp& app);

// The desktop's notification settings programs, tried in order; a program is started only when
// its file exists. `start` starts one without waiting for it (false: it could not be started).
struct SettingsProgram {
  std::string path;
  std::vector<std::string> args;
};
std::vector<SettingsProgram> notification_settings_programs();
using ProgramStarter = std::function<bool(const SettingsProgram&)>;
bool start_detached_program(const AppHandle& app, const SettingsProgram& program);
NotificationCommandReply open_notification_settings_task(const std::vector<SettingsProgram>& programs,
                                                         const ProgramStarter& start);
NotificationCommandReply open_notification_settings_task(DesktopApp& app);

}  // namespace tavik
