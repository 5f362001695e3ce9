#include "records/core_update_status.h"

#include "support/json.h"

namespace tavik {
CoreUpdateStatus default_core_update_status() {
  return CoreUpdateStatus{.status = "idle", .message = kDefaultCoreUpdateMessage};
}

nlohmann::ordered_json serialize_core_update_status(const CoreUpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status.status;
  out["message"] = status.message;
  out["currentVersion"] = json_text_or_null(status.current_version);
  out["latestVersion"] = json_text_or_null(status.latest_version);
  out["lastCheckedAt"] = json_text_or_null(status.last_checked_at);
  out["lastUpdatedAt"] = json_text_or_null(status.last_updated_at);
  return out;
}

}  // namespace tavik
