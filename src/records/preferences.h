// The user's four preferences and their file desktop-preferences.json in the application data
// directory. Reading never fails (defaults or nothing); writing goes whole through the sibling
// desktop-preferences.json.tmp and a rename, so readers see the old or the new file. Writers in
// this process are serialised on that temporary path. No cached copy: read when needed.
// An unreadable file can be moved aside under a name of its own before anything overwrites it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "records/field_table.h"
#include "support/no_replace_move.h"

namespace tavik {

inline constexpr const char* kPreferencesSchema = "qen-tavik-desktop-preferences.v3";
inline constexpr const char* kPreferencesFileName = "desktop-preferences.json";

struct DesktopPreferences {
  bool launch_at_login = false;
  bool notifications = true;
  bool hide_on_close = true;
  std::string update_channel = "stable";

  bool operator==(const DesktopPreferences&) const = default;
};

struct StoredPreferences {
  std::optional<std::string> schema;
  DesktopPreferences preferences;
};

// The four members, as the snapshot carries them and as the file holds them after its schema.
inline constexpr auto kDesktopPreferencesTable = [] {
  using namespace record_tables;
  using T = DesktopPreferences;
  return make_table<T>("preferences.", ObjectOnly, flag_field<&T::launch_at_login>("launchAtLogin", R),
                       flag_field<&T::notifications>("notifications", R),
                       flag_field<&T::hide_on_close>("hideOnClose", R),
                       text_field<&T::update_channel>("updateChannel", R));
}();

DesktopPreferences default_desktop_preferences();

// "stable" or "beta": the channels the Settings screen offers.
bool is_update_channel(std::string_view channel);
// The channel when this version offers it, else the default one: a channel it does not offer (a
// newer version's, a hand edit) would make every change in Settings fail.
std::string offered_update_channel(std::string channel);

// <data dir>/desktop-preferences.json, or ./desktop-preferences.json without a data directory.
std::filesystem::path preferences_file_path(const AppHandle& app);

// Nothing when the file is missing, unreadable or not a valid preferences object.
std::optional<StoredPreferences> load_stored_preferences(const AppHandle& app);
// The stored four members, else the defaults; a channel that is not offered reads as the default one.
DesktopPreferences load_desktop_preferences(const AppHandle& app);

// The strict reading of the file's bytes, shared by load_stored_preferences.
std::optional<StoredPreferences> parse_stored_preferences(std::string_view bytes);

// Always writes the current schema. The error is the system's text of the failed step.
std::expected<void, std::string> write_preferences_file(const AppHandle& app, const DesktopPreferences& preferences);

// Moves whatever lies at preferences_file_path aside, beside it, to
// desktop-preferences.unreadable-<UTC time>.json (with "-2", "-3", ... before ".json" when that
// name is taken): never over an earlier one, so the choices of a file that no longer reads are
// kept for the user, on filesystems that refuse RENAME_NOREPLACE too (move_no_replace). Absent when
// nothing is there; the error is the system's text.
std::expected<std::optional<std::filesystem::path>, std::string> set_aside_preferences_file(
    const AppHandle& app, std::chrono::system_clock::time_point now,
    const NoReplaceMoveCalls& calls = system_no_replace_move_calls());

// {"launchAtLogin","notifications","hideOnClose","updateChannel"}.
nlohmann::ordered_json serialize_desktop_preferences(const DesktopPreferences& preferences);

}  // namespace tavik
