/*
 * Connects the self-update commands to the running application. Each command first checks that the
 * update parts exist, then builds a fresh DesktopUpdateServices and hands it to the matching
 * desktop_ function. The update state lives in the controller and workers taken from the
 * application, so it carries over from one call to the next although the bundle does not. The
 * callbacks in the bundle lead back to the tray, the web pages, the notifications and the restart.
 */
#include "bridge/self_update_commands.h"

#include "app_context/app_context.h"
#include "desktop_update/commands.h"
#include "core_update/update_session.h"
#include "records/preferences.h"
#include "shell/navigation.h"
#include "tray/controller.h"
#include "tray/update_check.h"

namespace tavik {

// The callbacks keep plain pointers to the application and its platform, so both must outlive any
// copy of the result.
DesktopUpdateServices desktop_update_services(DesktopApp& app) {
  DesktopUpdateServices s;
  s.app = app.handle;
  s.controller = app.services.desktop_updates;
  s.workers = app.services.desktop_update_workers;
  s.coordinator = app.services.update_coordinator;
  s.http = std::make_shared<CurlHttpsClient>(app.handle.environment());
  // Settings held by the application replace feed address, key and timing together; without them
  // the timing keeps its default.
  if (auto settings = app.services.desktop_update_settings) {
    s.stable_feed_url = settings->stable_feed_url;
    s.public_key = settings->public_key;
    s.timing = settings->timing;
  } else {
    s.stable_feed_url = kStableFeedUrl;
    s.public_key = kUpdaterPublicKey;
  }
  s.stop = app.handle.stop;
  Platform* platform = app.platform;
  s.sink.emit = [platform](std::string_view event, const std::string& payload) {
    // With no platform the event is dropped. The payload is parsed into ordered JSON so its
    // members keep their order, and text that is not valid JSON throws.
    if (platform != nullptr) platform->emit_all(std::string(event), nlohmann::ordered_json::parse(payload));
  };
  DesktopApp* owner = &app;
  s.sink.refresh_tray = [owner] { refresh_tray_update_item(*owner); };
  // Through the notification registry, which honours the notifications preference.
  s.notify = [owner](const TrayNotification& note) { post_tray_notification(*owner, note); };
  s.report_failed_install = [owner, platform](const std::optional<std::string>& latest) {
    // A tray check that started this install gets its flag back, so its item works again.
    release_tray_update_check(*owner);
    auto sink = update_session_sink(*owner, [platform](std::string_view event, const std::string& payload) {
      if (platform == nullptr) return false;
      platform->emit_all(std::string(event), nlohmann::ordered_json::parse(payload));
      return true;
    });
    // The tray flag has been released by now, so the tray recovers even where there is no session
    // to publish to.
    if (!sink.sessions) return;
    publish_update_session(sink, failed_update_session("app", std::nullopt, 12, owner->handle.version, latest,
                                                       "desktop", kInstallFailedMessage));
    restore_native_frontend(*owner);
  };
  s.restart = [platform](const InstalledUpdate& installed) -> std::expected<void, std::string> {
    if (platform == nullptr) return std::unexpected(std::string("The application cannot restart itself here."));
    // Stored before the exit is requested, so the plan is already in place when the event loop
    // ends. If the request is refused it is taken back, or a later ordinary exit could still find
    // it.
    set_pending_desktop_restart(DesktopRestartPlan{installed});
    if (!platform->request_exit(kDesktopRestartExitCode)) {
      (void)take_pending_desktop_restart();
      return std::unexpected(std::string("The application could not end its event loop."));
    }
    return {};
  };
  return s;
}

namespace {

// Both parts are needed; with either one absent the commands below answer that they are
// unavailable.
bool self_update_built(const DesktopApp& app) {
  return app.services.desktop_updates && app.services.desktop_update_workers;
}

}  // namespace

CommandReply run_get_self_update_command(DesktopApp& app, const nlohmann::json&) {
  if (!self_update_built(app)) return std::unexpected(std::string(kCommandUnavailable));
  return desktop_get_self_update(desktop_update_services(app));
}

CommandReply run_check_self_update_command(DesktopApp& app, const nlohmann::json&) {
  if (!self_update_built(app)) return std::unexpected(std::string(kCommandUnavailable));
  return desktop_check_self_update(desktop_update_services(app));
}

CommandReply run_apply_self_update_command(DesktopApp& app, const nlohmann::json&) {
  if (!self_update_built(app)) return std::unexpected(std::string(kCommandUnavailable));
  return desktop_apply_self_update(desktop_update_services(app));
}

CommandReply run_dismiss_self_update_command(DesktopApp& app, const nlohmann::json&) {
  if (!self_update_built(app)) return std::unexpected(std::string(kCommandUnavailable));
  return desktop_dismiss_self_update(desktop_update_services(app));
}

CommandReply run_open_release_page_command(DesktopApp& app, const nlohmann::json&) {
  if (app.platform == nullptr) return nlohmann::ordered_json(nullptr);
  if (!self_update_built(app)) return std::unexpected(std::string(kCommandUnavailable));
  return desktop_open_release_page(desktop_update_services(app), app.platform->opener());
}

CommandReply run_open_desktop_release_notes_command(DesktopApp& app, const nlohmann::json&) {
  // Needs only the platform's opener, so it works without the self-update parts.
  if (app.platform == nullptr) return std::unexpected(std::string("The operating system could not start the default browser."));
  return desktop_open_desktop_release_notes(app.platform->opener());
}

}  // namespace tavik
