#include "records/preferences.h"

#include <array>

#include "support/atomic_file.h"
#include "support/capped_read.h"
#include "support/json.h"

namespace tavik {
namespace {

constexpr std::size_t kPreferencesReadLimit = 1'048'576;

// A regular file only: a directory (or anything else) at the path reads as no file, never as an error.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_regular_file_capped(path, kPreferencesReadLimit);
}

// The file: an optional schema (a text or null), then the four members.
constexpr auto kStoredPreferencesTable = [] {
  using namespace record_tables;
  return table_with_inline<&StoredPreferences::preferences, kDesktopPreferencesTable>(
      "", ObjectOnly, omissible_text_field<&StoredPreferences::schema>("schema", O));
}();

}  // namespace

DesktopPreferences default_desktop_preferences() { return DesktopPreferences{}; }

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
  if (auto stored = load_stored_preferences(app)) return std::move(stored->preferences);
  return default_desktop_preferences();
}

nlohmann::ordered_json serialize_desktop_preferences(const DesktopPreferences& preferences) {
  return write_record(preferences, kDesktopPreferencesTable);
}

std::expected<void, std::string> write_preferences_file(const AppHandle& app, const DesktopPreferences& preferences) {
  const StoredPreferences stored{.schema = kPreferencesSchema, .preferences = preferences};
  const auto written = write_file_atomically(preferences_file_path(app),
                                             write_json_pretty(write_record(stored, kStoredPreferencesTable)),
                                             {.temporary_extension = "json.tmp"});
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace tavik
