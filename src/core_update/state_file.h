// The Core update state file update-state.json in the managed runtime: what the application last
// learned about Core updates, kept across restarts. Reading never fails (nothing means: start from
// the empty record); saving writes a temporary sibling named with the process id, syncs and renames.
// Saves in this process are serialised by one lock because they share that temporary name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_update/errors.h"

namespace tavik {

inline constexpr std::string_view kCoreUpdateStateSchema = "qen-tavik-core-update-state.v1";
inline constexpr std::string_view kPendingHookRebindKey = "pendingHookRebind";

struct PersistentUpdateState {
  std::string schema;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_version;
  std::optional<std::string> last_error;
  // The agents whose hooks still point at a Core that is no longer in use (a rebind back after a
  // rollback failed); empty when none. Kept as "pendingHookRebind", a list of texts, only in the
  // object form and only when there is one, so the file stays what earlier readers expect.
  std::vector<std::string> pending_hook_rebind;
  bool operator==(const PersistentUpdateState&) const = default;
};

// The two times in the form the interface reads (records/interface_fit.h), or none when they are no time.
std::optional<PersistentUpdateState> load_core_update_state(const std::filesystem::path& path);
// The loaded record, or the empty one; an empty schema becomes kCoreUpdateStateSchema.
PersistentUpdateState load_core_update_state_or_empty(const std::filesystem::path& path);

std::expected<void, CoreUpdateError> save_core_update_state(const std::filesystem::path& path,
                                                            const PersistentUpdateState& state);

// The file's text without the final line feed that the save adds.
std::string serialize_core_update_state(const PersistentUpdateState& state);

// Stores a non-empty text that differs from the field; whether it did.
bool replace_text_if_changed(std::optional<std::string>& field, std::string_view text);

// One entry of a pretty-printed object: "  \"key\": value" (null when absent), after ",\n" unless first.
void write_json_text_entry(std::string& out, std::string_view key, const std::optional<std::string>& value, bool first);

}  // namespace tavik
