/*
 * Runs the tray's update check and the Core update that may follow it. start_tray_update_check
 * takes the controller's update_check_in_flight flag, and the worker then tries a ready Desktop
 * install first, looks for a newer Core release next, and either runs a Core update session or
 * publishes a result record with a notice. Whoever holds the flag must give it back on each way
 * out, through finish_check, run_tray_core_update or, after a failed install,
 * release_tray_update_check. While it is set, refresh_live_status does nothing.
 */
#include "tray/update_check.h"

#include <cstdio>

#include "core/discovery.h"
#include "core/version.h"
#include "core_update/types.h"
#include "core_update/visible_session.h"
#include "records/diagnostics.h"
#include "shell/navigation.h"
#include "startup/warmup.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"

namespace tavik {

namespace {

std::shared_ptr<TrayUpdateServices> update_services(DesktopApp& app) {
  auto services = app.services.tray_updates;
  return services ? services : std::make_shared<TrayUpdateServices>();
}

// Only the variable's presence counts; its value is not looked at.
bool e2e_enabled(DesktopApp& app) { return app.handle.environment().get(kTrayUpdateVariable).has_value(); }

void e2e_line(DesktopApp& app, const TrayUpdateServices& services, const std::string& line) {
  if (!e2e_enabled(app)) return;
  if (services.e2e_line) {
    services.e2e_line(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    // Flushed at once so that a process reading the output sees the line while the update is still
    // going on.
    std::fflush(stderr);
  }
}

void post_notice(DesktopApp& app, std::string title, std::string body) {
  auto tray = try_tray_controller(app);
  if (tray && tray->services.post_notice) tray->services.post_notice(app, ReviewNotice{std::move(title), std::move(body), false});
}

// A finished check's record on the update screen, the interface back in the window, and its notice.
void publish_check_result(DesktopApp& app, const TrayUpdateRecord& record, std::string notice_title) {
  auto services = update_services(app);
  if (services->publish_session) services->publish_session(record);
  restore_native_frontend(app);
  post_notice(app, std::move(notice_title), kUpdateResultBody);
}

// Disables the item as well as renaming it, so it cannot be chosen again while the work runs.
void set_update_item(DesktopApp& app, const std::string& text) {
  auto tray = try_tray_controller(app);
  if (!tray || !tray->update_item) return;
  (void)tray->update_item->set_enabled(false);
  (void)tray->update_item->set_text(text);
}

std::string channel_word(bool stable) { return stable ? "stable" : "alpha"; }
// The command text for the diagnostic record: the alpha channel adds --alpha, while stable has no
// flag of its own.
std::string channel_command(bool stable) { return stable ? "update --json" : "update --alpha --json"; }

// Takes the update-check flag; true when this request owns it. Without a tray there is no flag.
bool take_check_flag(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  // The exchange sets the flag and returns its former value in one step, so of two requests
  // arriving together only one sees false and goes on.
  return !tray || !tray->update_check_in_flight.exchange(true, std::memory_order_acq_rel);
}

void finish_check(DesktopApp& app) {
  // Cleared before the item is refreshed, so the refresh already sees the check as finished.
  if (auto tray = try_tray_controller(app)) tray->update_check_in_flight.store(false, std::memory_order_release);
  refresh_tray_update_item(app);
}

// A ready Desktop update whose install started. After a Core update session the update-check
// flag stays set while it installs, and is given back by release_tray_update_check should the
// install fail.
bool desktop_install_started(DesktopApp& app, const TrayUpdateServices& services) {
  auto tray = try_tray_controller(app);
  // Set before the announcement, because an install that starts and fails quickly may call
  // release_tray_update_check, which acts only when this mark is set. It is taken back when no
  // install started.
  if (tray) tray->desktop_install_from_tray.store(true, std::memory_order_release);
  const bool started = services.announce_desktop_update_ready && services.announce_desktop_update_ready();
  if (!started && tray) tray->desktop_install_from_tray.store(false, std::memory_order_release);
  if (started && services.publish_session && services.desktop_download_record) {
    services.publish_session(services.desktop_download_record());
  }
  return started;
}

// Compares parsed versions, not text. A missing or unreadable version, or an equal one, gives
// false, so no update starts on doubtful data.
bool newer_release(const CoreUpdateStatus& status) {
  if (!status.current_version || !status.latest_version) return false;
  auto current = parse_core_version(*status.current_version), latest = parse_core_version(*status.latest_version);
  return current && latest && *latest > *current;
}

// Whether a Core is there at all: the versions the tray otherwise falls back on (the last known,
// the built-in copy's) name no Core that runs.
bool tray_core_found(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  // Without a controller the default services do the discovery, so the answer does not depend on
  // the tray being there.
  TrayServices services = tray ? tray->services : default_tray_services();
  return services.discover && services.discover(app.handle).has_value();
}

void spawn_or_run(DesktopApp& app, std::function<void()> body) {
  auto threads = app.services.tray_threads;
  // Once the worker is accepted, the body is responsible for giving the flag back.
  if (threads && threads->workers.spawn("tavik-tray-chk", [body](std::stop_token) { body(); })) return;
  // No tray threads (no tray) or refused: the check cannot run; give the flag back.
  finish_check(app);
}

}  // namespace

bool uses_stable_core_channel(DesktopApp& app, const std::optional<std::string>& version) {
  if (auto core = discover_core(app.handle)) {
    // These two sources mean the stable channel whatever the version says. For another source, or
    // when no Core is found, the version alone decides.
    if (core->source == CoreSource::SelectedRuntime || core->source == CoreSource::Bundled) return true;
  }
  return is_stable_core_version(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

void start_tray_update_check(DesktopApp& app) {
  // A check is already running: a second click only brings the interface back.
  if (!take_check_flag(app)) {
    restore_native_frontend(app);
    return;
  }
  set_update_item(app, "Checking for updates\u2026");
  restore_native_frontend(app);
  auto services = update_services(app);
  // The version and channel need the Core (a probe, a discovery): they are worked out on the worker.
  spawn_or_run(app, [&app, services] {
    if (services->publish_session) {
      // Resolved only when a Core was found, since the fallback versions would name one that does
      // not run.
      auto version = tray_core_found(app) ? resolve_tray_core_version(app) : std::nullopt;
      TrayUpdateRecord accepted{"preparing", channel_word(uses_stable_core_channel(app, version)), 6,
                                "Checking for updates", "Looking for a newer Desktop app and Tavik CLI.", version};
      services->publish_session(accepted);
    }
    tray_update_check_worker(app);
  });
}

void tray_update_check_worker(DesktopApp& app) {
  auto services = update_services(app);
  // A Desktop install started: the check is done. The item follows the install from here
  // ("Updating QEN Tavik… N%" from each status it publishes), and the install restarts the
  // application or, failing, says so itself.
  if (desktop_install_started(app, *services)) {
    // The flag is given back on the next line, so the mark goes first. Otherwise a later install
    // failure would make release_tray_update_check clear a flag that another check may have taken
    // by then.
    if (auto tray = try_tray_controller(app)) tray->desktop_install_from_tray.store(false, std::memory_order_release);
    finish_check(app);
    return;
  }
  // A Core update session is already going, so the window is led to it and no second one is
  // started.
  if (services->session_running && services->session_running()) {
    restore_native_frontend(app);
    finish_check(app);
    return;
  }
  if (e2e_enabled(app)) {
    // No finish_check here or after the other call below: run_tray_core_update handles the flag
    // itself.
    run_tray_core_update(app);
    return;
  }
  // A failed Desktop check ends the request before the Core is looked at, so its message is not
  // covered by a Core result.
  if (auto desktop = services->desktop_status ? services->desktop_status() : std::nullopt;
      desktop && desktop->phase == "failed") {
    post_tray_desktop_check_failed(app, desktop->message);
    finish_check(app);
    return;
  }
  CoreUpdateStatus discovered;
  if (services->discover_core_update) {
    discovered = services->discover_core_update();
  } else {
    // No latest_version is set, so newer_release returns false and this status is posted as a
    // check that did not finish.
    discovered.status = "failed";
    discovered.message = "Core update checks are not available in this build.";
    discovered.current_version = resolve_tray_core_version(app);
  }
  if (newer_release(discovered)) {
    run_tray_core_update(app);
    return;
  }
  post_tray_update_result(app, discovered);
  finish_check(app);
}

// Expects the caller to hold the update-check flag. It logs the start, runs one session if it can
// get it, then reads the outcome from the stored update status, since the session call's own
// result is not used. A successful session may lead straight into a Desktop install.
void run_tray_core_update(DesktopApp& app) {
  auto services = update_services(app);
  set_update_item(app, "Updating QEN Tavik\u2026");
  auto version = resolve_tray_core_version(app);
  const bool stable = uses_stable_core_channel(app, version);

  DiagnosticEvent started;
  started.event = "tray_core_update";
  started.outcome = "started";
  started.core_version = version;
  started.detail = "The user requested a Core update from the system tray.";
  started.context.phase = "native_control_center";
  started.context.runtime_selection = channel_word(stable);
  started.context.command = channel_command(stable);
  append_diagnostic_event(app.handle, started);

  e2e_line(app, *services, std::string(kTrayUpdateVariable) + "_ITEM=" +
                               (tray_update_available(app) ? "Update QEN Tavik" : "Check for Updates\u2026"));
  e2e_line(app, *services, std::string(kTrayUpdateVariable) + "_CHANNEL=" + channel_word(stable));
  restore_native_frontend(app);

  std::optional<std::string> code;
  std::string message;
  bool ran = false;
  // Without both callbacks no session can run. This case and a busy session set their own code and
  // message, which the stored status must not overwrite, hence the ran flag.
  if (!services->try_begin_session || !services->run_core_update_session) {
    code = "core_update_session_unavailable";
    message = "Desktop could not start a Core update.";
  } else if (!services->try_begin_session()) {
    restore_native_frontend(app);
    code = "core_update_session_busy";
    message = "A Core update is already in progress.";
  } else {
    // Done only after try_begin_session succeeded, so another session's record is not cleared.
    if (services->clear_abandoned) services->clear_abandoned();
    // An exception must not skip end_session, or the session would stay taken and later updates
    // would be refused as busy.
    try {
      services->run_core_update_session();
    } catch (...) {
    }
    if (services->end_session) services->end_session();
    ran = true;
  }
  auto updates = app.services.core_updates;
  CoreUpdateStatus status = updates ? core_update_status(*updates) : default_core_update_status();
  if (ran) {
    // The status text is used for success and failure alike; only "failed" sets a code, and the
    // code decides the logged outcome and the notice title.
    if (status.status == "failed") code = "core_update_failed";
    message = status.message;
  }

  // Tried only after a session that ran without failure. On this path no end event is logged, and
  // desktop_install_from_tray stays set so that release_tray_update_check can return the flag if
  // the install fails.
  if (ran && !code && desktop_install_started(app, *services)) {
    post_notice(app, "Updating the Desktop app", kUpdateResultBody);
    return;  // the flag stays set while the Desktop installs
  }

  // Must come before refresh_live_status, which returns at once while this flag is set and would
  // leave the tray showing the state from before the update.
  if (auto tray = try_tray_controller(app)) tray->update_check_in_flight.store(false, std::memory_order_release);
  store_tray_core_version(app, status.current_version ? status.current_version : resolve_tray_core_version(app));
  refresh_live_status(app);
  if (app.platform != nullptr) app.platform->emit_all("desktop-refresh-requested", nlohmann::json::object());

  // Copied from the start event, so both share the channel and command; the version is now the one
  // read after the session.
  DiagnosticEvent ended = started;
  ended.outcome = code ? "failed" : "completed";
  ended.code = code;
  ended.core_version = status.current_version;
  ended.detail = message;
  append_diagnostic_event(app.handle, ended);

  // A code outranks the status word. A status other than the three named here, such as "current",
  // reads as up to date.
  std::string title = code                           ? "QEN Tavik update failed"
                      : status.status == "updated"    ? "QEN Tavik updated"
                      : status.status == "packaged"   ? "Download a newer Desktop installer"
                      : status.status == "publishing" ? "Tavik CLI is still publishing"
                                                      : "Tavik CLI is up to date";
  post_notice(app, title, kUpdateResultBody);
  e2e_line(app, *services, std::string(kTrayUpdateVariable) + "_STATUS=" + (code ? "failed" : status.status));
}

void post_tray_update_result(DesktopApp& app, const CoreUpdateStatus& status) {
  TrayUpdateRecord record;
  record.phase = "succeeded";
  record.channel = channel_word(uses_stable_core_channel(app, status.current_version));
  record.percent = 100;
  record.detail = status.message;
  record.latest_version = status.latest_version;
  // Without a Core nothing was checked, whatever the release host said, and no version runs.
  const bool core_found = tray_core_found(app);
  if (core_found) record.current_version = status.current_version;
  std::string title;
  // A check that did not finish names the Tavik CLI and offers a new check, not an update.
  const auto check_failed = [&](std::string detail, std::string error) {
    record.phase = "failed";
    record.title = "The Tavik CLI update check did not finish";
    record.detail = std::move(detail);
    record.action = kCheckForUpdatesAction;
    record.error = std::move(error);
    title = "Couldn't check for Tavik CLI updates";
  };
  // Tested before the status words, so a status of "current" with no Core found is still shown as
  // a failed check.
  if (!core_found) {
    check_failed("Nothing was changed.", kNoCoreToUpdate);
  } else if (status.status == "publishing") {
    record.title = title = "Tavik CLI is still publishing";
  } else if (status.status == "packaged") {
    record.title = title = "Download a newer Desktop installer";
    record.action = "open_desktop_release";
  } else if (status.status == "current") {
    record.title = title = "Tavik CLI is up to date";
  } else {
    // Takes "failed" and any status word not named above, with the status message as the error.
    check_failed("Nothing was changed. Your current Tavik CLI is still running.", status.message);
  }
  publish_check_result(app, record, std::move(title));
}

// The Desktop counterpart of a failed check: the record names the product "desktop" and carries
// the application's own version, while the channel is still the Core's.
void post_tray_desktop_check_failed(DesktopApp& app, const std::string& message) {
  TrayUpdateRecord record;
  record.phase = "failed";
  record.channel = channel_word(uses_stable_core_channel(app, resolve_tray_core_version(app)));
  record.percent = 100;
  record.title = "The Desktop app update check did not finish";
  record.detail = "Nothing was changed. This version of QEN Tavik Desktop is still running.";
  record.current_version = app.handle.version;
  record.product = "desktop";
  record.action = kCheckForUpdatesAction;
  // The Desktop status's own text says why (the update server could not be reached, say).
  record.error = message.empty() ? std::string("The update check did not finish. Try again.") : message;
  publish_check_result(app, record, "Couldn't check for Desktop app updates");
}

void release_tray_update_check(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  // The exchange lets only one caller pass. When the mark is not set, the update-check flag may
  // belong to a check that is still running, so it is left alone.
  if (!tray || !tray->desktop_install_from_tray.exchange(false, std::memory_order_acq_rel)) return;
  finish_check(app);
}

void spawn_e2e_tray_update_hook(DesktopApp& app) {
  if (!e2e_enabled(app)) return;
  auto threads = app.services.tray_threads;
  if (!threads) return;
  (void)threads->workers.spawn("tavik-tray-e2e", [&app](std::stop_token stop) {
    auto warmup = app.services.warmup;
    if (!warmup) return;
    WarmupSnapshot settled;
    // Waits in 200 ms steps so that a stop request is noticed. A warmup that has not started keeps
    // the loop going too, unlike in the dashboard route, because this hook can run before start-up
    // gets that far.
    do {
      if (stop.stop_requested()) return;
      settled = warmup->wait(std::chrono::milliseconds(200));
    } while (std::holds_alternative<WarmupRunning>(settled.state) ||
             std::holds_alternative<WarmupNotStarted>(settled.state));
    // The tray takes the Core's state first, so the update starts from current values; after a
    // failed warmup it goes on without them.
    if (auto* ready = std::get_if<WarmupReady>(&settled.state)) apply_snapshot_to_tray(app, ready->bootstrap);
    if (!take_check_flag(app)) {
      restore_native_frontend(app);
      return;
    }
    // Runs with the flag taken above and gives it back itself.
    run_tray_core_update(app);
  });
}

}  // namespace tavik
