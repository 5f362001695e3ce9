/*
 * Turns JSON text into a JsonNode tree and maps a node's members to a caller's list of fields.
 * read_json_document feeds parser events to a TreeBuilder, which keeps the open containers on a
 * stack and attaches each one to its parent when it closes. Lookups return pointers into the tree,
 * so the node passed in must outlive them. Refusals come back as a JsonReadError with a
 * description, and two writers turn JSON values back into text.
 */
#include "support/json.h"

#include <optional>

namespace tavik {
namespace {

using Kind = JsonNode::Kind;

// Builds the tree from nlohmann's event stream. The parser itself is iterative; the tree stops
// at kJsonTreeDepth and only counts deeper containers, so neither side recurses without bound.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node{.kind = Kind::Bool};
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    JsonNode node{.kind = Kind::Signed};
    node.signed_value = value;
    return scalar(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonNode node{.kind = Kind::Unsigned};
    node.unsigned_value = value;
    return scalar(std::move(node));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    JsonNode node{.kind = Kind::Float};
    node.float_value = value;
    return scalar(std::move(node));
  }
  bool string(json::string_t& value) {
    JsonNode node{.kind = Kind::String};
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool key(json::string_t& value) {
    // The key is stored before its value arrives, and each value then adds one item, so keys[i]
    // belongs to items[i] once the object is closed.
    if (skipped_ == 0) open_.back().keys.push_back(std::move(value));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  std::optional<JsonNode>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // With no container open the value is the document's root; otherwise it joins the innermost open
  // one.
  void put(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().items.push_back(std::move(node));
    }
  }
  bool scalar(JsonNode node) {
    if (skipped_ == 0) put(std::move(node));
    return true;
  }
  bool open(Kind kind) {
    if (skipped_ > 0 || open_.size() >= kJsonTreeDepth) {
      // Only the outermost container past the limit leaves a Deep node, which keeps keys and items
      // paired. If the limit were 2, [[[1]]] would give two arrays holding one Deep node, and the
      // 1 would be dropped.
      if (skipped_ == 0) put(JsonNode{.kind = Kind::Deep});
      ++skipped_;
      return true;
    }
    open_.push_back(JsonNode{.kind = kind});
    return true;
  }
  bool close() {
    // Ends of skipped containers only lower the count; popping the stack here would close a kept
    // container too early.
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    JsonNode node = std::move(open_.back());
    open_.pop_back();
    put(std::move(node));
    return true;
  }

  std::vector<JsonNode> open_;
  std::size_t skipped_ = 0;
  std::optional<JsonNode> root_;
  std::string error_;
};

std::unexpected<JsonReadError> refuse(std::string description) {
  return std::unexpected(JsonReadError{std::move(description)});
}

}  // namespace

// Gives the first match when a key occurs twice, and null for a missing key or a node that is not
// an object.
const JsonNode* json_member(const JsonNode& node, std::string_view key) {
  if (node.kind != JsonNode::Kind::Object) return nullptr;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    if (node.keys[i] == key) return &node.items[i];
  }
  return nullptr;
}

std::expected<JsonNode, JsonReadError> read_json_document(std::string_view bytes) {
  // The parser would skip a byte-order mark silently, so it has to be refused before parsing.
  if (bytes.starts_with("\xEF\xBB\xBF")) return refuse("a byte-order mark precedes the document");
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
  if (!parsed || !builder.root()) return refuse(builder.error().empty() ? "not a JSON document" : builder.error());
  return std::move(*builder.root());
}

// The result has one pointer per field, in the order of `fields`; null marks a field that was not
// given.
std::expected<std::vector<const JsonNode*>, JsonReadError> read_record_fields(const JsonNode& node,
                                                                              std::span<const FieldSpec> fields,
                                                                              RecordForms forms) {
  std::vector<const JsonNode*> found(fields.size(), nullptr);
  if (node.kind == Kind::Object) {
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].key != node.keys[i]) continue;
        // Only listed fields are checked for repeats; members with unknown names are ignored,
        // repeated or not.
        if (found[f] != nullptr) return refuse("member \"" + node.keys[i] + "\" given twice");
        found[f] = &node.items[i];
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Only Required is enforced in the object form, while the array form below demands a place
      // for whatever is not Optional.
      if (fields[f].presence == Presence::Required && found[f] == nullptr) {
        return refuse("member \"" + std::string(fields[f].key) + "\" is missing");
      }
    }
    return found;
  }
  if (node.kind == Kind::Array && forms == RecordForms::ObjectOrArray) {
    if (node.items.size() > fields.size()) return refuse("array form has too many elements");
    std::size_t needed = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Elements are matched by position, so the last field that is not Optional sets the minimum
      // length. Required, Optional, Required needs 3 elements; Required, Optional needs 1.
      if (fields[f].presence != Presence::Optional) needed = f + 1;
    }
    if (node.items.size() < needed) return refuse("array form is too short");
    for (std::size_t i = 0; i < node.items.size(); ++i) found[i] = &node.items[i];
    return found;
  }
  return refuse(forms == RecordForms::ObjectOnly ? "expected an object" : "expected an object or an array");
}

std::string write_json_compact(const nlohmann::ordered_json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw. An
  // indent of -1 keeps everything on one line, and valid non-ASCII text stays unescaped.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_json_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavik
