// Strict JSON reading into a small tree, a positional-or-keyed record reader on top of it, and
// ordered writers that never throw. Reading refuses a byte-order mark, anything but white space
// after the document, and malformed input as a value; it never throws. Nesting below
// kJsonTreeDepth is checked for well-formedness but not kept, so no depth can exhaust the stack.
// Pure functions: callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik {

inline constexpr std::size_t kJsonTreeDepth = 64;

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Deep };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // non-negative integers without fraction or exponent
  std::int64_t signed_value = 0;     // integers written with a minus sign
  double float_value = 0;            // fractions, exponents and integers above 2^64-1
  std::string text;                  // String
  std::vector<JsonNode> items;       // Array elements, or Object values in document order
  std::vector<std::string> keys;     // Object keys (decoded), parallel to items; duplicates kept

  bool is_null() const { return kind == Kind::Null; }
};

struct JsonReadError {
  std::string description;  // for diagnosis only
};

// One whole document: optional white space, one value, optional white space.
std::expected<JsonNode, JsonReadError> read_json_document(std::string_view bytes);

// An object's member by key (the first of repeated ones); nothing for a missing key or a non-object.
const JsonNode* json_member(const JsonNode& node, std::string_view key);

// How a record member may be missing.
enum class Presence : std::uint8_t {
  Optional,         // may be left out in both forms
  Required,         // must be present in both forms
  RequiredInArray,  // may be left out of an object, but must have its place in the array form
};

struct FieldSpec {
  std::string_view key;
  Presence presence;
};

enum class RecordForms : std::uint8_t { ObjectOrArray, ObjectOnly };

// The members of one record, in the order of the field list; nullptr where the member is missing. Unknown keys are
// skipped; a known key given twice, a missing required member, a too short or too long array, and
// any other JSON type are refused. A null member is returned as a Null node: the caller decides.
std::expected<std::vector<const JsonNode*>, JsonReadError> read_record_fields(
    const JsonNode& node, std::span<const FieldSpec> fields, RecordForms forms = RecordForms::ObjectOrArray);

// An optional text as a string or null.
inline nlohmann::ordered_json json_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Adds the member only when the value is present.
template <typename T>
void put_if_present(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Writers for ordered_json. Invalid UTF-8 in a text is replaced with U+FFFD, never thrown.
std::string write_json_compact(const nlohmann::ordered_json& value);
// Two-space indentation, "key": value, no line feed after the closing brace.
std::string write_json_pretty(const nlohmann::ordered_json& value);

}  // namespace tavik
