// What the rest of the application sees of the Desktop's own update: DesktopUpdateStatus and its
// compact JSON, the DesktopUpdateController (the status under a read-write lock and the in_flight
// flag that keeps checks and installs single), the state file desktop-update-state.json, the
// update channel rule and the reading of the application's version. Any thread may call these;
// the lock is held only to copy or replace the record, never while emitting or saving.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/version.h"
#include "notifications/notify.h"
#include "platform/app_handle.h"

namespace tavik {

inline constexpr const char* kDesktopUpdateEvent = "desktop-self-update";
inline constexpr const char* kDesktopUpdateStateSchema = "qen-tavik-desktop-update-state.v1";
inline constexpr const char* kDesktopUpdateStateFile = "desktop-update-state.json";

struct DesktopUpdateStatus {
  std::string phase = "idle";  // "idle", "checking", "ready", "installing", "failed"
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> checked_at;
  std::string message;
  bool dismissed = false;
  std::optional<std::uint8_t> percent;

  bool operator==(const DesktopUpdateStatus&) const = default;
};

DesktopUpdateStatus default_desktop_update_status(std::string_view app_version);

// The seven keys in their fixed order, absent members as null.
nlohmann::ordered_json desktop_update_status_json(const DesktopUpdateStatus& status);
std::string serialize_desktop_update_status(const DesktopUpdateStatus& status);

class DesktopUpdateController {
 public:
  explicit DesktopUpdateController(std::string_view app_version)
      : status_(default_desktop_update_status(app_version)) {}

  DesktopUpdateStatus status() const;
  void store(DesktopUpdateStatus status);

  // Compare-and-swap false -> true; false when a check or an install already runs.
  bool try_begin() { bool expected = false; return in_flight_.compare_exchange_strong(expected, true); }
  void end() { in_flight_.store(false); }
  bool in_flight() const { return in_flight_.load(); }

  // Whether the notice of an update undone at this start still waits for an answer: raised when
  // it is shown, ended by a dismissal or by a check that finds a newer version. A failed feed
  // read in between replaces the message, not the notice.
  void raise_undone_notice() { undone_notice_.store(true); }
  void end_undone_notice() { undone_notice_.store(false); }
  bool undone_notice() const { return undone_notice_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  DesktopUpdateStatus status_;
  std::atomic<bool> in_flight_{false};
  std::atomic<bool> undone_notice_{false};
};

DesktopUpdateStatus desktop_update_status(const DesktopUpdateController& controller);

// Where a publication goes besides the controller: the event to every web view, then the tray.
struct DesktopUpdateSink {
  std::function<void(std::string_view event, const std::string& payload)> emit;
  std::function<void()> refresh_tray;
};

// Stores, emits "desktop-self-update" with the compact JSON and refreshes the tray's item.
void publish_desktop_update_status(DesktopUpdateController& controller, const DesktopUpdateSink& sink,
                                   const DesktopUpdateStatus& status);

struct PersistentDesktopUpdateState {
  std::string schema;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_result;  // "current", "update-available", "failed"
  std::optional<std::string> last_known_latest;
  std::optional<std::string> last_notified_version;
  // The version of an update that was undone because it did not start here: it is not offered
  // again, only a newer one is. Written only when known (object form only).
  std::optional<std::string> last_failed_version;

  bool operator==(const PersistentDesktopUpdateState&) const = default;
};

// <data dir>/desktop-update-state.json, or ./desktop-update-state.json without a data directory.
std::filesystem::path desktop_update_state_path(const AppHandle& app);

// The strict reading of the file's bytes; an invalid text gives the default (empty) record.
PersistentDesktopUpdateState parse_desktop_update_state(std::string_view bytes);
PersistentDesktopUpdateState load_desktop_update_state(const AppHandle& app);
// The file's exact bytes: pretty JSON, two-space indentation, no final line feed.
std::string serialize_desktop_update_state(const PersistentDesktopUpdateState& state);
// Replaces the file through desktop-update-state.json.tmp; failures are silent.
void save_desktop_update_state(const AppHandle& app, const PersistentDesktopUpdateState& state);
void stamp_desktop_update_state_schema(PersistentDesktopUpdateState& state);

// Trims Unicode white space, drops every leading "v", then reads Semantic Versioning 2.0.0.
std::optional<CoreVersion> parse_app_version(std::string_view text);
// Whether `candidate` ranks above `running` (build metadata does not count).
bool is_newer_app_version(const CoreVersion& candidate, const CoreVersion& running);
// "beta" and "stable" exactly; any other text follows whether the application's version is stable.
bool uses_stable_desktop_channel(std::string_view update_channel, std::string_view app_version);
bool is_stable_desktop_version(std::string_view app_version);


}  // namespace tavik
