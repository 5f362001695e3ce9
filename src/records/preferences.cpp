#include "records/preferences.h"

#include <array>
#include <fstream>
#include <iterator>

#include "support/atomic_file.h"
#include "support/json.h"

namespace tavik {
namespace {

using Kind = JsonNode::Kind;

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool read_bool(const JsonNode* node, bool& out) {
  if (node->kind != Kind::Bool) return false;
  out = node->boolean;
  return true;
}

}  // namespace

DesktopPreferences default_desktop_preferences() { return DesktopPreferences{}; }

std::filesystem::path preferences_file_path(const AppHandle& app) {
  return app.data_dir.value_or(std::filesystem::path(".")) / kPreferencesFileName;
}

std::optional<StoredPreferences> parse_stored_preferences(std::string_view bytes) {
  static constexpr std::array<FieldSpec, 5> kSpec{{{"schema", Presence::Optional},
                                                   {"launchAtLogin", Presence::Required},
                                                   {"notifications", Presence::Required},
                                                   {"hideOnClose", Presence::Required},
                                                   {"updateChannel", Presence::Required}}};
  const auto document = read_json_document(bytes);
  if (!document) return std::nullopt;
  const auto fields = read_record_fields(*document, kSpec, RecordForms::ObjectOnly);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  StoredPreferences stored;
  if (f[0] != nullptr && !f[0]->is_null()) {
    if (f[0]->kind != Kind::String) return std::nullopt;
    stored.schema = f[0]->text;
  }
  DesktopPreferences& p = stored.preferences;
  if (!read_bool(f[1], p.launch_at_login) || !read_bool(f[2], p.notifications) || !read_bool(f[3], p.hide_on_close)) {
    return std::nullopt;
  }
  if (f[4]->kind != Kind::String) return std::nullopt;
  p.update_channel = f[4]->text;
  return stored;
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
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["launchAtLogin"] = preferences.launch_at_login;
  out["notifications"] = preferences.notifications;
  out["hideOnClose"] = preferences.hide_on_close;
  out["updateChannel"] = preferences.update_channel;
  return out;
}

std::expected<void, std::string> write_preferences_file(const AppHandle& app, const DesktopPreferences& preferences) {
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  stored["schema"] = kPreferencesSchema;
  const nlohmann::ordered_json members = serialize_desktop_preferences(preferences);
  for (const auto& [key, value] : members.items()) stored[key] = value;
  const auto written =
      write_file_atomically(preferences_file_path(app), write_json_pretty(stored), {.temporary_extension = "json.tmp"});
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace tavik
