/*
 * Builds action replies and turns them into JSON, first as an ordered value and then as compact
 * text.
 */
#include "records/action_response.h"

#include "support/json.h"

namespace tavik {

ActionResponse action_response(bool ok, std::string_view message) {
  return ActionResponse{ok, std::string(message), std::nullopt};
}

ActionResponse failed_action_response(std::string_view message) { return action_response(false, message); }

nlohmann::ordered_json action_response_value(ActionResponse response) {
  nlohmann::ordered_json out;
  out["ok"] = response.ok;
  out["message"] = std::move(response.message);
  // Without a snapshot the key is left out, not written as null.
  if (response.snapshot) out["snapshot"] = serialize_desktop_snapshot(*response.snapshot);
  return out;
}

std::expected<std::string, std::string> serialize_action_response(ActionResponse response) {
  try {
    return write_json_compact(action_response_value(std::move(response)));
  } catch (const std::exception& e) {
    // An exception from building or writing the value comes back as its message.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tavik
