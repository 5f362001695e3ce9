// JSON reading and rendering for the hook proxy's payloads and daemon replies. The reader is lenient
// about repeated keys (the last value stays); the configuration and the state file have their own
// strict reader in strict_json. Rendering is compact, keys in byte order, with the proxy's own
// escapes and shortest round-trip floats. Nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavik::hook_proxy {

using Json = nlohmann::json;  // objects keep their keys in byte order

// Whole-text parse; JSON white space around the value is allowed, nothing else (a byte order
// mark included). Nothing when the text is not one JSON value.
std::optional<Json> parse_json_lenient(std::string_view text);

// `hook_json_to_string`.
std::string hook_json_to_string(const Json& value);

// A string as hook_json_to_string renders it, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavik::hook_proxy
