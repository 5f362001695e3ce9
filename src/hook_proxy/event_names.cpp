#include "hook_proxy/event_names.h"

#include <array>
#include <utility>

#include "hook_proxy/strict_json.h"
#include "hook_proxy/text.h"

namespace tavik::hook_proxy {
namespace {

constexpr std::array<std::string_view, 6> kNameKeys = {"hook_event_name", "hookEventName", "event",
                                                       "eventName",       "hook_name",     "hookName"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCanonicalNames = {{
    {"stop", "Stop"},
    {"pretooluse", "PreToolUse"},
    {"posttooluse", "PostToolUse"},
    {"sessionstart", "SessionStart"},
    {"notification", "Notification"},
    {"userpromptsubmit", "UserPromptSubmit"},
    {"userpromptsubmitted", "UserPromptSubmit"},
    {"permissionrequest", "PermissionRequest"},
    {"permissionrequestv2", "PermissionRequestV2"},
}};

}  // namespace

std::string hook_event_key(std::string_view event_name) {
  std::string key;
  key.reserve(event_name.size());
  for (const char c : event_name) {
    if (c != '_' && c != '-') key.push_back(c);
  }
  return ascii_lower(key);
}

std::string hook_event_name_from_payload(std::string_view payload) {
  // Read as the general reader reads a payload: a zero byte ends the text, a repeated key keeps
  // its last value. Only the top level's names are needed, so no tree is built for them.
  const auto doc = read_json_top_level(payload.substr(0, payload.find('\0')));
  if (!doc || doc->kind != JsonKind::object) return "";
  for (const auto key : kNameKeys) {
    const JsonSpan* found = json_last_member(*doc, key);
    if (found == nullptr || found->kind != JsonKind::string) continue;
    const std::string value = json_string_value(*found);
    if (!has_non_space(value)) continue;
    const std::string normalised = hook_event_key(value);
    for (const auto& [from, to] : kCanonicalNames) {
      if (normalised == from) return std::string(to);
    }
    return std::string(trim_white_space(value));
  }
  return "";
}

}  // namespace tavik::hook_proxy
