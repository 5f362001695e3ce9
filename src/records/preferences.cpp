/*
 * Loads, saves and sets aside the user's preferences file. Reading goes from size-capped bytes
 * through a JSON parse to a table-driven record, and a failure at any of these steps ends in the
 * same empty result, which load_desktop_preferences turns into defaults. Saving runs the same
 * table the other way, so both directions agree on member names. Nothing is kept between calls:
 * the path is worked out afresh from the app handle. A caller that wants to keep an unreadable
 * file has to set it aside before saving, because saving replaces it.
 */
#include "records/preferences.h"

#include <array>
#include <cerrno>

#include "support/atomic_file.h"
#include "support/capped_read.h"
#include "support/json.h"
#include "support/no_replace_move.h"
#include "support/rfc3339.h"

namespace tavik {
namespace {

constexpr std::size_t kPreferencesReadLimit = 1'048'576;
// Names tried for one set-aside before giving up: far more than one second's starts can take.
constexpr int kSetAsideAttempts = 100;

// A regular file only: a directory (or anything else) at the path reads as no file, never as an error.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_regular_file_capped(path, kPreferencesReadLimit);
}

// The file: an optional schema (a text or null), then the four members.
constexpr auto kStoredPreferencesTable = [] {
  using namespace record_tables;
  // The four preferences sit beside the schema, not in an object of their own. The schema's value
  // is only carried: no code here compares it, so a file with another schema text still loads if
  // its members read.
  return table_with_inline<&StoredPreferences::preferences, kDesktopPreferencesTable>(
      "", ObjectOnly, omissible_text_field<&StoredPreferences::schema>("schema", O));
}();

// 2026-03-01T09:15:42Z as 20260301T091542Z: a file name without colons.
std::string compact_utc_time(std::chrono::system_clock::time_point now) {
  // Two calls within one second give the same text, which is why set_aside_preferences_file also
  // counts attempts.
  std::string text = format_rfc3339(now, Rfc3339Precision::Seconds);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

}  // namespace

DesktopPreferences default_desktop_preferences() { return DesktopPreferences{}; }

bool is_update_channel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

std::string offered_update_channel(std::string channel) {
  // The channel is moved only after the check has read it. "beta" comes back unchanged, while
  // "nightly" becomes "stable".
  return is_update_channel(channel) ? std::move(channel) : default_desktop_preferences().update_channel;
}

std::filesystem::path preferences_file_path(const AppHandle& app) {
  return app.data_dir.value_or(std::filesystem::path(".")) / kPreferencesFileName;
}

std::optional<StoredPreferences> parse_stored_preferences(std::string_view bytes) {
  const auto document = read_json_document(bytes);
  if (!document) return std::nullopt;
  auto stored = read_record(*document, kStoredPreferencesTable);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::optional<StoredPreferences> load_stored_preferences(const AppHandle& app) {
  const auto bytes = read_whole_file(preferences_file_path(app));
  if (!bytes) return std::nullopt;
  return parse_stored_preferences(*bytes);
}

DesktopPreferences load_desktop_preferences(const AppHandle& app) {
  auto stored = load_stored_preferences(app);
  // A refused file loses all its choices at once; an unoffered channel in a readable file costs
  // only that one member.
  if (!stored) return default_desktop_preferences();
  // The user's other choices stay as they are.
  stored->preferences.update_channel = offered_update_channel(std::move(stored->preferences.update_channel));
  return std::move(stored->preferences);
}

nlohmann::ordered_json serialize_desktop_preferences(const DesktopPreferences& preferences) {
  return write_record(preferences, kDesktopPreferencesTable);
}

std::expected<void, std::string> write_preferences_file(const AppHandle& app, const DesktopPreferences& preferences) {
  // The schema is set here, not taken from the loaded file, so a save restamps a file that had an
  // older schema or none.
  const StoredPreferences stored{.schema = kPreferencesSchema, .preferences = preferences};
  const auto written = write_file_atomically(preferences_file_path(app),
                                             write_json_pretty(write_record(stored, kStoredPreferencesTable)),
                                             {.temporary_extension = "json.tmp"});
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::expected<std::optional<std::filesystem::path>, std::string> set_aside_preferences_file(
    const AppHandle& app, std::chrono::system_clock::time_point now, const NoReplaceMoveCalls& calls) {
  const auto path = preferences_file_path(app);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // something to move. Other lookup errors do not stop here; the move then reports its own.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
  const std::string stem = std::string("desktop-preferences.unreadable-") + compact_utc_time(now);
  int error = 0;
  for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
    // The first attempt has no number; the second gives, for example,
    // desktop-preferences.unreadable-20260301T091542Z-2.json.
    const auto aside =
        path.parent_path() / (stem + (attempt == 1 ? std::string() : "-" + std::to_string(attempt)) + ".json");
    error = move_no_replace(path, aside, calls);
    if (error == 0) return aside;
    // Only a taken name is worth another try. If all 100 are taken, the last EEXIST becomes the
    // returned error.
    if (error != EEXIST) break;
  }
  // The file went meanwhile: nothing is left to keep.
  if (error == ENOENT) return std::nullopt;
  return std::unexpected(describe_os_error(error));
}

}  // namespace tavik
