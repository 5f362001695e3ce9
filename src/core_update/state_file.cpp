#include "core_update/state_file.h"

#include <mutex>

#include "core_update/support.h"
#include "records/field_table.h"
#include "records/interface_fit.h"
#include "support/json.h"

namespace tavik {

namespace {

std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

// The array form gives the members in this order.
constexpr auto kStateTable = [] {
  using namespace record_tables;
  using T = PersistentUpdateState;
  return make_table<T>("state.", Both, text_field<&T::schema>("schema", R),
                       nullable_text_field<&T::last_checked_at>("lastCheckedAt", RA),
                       nullable_text_field<&T::last_updated_at>("lastUpdatedAt", RA),
                       nullable_text_field<&T::last_version>("lastVersion", RA),
                       nullable_text_field<&T::last_error>("lastError", RA));
}();

// The pending rebind of the object form: a list of texts; anything else counts as none, as any
// other member the table does not name.
std::vector<std::string> read_pending_hook_rebind(const JsonNode& doc) {
  std::vector<std::string> harnesses;
  const JsonNode* list = doc.kind == JsonNode::Kind::Object ? json_member(doc, kPendingHookRebindKey) : nullptr;
  if (list == nullptr || list->kind != JsonNode::Kind::Array) return {};
  for (const JsonNode& item : list->items) {
    if (item.kind != JsonNode::Kind::String) return {};
    harnesses.push_back(item.text);
  }
  return harnesses;
}

}  // namespace

std::optional<PersistentUpdateState> load_core_update_state(const std::filesystem::path& path) {
  // The record is a few hundred bytes; the cap only keeps a stray file from being read whole.
  auto bytes = read_regular_file_capped(path, 1 << 20);
  if (!bytes) return std::nullopt;
  auto doc = read_json_document(*bytes);
  if (!doc) return std::nullopt;
  auto state = read_record(*doc, kStateTable);
  if (!state) return std::nullopt;
  state->pending_hook_rebind = read_pending_hook_rebind(*doc);
  // Times are shown and compared: one that is no time (a hand edit, another writer) reads as none.
  for (auto* at : {&state->last_checked_at, &state->last_updated_at}) {
    if (*at) *at = fit_time(**at);
  }
  return std::move(*state);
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

// Every member is a text or null, so the table's object gives the entries in its order.
std::string serialize_core_update_state(const PersistentUpdateState& state) {
  std::string out = "{";
  bool first = true;
  const nlohmann::ordered_json members = write_record(state, kStateTable);
  for (const auto& [key, value] : members.items()) {
    write_json_text_entry(out, key, value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt, first);
    first = false;
  }
  if (!state.pending_hook_rebind.empty()) {
    out += ",\n  ";
    out += write_json_compact(nlohmann::ordered_json(std::string(kPendingHookRebindKey)));
    out += ": ";
    out += write_json_compact(nlohmann::ordered_json(state.pending_hook_rebind));
  }
  out += "\n}";
  return out;
}

std::expected<void, CoreUpdateError> save_core_update_state(const std::filesystem::path& path,
                                                            const PersistentUpdateState& state) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(CoreUpdateError::stage_failed("missing parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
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
