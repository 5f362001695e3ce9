// The Core update status record that the snapshot, the settings overview, the tray and the
// update session show, its default and its JSON form. A plain value; the shared controller that
// holds the current one lives in core_update/types.h.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/field_table.h"

namespace tavik {

struct CoreUpdateStatus {
  std::string status;   // "idle", "checking", "current", "publishing", "packaged", "updated", "failed",
                        // "managed_externally", or "repaired" in the repair reply
  std::string message;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_updated_at;

  bool operator==(const CoreUpdateStatus&) const = default;
};

inline constexpr const char* kDefaultCoreUpdateMessage = "Core alpha updates are checked automatically.";

inline constexpr auto kCoreUpdateStatusTable = [] {
  using namespace record_tables;
  using T = CoreUpdateStatus;
  return make_table<T>("coreUpdate.", ObjectOnly, text_field<&T::status>("status", R),
                       text_field<&T::message>("message", R),
                       nullable_text_field<&T::current_version>("currentVersion", R),
                       nullable_text_field<&T::latest_version>("latestVersion", R),
                       nullable_text_field<&T::last_checked_at>("lastCheckedAt", R),
                       nullable_text_field<&T::last_updated_at>("lastUpdatedAt", R));
}();

// Status "idle", the default message, no versions or times.
CoreUpdateStatus default_core_update_status();

// {"status","message","currentVersion","latestVersion","lastCheckedAt","lastUpdatedAt"} in that
// order, absent members as null; its values fitted to what the interface accepts
// (records/interface_fit.h).
nlohmann::ordered_json serialize_core_update_status(const CoreUpdateStatus& status);

}  // namespace tavik
