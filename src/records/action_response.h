// ActionResponse: the common reply of the commands that perform an action, and its JSON form.
// Plain values and pure functions, callable from any thread. Answering a caller with it is the
// bridge's work; this module only builds and writes the value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/snapshot.h"

namespace tavik {

struct ActionResponse {
  bool ok = false;
  std::string message;
  std::optional<DesktopSnapshot> snapshot;
};

ActionResponse action_response(bool ok, std::string_view message);
ActionResponse failed_action_response(std::string_view message);
// The reply as an ordered value: "ok", "message" and, only when present, "snapshot".
nlohmann::ordered_json action_response_value(ActionResponse response);
// Its compact text (what the bridge writes of the value above).
std::expected<std::string, std::string> serialize_action_response(ActionResponse response);

}  // namespace tavik
