// Native notices on top of the platform's Notifier: delivery with its registry entry and click
// action, the fire-and-forget tray notice (dropped when the user turned notifications off), the
// actions of a click (the inbox, or the window as it is), and the bodies of the three
// notification commands of the settings screen. Delivery and permission reads block up to the
// platform's answer: never on the main thread (there they fail at once with the "unavailable"
// text). No command writes a diagnostic event; a tray notice that was not shown is logged, once
// per kind of failure.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// What a click on a notice runs (on the main thread): the inbox for an inbox notice, the main
// window as it is for any other. Registered by the desktop's wiring, which binds them to the
// application it owns.
struct NotificationInboxAction {
  std::function<void()> open_inbox;
  std::function<void()> show_window;
};

struct NotificationServices {
  Notifier* notifier = nullptr;
  MainThread* main = nullptr;
  std::shared_ptr<NotificationRegistry> registry;
};

NotificationServices notification_services(DesktopApp& app);

// Why a notice was not shown: a stable code and the sentence for the user.
struct NoticeFailure {
  std::string code;
  std::string message;
};

// No notification server answered (none is there, or it did not answer in time), or the one that
// took the notice never confirmed it (it was withdrawn): the notice was not shown, and a later
// post can still show it.
bool worth_posting_again(const NoticeFailure& failure);

std::expected<void, NoticeFailure> deliver_notice(const NotificationServices& services, const std::string& title,
                                                  const std::string& body, std::function<void()> action);
// The same with the user's sentence alone.
std::expected<void, std::string> deliver_native_notification(const NotificationServices& services,
                                                             const std::string& title, const std::string& body,
                                                             std::function<void()> action);

// The kinds of failed tray notices the diagnostic log has been told of: a kind is logged once,
// not at every refresh that tries again, until a notice is shown again.
class NoticeFailureLog {
 public:
  // True the first time a kind fails since the last notice shown.
  bool first(const std::string& code);
  void shown();

 private:
  std::mutex mutex_;
  std::set<std::string> logged_;
};

// Queues the inbox route on the main thread.
void activate_inbox_notice(DesktopApp& app);
// The same as a value that owns what it needs (the main thread and the registered action), for
// a notice whose click may come long after the caller is gone; empty without either.
std::function<void()> inbox_notice_action(DesktopApp& app);
// Likewise, the main window brought forward as it is.
std::function<void()> show_window_notice_action(DesktopApp& app);

// Reads the preferences, then delivers on a blocking worker. A failure goes to the diagnostic log
// (once per kind) and, when a later post may still show it, to `unheard` (on that worker). The task
// owns copies of what it uses and never reaches back into the application.
void post_tray_notification(DesktopApp& app, TrayNotification notice, std::function<void()> unheard = {});
// The worker's part: delivers, and logs a failure unless `log` has heard of its kind already.
std::expected<void, NoticeFailure> deliver_tray_notice(const AppHandle& handle, const NotificationServices& services,
                                                       NoticeFailureLog* log, const TrayNotification& notice,
                                                       std::function<void()> action);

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
