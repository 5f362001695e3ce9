#include "core_update/state_file.h"

#include <mutex>

#include "core_update/support.h"
#include "support/json.h"

namespace tavik {

namespace {

std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::optional<std::string>> optional_text(const JsonNode* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>();
  if (node->kind != JsonNode::Kind::String) return std::nullopt;
  return std::optional<std::string>(node->text);
}

}  // namespace

std::optional<PersistentUpdateState> load_core_update_state(const std::filesystem::path& path) {
  static constexpr FieldSpec kFields[5] = {
      {"schema", Presence::Required},
      {"lastCheckedAt", Presence::RequiredInArray},
      {"lastUpdatedAt", Presence::RequiredInArray},
      {"lastVersion", Presence::RequiredInArray},
      {"lastError", Presence::RequiredInArray},
  };
  // The record is a few hundred bytes; the cap only keeps a stray file from being read whole.
  auto bytes = read_regular_file_capped(path, 1 << 20);
  if (!bytes) return std::nullopt;
  auto doc = read_json_document(*bytes);
  if (!doc) return std::nullopt;
  auto fields = read_record_fields(*doc, kFields);
  if (!fields) return std::nullopt;
  const JsonNode* schema = (*fields)[0];
  if (schema == nullptr || schema->kind != JsonNode::Kind::String) return std::nullopt;
  PersistentUpdateState state;
  state.schema = schema->text;
  std::optional<std::string>* slots[4] = {&state.last_checked_at, &state.last_updated_at, &state.last_version,
                                          &state.last_error};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = optional_text((*fields)[i + 1]);
    if (!value) return std::nullopt;
    *slots[i] = std::move(*value);
  }
  return state;
}

PersistentUpdateState load_core_update_state_or_empty(const std::filesystem::path& path) {
  PersistentUpdateState state = load_core_update_state(path).value_or(PersistentUpdateState{});
  if (state.schema.empty()) state.schema = kCoreUpdateStateSchema;
  return state;
}

void write_json_text_entry(std::string& out, std::string_view key, const std::optional<std::string>& value,
                           bool first) {
  out += first ? "\n" : ",\n";
  out += "  ";
  out += write_json_compact(nlohmann::ordered_json(std::string(key)));
  out += ": ";
  out += value ? write_json_compact(nlohmann::ordered_json(*value)) : "null";
}

std::string serialize_core_update_state(const PersistentUpdateState& state) {
  std::string out = "{";
  write_json_text_entry(out, "schema", state.schema, true);
  write_json_text_entry(out, "lastCheckedAt", state.last_checked_at, false);
  write_json_text_entry(out, "lastUpdatedAt", state.last_updated_at, false);
  write_json_text_entry(out, "lastVersion", state.last_version, false);
  write_json_text_entry(out, "lastError", state.last_error, false);
  out += "\n}";
  return out;
}

std::expected<void, CoreUpdateError> save_core_update_state(const std::filesystem::path& path,
                                                            const PersistentUpdateState& state) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(CoreUpdateError::stage_failed("missing parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec.message()));
  const std::string text = serialize_core_update_state(state) + "\n";
  std::lock_guard guard(save_lock());
  if (auto w = write_synced_then_rename(path, text); !w) return std::unexpected(CoreUpdateError::stage_failed(w.error()));
  return {};
}

bool replace_text_if_changed(std::optional<std::string>& field, std::string_view text) {
  if (text.empty() || (field && *field == text)) return false;
  field = std::string(text);
  return true;
}

}  // namespace tavik
