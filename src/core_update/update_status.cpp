/*
 * Builds the idle starting status and turns a status into a JSON object whose keys keep the order
 * in which they are inserted here.
 */
#include "core_update/update_status.h"

namespace tavik {
namespace {
// Null stands for an absent version or time, so a reader finds all the keys in every reply.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

CoreUpdateStatus default_core_update_status() {
  return CoreUpdateStatus{.status = "idle", .message = kDefaultCoreUpdateMessage};
}

nlohmann::ordered_json serialize_core_update_status(const CoreUpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status.status;
  out["message"] = status.message;
  out["currentVersion"] = text_or_null(status.current_version);
  out["latestVersion"] = text_or_null(status.latest_version);
  out["lastCheckedAt"] = text_or_null(status.last_checked_at);
  out["lastUpdatedAt"] = text_or_null(status.last_updated_at);
  return out;
}

}  // namespace tavik
