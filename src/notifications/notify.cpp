/*
 * Turns a request for a desktop notice into a registry entry, a call to the notifier and a result
 * the caller can act on. Deliveries go through deliver_notice, which checks permission, registers
 * the click action and only then shows the notice. Tray notices do this on a pool worker and
 * report failures to the log; the test command does it on the calling thread and returns a
 * sentence. Click actions are built beforehand as closures that hold the main thread and the work,
 * not the application.
 */
#include "notifications/notify.h"

#include <filesystem>

#include "platform/posix/child_process.h"
#include "records/diagnostics.h"
#include "records/preferences.h"

namespace tavik {

// The initialiser follows the struct's field order, body before title; both are strings, so a swap
// would compile and show them exchanged.
TrayNotification new_tray_notification(std::string title, std::string body) {
  return TrayNotification{std::move(body), std::move(title), false};
}

// Without a platform the notifier and main thread stay null; deliver_notice and
// notification_permission_task test for that and answer that notices are unavailable.
NotificationServices notification_services(DesktopApp& app) {
  NotificationServices services;
  if (app.platform != nullptr) {
    services.notifier = &app.platform->notifier();
    services.main = &app.platform->main_thread();
  }
  services.registry = notification_registry();
  return services;
}

namespace {

constexpr const char* kUnavailableCode = "notifications_unavailable";
constexpr const char* kServerSilentCode = "notification_server_silent";
constexpr const char* kNotConfirmedCode = "notification_not_confirmed";

std::unexpected<NoticeFailure> failure(const char* code, std::string message) {
  return std::unexpected(NoticeFailure{code, std::move(message)});
}

// What the diagnostic log says of each kind of failure.
std::string failure_detail(const NoticeFailure& failure) {
  if (failure.code == kUnavailableCode) return "No notification server answered; the notice was not shown.";
  if (failure.code == kServerSilentCode) {
    return "The notification server did not answer in time; the notice was not shown.";
  }
  if (failure.code == kNotConfirmedCode) return "The notification server did not confirm the notice.";
  // Codes without a sentence of their own, the missing permission and the busy registry, log the
  // user's message.
  return failure.message;
}

}  // namespace

// The comparison is by text, since code is a std::string. A refused permission or a full registry
// is left out, so `unheard` is not called for those.
bool worth_posting_again(const NoticeFailure& failure) {
  return failure.code == kUnavailableCode || failure.code == kServerSilentCode || failure.code == kNotConfirmedCode;
}

std::expected<void, NoticeFailure> deliver_notice(const NotificationServices& services, const std::string& title,
                                                  const std::string& body, std::function<void()> action) {
  // The null tests come first, so services.main is dereferenced only when it is set.
  if (services.notifier == nullptr || services.registry == nullptr || services.main == nullptr ||
      services.main->is_main_thread()) {
    return failure(kUnavailableCode, kNotificationsUnavailable);
  }
  auto permission = services.notifier->permission();
  if (permission == NotificationPermission::Unavailable) return failure(kUnavailableCode, kNotificationsUnavailable);
  // An unreadable permission gets the silent-server code, which worth_posting_again accepts, yet
  // the user reads the sentence for a missing permission.
  if (permission == NotificationPermission::Unknown) return failure(kServerSilentCode, kNotificationPermissionMissing);
  if (permission != NotificationPermission::Granted) {
    return failure("notification_permission_missing", kNotificationPermissionMissing);
  }

  // Must be read before the move below, which leaves `action` unspecified. A notice without an
  // action still gets an entry, but no default action.
  const bool clickable = static_cast<bool>(action);
  auto id = services.registry->add(std::move(action));
  if (!id) return failure("notifications_busy", id.error());

  NativeNotice notice;
  notice.id = *id;
  notice.title = title;
  notice.body = body;
  notice.default_action = clickable;
  // The registry lives to the end of the process; the answer may come long after this returns.
  notice.on_response = [registry = services.registry](const std::string& notice_id, bool clicked) {
    registry->respond(notice_id, clicked);
  };
  // The entry exists before the notice is shown, so a click that arrives while show is still
  // running finds it. After a failure the entry is dropped, which frees its place and makes a late
  // click do nothing, and the withdrawal covers a notice that appeared without being confirmed.
  if (auto shown = services.notifier->show(notice); !shown) {
    services.registry->forget(*id);
    services.notifier->withdraw(*id);
    return failure(kNotConfirmedCode, kNotificationNotConfirmed);
  }
  return {};
}

std::expected<void, std::string> deliver_native_notification(const NotificationServices& services,
                                                             const std::string& title, const std::string& body,
                                                             std::function<void()> action) {
  auto delivered = deliver_notice(services, title, body, std::move(action));
  if (!delivered) return std::unexpected(std::move(delivered.error().message));
  return {};
}

// insert reports true only for a new code: two failures with the same code give true, then false,
// and true again after shown() clears the set. Tasks on different workers can share one log, hence
// the lock.
bool NoticeFailureLog::first(const std::string& code) {
  std::lock_guard lock(mutex_);
  return logged_.insert(code).second;
}

void NoticeFailureLog::shown() {
  std::lock_guard lock(mutex_);
  logged_.clear();
}

namespace {

std::function<void()> on_main_thread(DesktopApp& app, const std::function<void()>& work) {
  if (!work || app.platform == nullptr) return {};
  // The closure keeps a raw pointer to the main thread, which must therefore outlive any notice
  // that can still be clicked; `work` is copied.
  MainThread* main = &app.platform->main_thread();
  // A refusal to queue (the loop has ended) drops the click.
  return [main, work] { (void)main->post(work); };
}

}  // namespace

std::function<void()> inbox_notice_action(DesktopApp& app) {
  auto action = app.services.notification_inbox;
  return action ? on_main_thread(app, action->open_inbox) : std::function<void()>{};
}

std::function<void()> show_window_notice_action(DesktopApp& app) {
  auto action = app.services.notification_inbox;
  return action ? on_main_thread(app, action->show_window) : std::function<void()>{};
}

void activate_inbox_notice(DesktopApp& app) {
  if (auto action = inbox_notice_action(app)) action();
}

void post_tray_notification(DesktopApp& app, TrayNotification notice, std::function<void()> unheard) {
  // The preference is read when the notice is posted, so turning notifications off later does not
  // stop one already queued.
  if (!load_desktop_preferences(app.handle).notifications) return;
  if (app.platform == nullptr) return;
  NotificationServices services = notification_services(app);
  // Every notice answers a click, as the user expects of a notice: the inbox, or the window.
  std::function<void()> action = notice.opens_inbox ? inbox_notice_action(app) : show_window_notice_action(app);
  (void)app.platform->blocking_pool().spawn([services = std::move(services), action = std::move(action),
                                             notice = std::move(notice), handle = app.handle,
                                             log = app.services.notice_failures, unheard = std::move(unheard)]() mutable {
    // The failure comes back even when the log has heard of its kind, so `unheard` is called at
    // each failed try that qualifies, not once per kind.
    auto delivered = deliver_tray_notice(handle, services, log.get(), notice, std::move(action));
    if (!delivered && unheard && worth_posting_again(delivered.error())) unheard();
  });
}

std::expected<void, NoticeFailure> deliver_tray_notice(const AppHandle& handle, const NotificationServices& services,
                                                       NoticeFailureLog* log, const TrayNotification& notice,
                                                       std::function<void()> action) {
  auto delivered = deliver_notice(services, notice.title, notice.body, std::move(action));
  if (delivered) {
    // One success clears all kinds, so the next failure is logged again. With no log at all, each
    // failure is written.
    if (log) log->shown();
  } else if (!log || log->first(delivered.error().code)) {
    append_diagnostic_event(handle, diagnostic_event("native_notification", "failed",
                                                     {.code = delivered.error().code,
                                                      .detail = failure_detail(delivered.error())}));
  }
  return delivered;
}

// Skips the preference check, which run_test_notification makes first. Success means only that
// show returned without an error, hence the reply's cautious wording.
NotificationCommandReply test_notification_task(DesktopApp& app) {
  auto delivered = deliver_native_notification(
      notification_services(app), "QEN Tavik notification test",
      "Open QEN Tavik to review local approvals. The tray inbox is always available.", inbox_notice_action(app));
  if (!delivered) return {false, delivered.error()};
  return {true,
          "A test notification was requested. If it does not appear, check your system notification settings. You "
          "can always open the inbox from the tray."};
}

NotificationCommandReply run_test_notification(DesktopApp& app) {
  if (!load_desktop_preferences(app.handle).notifications) return {false, "Turn on notifications before sending a test."};
  return test_notification_task(app);
}

NotificationCommandReply notification_permission_task(DesktopApp& app) {
  auto services = notification_services(app);
  // Stays Unavailable when a service is absent or the caller is on the main thread; the switch
  // then breaks out to the last sentence.
  NotificationPermission permission = NotificationPermission::Unavailable;
  if (services.notifier != nullptr && services.main != nullptr && !services.main->is_main_thread()) {
    permission = services.notifier->request_permission();
  }
  switch (permission) {
    case NotificationPermission::Granted: return {true, "The operating system allows QEN Tavik notifications."};
    case NotificationPermission::Denied:
      return {false,
              "Notifications are blocked by the operating system. Open system notification settings to change this."};
    case NotificationPermission::NotRequested:
      return {false, "Notification permission was not granted. You can request it again."};
    case NotificationPermission::Unknown:
      return {false,
              "Desktop cannot read notification permission on this system. Check your system notification settings "
              "and send a test."};
    case NotificationPermission::Unavailable: break;
  }
  return {false, "Notification permission is unavailable in this environment. Open the inbox from the tray."};
}

std::vector<SettingsProgram> notification_settings_programs() {
  return {{"/usr/bin/gnome-control-center", {"notifications"}}, {"/usr/bin/systemsettings", {"kcm_notifications"}}};
}

bool start_detached_program(const AppHandle& app, const SettingsProgram& program) {
  SpawnRequest request;
  request.program = program.path;
  // argv[0] is the file name alone: "/usr/bin/systemsettings" gives "systemsettings", followed by
  // arguments such as "kcm_notifications".
  request.argv.push_back(std::filesystem::path(program.path).filename().string());
  request.argv.insert(request.argv.end(), program.args.begin(), program.args.end());
  request.envp = app.environment().entries();
  request.output = SpawnOutput::Null;
  auto child = ChildProcess::spawn(request);
  if (!child) return false;
  std::move(*child).leave_running();
  return true;
}

NotificationCommandReply open_notification_settings_task(const std::vector<SettingsProgram>& programs,
                                                         const ProgramStarter& start) {
  for (const auto& program : programs) {
    std::error_code ec;
    // The error_code overload returns false for an unreadable path instead of throwing. A missing
    // file and a failed start both lead on to the next program, so the closing sentence is reached
    // only when none started.
    if (!std::filesystem::is_regular_file(program.path, ec)) continue;
    if (start(program)) {
      return {true, "In system settings, choose Notifications and select QEN Tavik. Return here to refresh permission."};
    }
  }
  return {false, "Open your computer's notification settings and select QEN Tavik."};
}

NotificationCommandReply open_notification_settings_task(DesktopApp& app) {
  return open_notification_settings_task(notification_settings_programs(), [&app](const SettingsProgram& program) {
    return start_detached_program(app.handle, program);
  });
}

}  // namespace tavik
