// JSON reading and rendering for the hook proxy. The strict reader serves the configuration and the
// daemon state file (it reports keys repeated at the top level); the lenient reader serves payloads
// and daemon replies (a repeated key keeps its last value). Rendering is compact, keys in byte
// order, with the proxy's own escapes and shortest round-trip floats. Nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavik::hook_proxy {

using Json = nlohmann::json;  // objects keep their keys in byte order

struct StrictDocument {
  Json value;
  std::set<std::string> repeated_top_level_keys;
};

// Whole-text parse; JSON white space around the value is allowed, nothing else (a byte order
// mark included). Nothing when the text is not one JSON value.
std::optional<StrictDocument> parse_json_strict(std::string_view text);
std::optional<Json> parse_json_lenient(std::string_view text);

// `hook_json_to_string`.
std::string hook_json_to_string(const Json& value);

}  // namespace tavik::hook_proxy
