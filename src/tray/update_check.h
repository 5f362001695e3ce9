// The tray's update check ("Check for Updates…" in the tray and the application menu): a ready
// Desktop update is installed at once; else a newer Core release runs a visible Core update
// session; else the result is shown. Every outcome ends in an update-session record, a notice and
// a refreshed update item. The update services are reached through TrayUpdateServices (managed
// state), so the check works with whatever of them this build has. The menu action runs on the
// main thread and returns at once; the worker is a tray thread. One update-check flag: two quick
// clicks start one worker. The end-to-end hook drives the Core update path without a click.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "records/core_update_status.h"

namespace tavik {

// The record the web interface shows for the session (the update session's fields).
struct TrayUpdateRecord {
  std::string phase;
  std::string channel;
  int percent = 0;
  std::string title;
  std::string detail;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::string product = "cli";
  std::optional<std::string> action;
  std::optional<std::string> error;
  bool operator==(const TrayUpdateRecord&) const = default;
};

// Where the Desktop's own update stands: its phase and its message.
struct TrayDesktopStatus {
  std::string phase;
  std::string message;
};

// The follow-up of a result record that reports a check, not an update: checking again, never an
// update of something that was not checked.
inline constexpr const char* kCheckForUpdatesAction = "check_for_updates";

// What the check needs of the update services. An empty function: that service is not there.
struct TrayUpdateServices {
  // The visible session (its controller): publish a record, take and give back its running flag,
  // clear its abandoned flag, run one session to its end (blocking).
  std::function<void(const TrayUpdateRecord&)> publish_session;
  std::function<bool()> session_running;
  std::function<bool()> try_begin_session;
  std::function<void()> end_session;
  std::function<void()> clear_abandoned;
  std::function<void()> run_core_update_session;
  // A newer Core release for the installed Core, without installing (blocking, network).
  std::function<CoreUpdateStatus()> discover_core_update;
  // The Desktop self-update: true when it started installing a ready update; its status; the
  // download record's channel and versions.
  std::function<bool()> announce_desktop_update_ready;
  std::function<std::optional<TrayDesktopStatus>()> desktop_status;
  std::function<TrayUpdateRecord()> desktop_download_record;
  // End-to-end status lines ("NAME=value") on standard error.
  std::function<void(const std::string&)> e2e_line;
};

inline constexpr const char* kTrayUpdateVariable = "QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE";
inline constexpr const char* kUpdateResultBody = "Open QEN Tavik to review the update result.";

void start_tray_update_check(DesktopApp& app);
void tray_update_check_worker(DesktopApp& app);
void run_tray_core_update(DesktopApp& app);
void post_tray_update_result(DesktopApp& app, const CoreUpdateStatus& status);
// The result of a Desktop update check that failed: it names the Desktop app and says why.
void post_tray_desktop_check_failed(DesktopApp& app, const std::string& message);
bool uses_stable_core_channel(DesktopApp& app, const std::optional<std::string>& version);
void spawn_e2e_tray_update_hook(DesktopApp& app);
// Gives the update-check flag back and refreshes the item when a Desktop install that a tray check
// started has failed, so the item works again; does nothing for an install started elsewhere.
void release_tray_update_check(DesktopApp& app);

}  // namespace tavik
