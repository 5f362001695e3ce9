/*
 * Connects the tray to the application's services: it builds the tray controller and the callbacks
 * through which the tray reads and starts updates, and supplies the hooks that bring warmup
 * results back to it. At installation the tray and tray_updates slots are filled first, and only
 * then is the status thread started, since it reads them. Tray update records are turned into
 * update sessions and go out as JSON events through the platform. The callbacks keep a raw pointer
 * or reference to the DesktopApp, so it has to outlive them.
 */
#include "desktop/tray_wiring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bridge/self_update_commands.h"
#include "bridge/update_session_commands.h"
#include "core_update/visible_session.h"
#include "core_update/discovery.h"
#include "core_update/update_session.h"
#include "desktop/run.h"
#include "desktop_update/desktop_update.h"
#include "notifications/notify.h"
#include "records/preferences.h"
#include "shell/navigation.h"
#include "startup/background.h"
#include "startup/warmup.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"

namespace tavik {

namespace {

// Starts from the empty session, so whatever the tray record does not carry keeps its empty value.
UpdateSession session_of(const TrayUpdateRecord& r) {
  UpdateSession s = empty_update_session();
  s.phase = r.phase;
  s.channel = r.channel;
  // Clamp before narrowing: 300 becomes 100 and -5 becomes 0, while the cast alone would turn 300
  // into 44.
  s.percent = static_cast<std::uint8_t>(std::clamp(r.percent, 0, 100));
  s.title = r.title;
  s.detail = r.detail;
  s.current_version = r.current_version;
  s.latest_version = r.latest_version;
  s.product = r.product;
  s.action = r.action;
  s.error = r.error;
  return s;
}

// The emitter returns false when there is no platform. The payload must be valid JSON, because
// parse throws on anything else.
UpdateSessionEmitter platform_emitter(Platform* platform) {
  return [platform](std::string_view event, const std::string& payload) {
    if (platform == nullptr) return false;
    platform->emit_all(std::string(event), nlohmann::ordered_json::parse(payload));
    return true;
  };
}

// The Desktop download record: the Desktop update channel of the preferences, the running version,
// and the version being installed while the install runs.
TrayUpdateRecord desktop_download_record(DesktopApp& app) {
  TrayUpdateRecord r;
  r.phase = "updating";
  r.channel = uses_stable_desktop_channel(load_desktop_preferences(app.handle).update_channel, app.handle.version)
                  ? "stable"
                  : "beta";
  r.percent = 12;
  r.title = "Updating the Desktop app";
  r.detail = "The new Desktop build downloads in the background. QEN Tavik restarts when it is ready.";
  r.product = "desktop";
  r.current_version = app.handle.version;
  if (auto controller = app.services.desktop_updates) {
    DesktopUpdateStatus status = controller->status();
    // Phase and version come from the same status value, so they agree. In any other phase
    // latest_version stays as the record was constructed.
    if (status.phase == "installing") r.latest_version = status.latest_version;
  }
  return r;
}

// Only a ready or a failed warmup changes the tray; other states leave it as it is. The flag
// passed on failure is true for the code "core_unsupported_version" alone.
void apply_warmup_to_tray(DesktopApp& app, const WarmupState& state) {
  if (const auto* ready = std::get_if<WarmupReady>(&state)) {
    apply_snapshot_to_tray(app, ready->bootstrap);
  } else if (const auto* failed = std::get_if<WarmupFailed>(&state)) {
    mark_tray_state_unknown(app, failed->code == "core_unsupported_version");
  }
}

}  // namespace

std::function<void(DesktopApp&)> visible_core_update_session_hook() {
  // The window's visible session: the one Core update run, with its approval gate.
  return [](DesktopApp& app) {
    if (auto context = visible_session_context(app)) run_core_update_session(*context);
  };
}

// The service slots are tested once, here: a group of callbacks whose service is null is left
// unset.
std::shared_ptr<TrayUpdateServices> make_tray_update_services(DesktopApp& app) {
  auto s = std::make_shared<TrayUpdateServices>();
  DesktopApp* owner = &app;  // the tray's services are the application's and go with it
  if (auto sessions = app.services.update_sessions) {
    // Each lambda holds its own copy of the controller, so a run begun through try_begin_session
    // is seen by session_running and ended by end_session only through state the copies share.
    UpdateSessionController c = *sessions;
    s->publish_session = [owner, c](const TrayUpdateRecord& record) {
      // The platform pointer is read at each publish, not when the services are built.
      publish_update_session(c, platform_emitter(owner->platform), session_of(record));
    };
    s->session_running = [c] { return c.running(); };
    s->try_begin_session = [c] { return c.try_begin_running(); };
    s->end_session = [c] { c.end_running(); };
    s->clear_abandoned = [c] { c.clear_abandoned(); };
    if (auto run = visible_core_update_session_hook()) s->run_core_update_session = [owner, run] { run(*owner); };
  }
  if (auto updates = app.services.core_updates) {
    s->discover_core_update = [owner, updates] {
      // The application's update services: its environment, endpoints and stop token, so the
      // lookup's curl and a Core still running at Quit end with it.
      return discover_core_update(owner->handle, *updates, core_discovery_services(*owner));
    };
  }
  if (app.services.desktop_updates) {
    s->announce_desktop_update_ready = [owner] {
      return announce_desktop_update_ready(desktop_update_services(*owner),
                                           [owner] { restore_native_frontend(*owner); });
    };
    s->desktop_status = [owner]() -> std::optional<TrayDesktopStatus> {
      auto controller = owner->services.desktop_updates;
      if (!controller) return std::nullopt;
      auto status = controller->status();
      return TrayDesktopStatus{std::move(status.phase), std::move(status.message)};
    };
    s->desktop_download_record = [owner] { return desktop_download_record(*owner); };
  }
  return s;
}

void install_tray_controller(DesktopApp& app, std::shared_ptr<Tray> tray) {
  TrayServices services = default_tray_services();
  services.post_notice = [](DesktopApp& a, const ReviewNotice& notice) {
    TrayNotification posted = new_tray_notification(notice.title, notice.body);
    posted.opens_inbox = notice.opens_inbox;
    // The notice is captured by value, so the callback does not depend on how long the caller's
    // reference lives.
    post_tray_notification(a, std::move(posted), [&a, notice] { hold_unheard_review_notice(a, notice); });
  };
  services.desktop_update = [](DesktopApp& a) -> std::optional<TrayDesktopUpdate> {
    auto controller = a.services.desktop_updates;
    if (!controller) return std::nullopt;
    DesktopUpdateStatus status = controller->status();
    TrayDesktopUpdate update{status.phase, std::nullopt};
    if (status.percent) update.percent = *status.percent;
    return update;
  };
  // Written here, on the main thread, before the tray status thread and the background threads
  // that read them start.
  app.services.tray = std::make_shared<TrayController>(std::move(tray), std::move(services));
  app.services.tray_updates = make_tray_update_services(app);
  auto background = app.services.background;
  // A missing background service and a thread that does not start end the same way: exit code 101
  // through _Exit, which runs no destructors or atexit handlers.
  if (!background || !background->start_tray_status()) {
    std::fprintf(stderr, "QEN Tavik Desktop failed to start the tray status thread.\n");
    std::_Exit(kFailedBuildExitCode);
  }
  spawn_e2e_tray_update_hook(app);
}

void watch_notification_server(DesktopApp& app) {
  Platform* platform = app.platform;
  if (platform == nullptr) return;
  // Held notices are announced before the event goes out. The callback keeps the raw platform
  // pointer, so it must not run once the platform is freed.
  platform->notifier().watch_server([&app, platform] {
    announce_unheard_review_notice(app);
    platform->emit_all(kNotificationServerEvent, nlohmann::ordered_json::object());
  });
}

// Sets just these two hooks and leaves the rest of the caller's struct untouched.
void add_tray_background_hooks(DesktopApp& app, BackgroundHooks& hooks) {
  hooks.apply_to_tray = [&app](const WarmupState& state) { apply_warmup_to_tray(app, state); };
  hooks.refresh_live_status = [&app] { refresh_live_status(app); };
}

}  // namespace tavik
