// The strict reader of the proxy's two small records, its configuration and the daemon's state
// file. It accepts and refuses exactly what the general reader in hook_json does (one JSON value,
// white space around it, no byte order mark, well-formed UTF-8, surrogate pairs only in pairs,
// numbers that fit a double), but builds no tree: it checks the whole text and hands back the top
// level's members as spans of the text, so a record costs one pass and a few small strings. These
// records run at every hook event, before anything else the proxy does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::hook_proxy {

enum class JsonKind { null, boolean, number, string, array, object };

struct JsonSpan {
  JsonKind kind = JsonKind::null;
  std::string_view text;  // the value as written, already checked
  double number = 0;      // for numbers: the value a double holds
};

struct JsonMember {
  std::string key;  // decoded; empty for an array's elements
  JsonSpan value;
};

struct JsonTopLevel {
  JsonKind kind = JsonKind::null;
  std::vector<JsonMember> members;  // an object's members or an array's elements, in text order
};

// Nothing when the text is not exactly one JSON value.
std::optional<JsonTopLevel> read_json_top_level(std::string_view text);

// The value of `key` in an object's top level, as the general reader keeps it: a repeated key
// keeps its last value. Nothing when the key is absent.
const JsonSpan* json_last_member(const JsonTopLevel& object, std::string_view key);

// The decoded text of a string span from the reader above.
std::string json_string_value(const JsonSpan& span);
// True for a number written as digits alone (no sign, fraction or exponent): what the general
// reader keeps as an unsigned integer.
bool json_is_plain_digits(const JsonSpan& span);

}  // namespace tavik::hook_proxy
