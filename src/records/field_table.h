// Field tables: one table per record names each JSON member once, with its presence rule and how
// it is read and written, so a record's reader and writer cannot drift apart. Reading goes through
// read_record_fields (strict: duplicates, missing required members, wrong types and wrong array
// lengths are refused; unknown keys are skipped); a missing member leaves the record's starting
// value. Writing appends the members in table order. Tables are constant data: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace tavik {

// The words of one vocabulary, in the order of its enum, and the name errors give it.
struct Vocabulary {
  std::string_view name;
  std::span<const std::string_view> words;
};

template <typename R>
struct Field {
  std::string_view key;
  Presence presence;
  // node is nullptr when the member is missing; prefix and key name the member in errors.
  std::expected<void, JsonReadError> (*read)(const JsonNode* node, R& out, std::string_view prefix,
                                             std::string_view key);
  void (*write)(const R& in, nlohmann::ordered_json& object, std::string_view key);
};

inline constexpr std::size_t kMaxRecordFields = 24;

template <typename R, std::size_t N>
struct RecordTable {
  std::string_view prefix;  // names the record in errors: "app." gives "app.id"
  RecordForms forms;
  std::array<Field<R>, N> fields;
};

// Short names for writing tables: `using namespace record_tables;` inside a table's initialiser.
namespace record_tables {
inline constexpr auto O = Presence::Optional;
inline constexpr auto R = Presence::Required;
inline constexpr auto RA = Presence::RequiredInArray;
inline constexpr auto Both = RecordForms::ObjectOrArray;
inline constexpr auto ObjectOnly = RecordForms::ObjectOnly;
}  // namespace record_tables

template <typename R, typename... F>
constexpr RecordTable<R, sizeof...(F)> make_table(std::string_view prefix, RecordForms forms, F... fields) {
  static_assert(sizeof...(F) <= kMaxRecordFields, "widen kMaxRecordFields");
  return {prefix, forms, {{fields...}}};
}

namespace field_detail {

template <typename>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
};

template <auto... Path>
struct PathRecord;
template <auto First, auto... Rest>
struct PathRecord<First, Rest...> {
  using Class = typename MemberOf<decltype(First)>::Class;
};

// The record a path of member pointers starts from.
template <auto... Path>
using RecordOf = typename PathRecord<Path...>::Class;

// A member reached through a path of member pointers: record.*a.*b...
template <auto... Path, typename R>
constexpr auto& at(R& record) {
  return (record.*....*Path);
}

inline std::unexpected<JsonReadError> wrong(std::string_view prefix, std::string_view key) {
  return std::unexpected(JsonReadError{"wrong type for " + std::string(prefix) + std::string(key)});
}

using Done = std::expected<void, JsonReadError>;

}  // namespace field_detail

template <typename R>
std::expected<void, JsonReadError> read_members(const JsonNode& node, std::string_view prefix, RecordForms forms,
                                                std::span<const Field<R>> fields, R& out) {
  std::array<FieldSpec, kMaxRecordFields> specs{};
  for (std::size_t i = 0; i < fields.size(); ++i) specs[i] = FieldSpec{fields[i].key, fields[i].presence};
  auto found = read_record_fields(node, std::span<const FieldSpec>(specs.data(), fields.size()), forms);
  if (!found) return std::unexpected(std::move(found).error());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto done = fields[i].read((*found)[i], out, prefix, fields[i].key); !done) return done;
  }
  return {};
}

// The record read from a fresh value of R (or from start, whose values stay for missing members).
template <typename R, std::size_t N>
std::expected<R, JsonReadError> read_record(const JsonNode& node, const RecordTable<R, N>& table, R start = R{}) {
  if (auto done = read_members<R>(node, table.prefix, table.forms, table.fields, start); !done) {
    return std::unexpected(std::move(done).error());
  }
  return start;
}

template <typename R>
void write_members(const R& in, std::span<const Field<R>> fields, nlohmann::ordered_json& object) {
  for (const Field<R>& field : fields) field.write(in, object, field.key);
}

template <typename R, std::size_t N>
nlohmann::ordered_json write_record(const R& in, const RecordTable<R, N>& table) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  write_members<R>(in, table.fields, object);
  return object;
}

// ---- member kinds ----

namespace field_detail {
// A member of one JSON kind, copied from the node's value of that kind; null is refused.
template <JsonNode::Kind K, auto NodeValue, auto... Path>
constexpr auto scalar_field(std::string_view key, Presence presence) {
  using R = RecordOf<Path...>;
  return Field<R>{key, presence,
                  [](const JsonNode* node, R& out, std::string_view prefix, std::string_view name) -> Done {
                    if (node == nullptr) return {};
                    if (node->kind != K) return wrong(prefix, name);
                    at<Path...>(out) = (*node).*NodeValue;
                    return {};
                  },
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    object[std::string(name)] = at<Path...>(in);
                  }};
}
}  // namespace field_detail

template <auto... Path>
constexpr auto text_field(std::string_view key, Presence presence) {
  return field_detail::scalar_field<JsonNode::Kind::String, &JsonNode::text, Path...>(key, presence);
}

template <auto... Path>
constexpr auto flag_field(std::string_view key, Presence presence) {
  return field_detail::scalar_field<JsonNode::Kind::Bool, &JsonNode::boolean, Path...>(key, presence);
}

// A count: only integers written without sign, fraction or exponent reach the Unsigned kind.
template <auto... Path>
constexpr auto counter_field(std::string_view key, Presence presence) {
  return field_detail::scalar_field<JsonNode::Kind::Unsigned, &JsonNode::unsigned_value, Path...>(key, presence);
}

namespace field_detail {
template <auto... Path>
Done read_optional_text(const JsonNode* node, RecordOf<Path...>& out, std::string_view prefix, std::string_view key) {
  if (node == nullptr) return {};
  if (node->is_null()) {
    at<Path...>(out) = std::nullopt;
    return {};
  }
  if (node->kind != JsonNode::Kind::String) return wrong(prefix, key);
  at<Path...>(out) = node->text;
  return {};
}
}  // namespace field_detail

// An optional text, read from a text or null, written as null when absent.
template <auto... Path>
constexpr auto nullable_text_field(std::string_view key, Presence presence) {
  using R = field_detail::RecordOf<Path...>;
  return Field<R>{key, presence, field_detail::read_optional_text<Path...>,
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    object[std::string(name)] = json_text_or_null(field_detail::at<Path...>(in));
                  }};
}

// An optional text, read from a text or null, left out of the object when absent.
template <auto... Path>
constexpr auto omissible_text_field(std::string_view key, Presence presence) {
  using R = field_detail::RecordOf<Path...>;
  return Field<R>{key, presence, field_detail::read_optional_text<Path...>,
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    if (const auto& value = field_detail::at<Path...>(in)) object[std::string(name)] = *value;
                  }};
}

// A word of a vocabulary, read from the text or from an object whose only member is the word with
// the value null; written as the text.
template <const Vocabulary& Words, auto... Path>
constexpr auto word_field(std::string_view key, Presence presence) {
  using R = field_detail::RecordOf<Path...>;
  return Field<R>{key, presence,
                  [](const JsonNode* node, R& out, std::string_view, std::string_view) -> field_detail::Done {
                    if (node == nullptr) return {};
                    const std::string* text = nullptr;
                    if (node->kind == JsonNode::Kind::String) {
                      text = &node->text;
                    } else if (node->kind == JsonNode::Kind::Object && node->keys.size() == 1 &&
                               node->items[0].is_null()) {
                      text = &node->keys[0];
                    }
                    if (text != nullptr) {
                      for (std::size_t i = 0; i < Words.words.size(); ++i) {
                        if (Words.words[i] == *text) {
                          using E = std::remove_reference_t<decltype(field_detail::at<Path...>(out))>;
                          field_detail::at<Path...>(out) = static_cast<E>(i);
                          return {};
                        }
                      }
                    }
                    return std::unexpected(JsonReadError{"not a word of " + std::string(Words.name)});
                  },
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    object[std::string(name)] = Words.words[static_cast<std::size_t>(field_detail::at<Path...>(in))];
                  }};
}

// A nested record with its own table; read from a fresh value.
template <const auto& Table, auto... Path>
constexpr auto record_field(std::string_view key, Presence presence) {
  using R = field_detail::RecordOf<Path...>;
  return Field<R>{key, presence,
                  [](const JsonNode* node, R& out, std::string_view, std::string_view) -> field_detail::Done {
                    if (node == nullptr) return {};
                    auto value = read_record(*node, Table);
                    if (!value) return std::unexpected(std::move(value).error());
                    field_detail::at<Path...>(out) = std::move(*value);
                    return {};
                  },
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    object[std::string(name)] = write_record(field_detail::at<Path...>(in), Table);
                  }};
}

// An array of records of one table.
template <const auto& Table, auto... Path>
constexpr auto list_field(std::string_view key, Presence presence) {
  using R = field_detail::RecordOf<Path...>;
  return Field<R>{key, presence,
                  [](const JsonNode* node, R& out, std::string_view prefix, std::string_view name) -> field_detail::Done {
                    if (node == nullptr) return {};
                    if (node->kind != JsonNode::Kind::Array) return field_detail::wrong(prefix, name);
                    auto& list = field_detail::at<Path...>(out);
                    list.clear();
                    list.reserve(node->items.size());
                    for (const JsonNode& element : node->items) {
                      auto value = read_record(element, Table);
                      if (!value) return std::unexpected(std::move(value).error());
                      list.push_back(std::move(*value));
                    }
                    return {};
                  },
                  [](const R& in, nlohmann::ordered_json& object, std::string_view name) {
                    nlohmann::ordered_json array = nlohmann::ordered_json::array();
                    for (const auto& item : field_detail::at<Path...>(in)) array.push_back(write_record(item, Table));
                    object[std::string(name)] = std::move(array);
                  }};
}

// The members of a record held in a member of another, laid out inline in the outer object:
// the inner table's fields, reached through Outer.
namespace field_detail {
template <auto Outer, const auto& Inner, std::size_t I>
constexpr Field<RecordOf<Outer>> lifted() {
  using R = RecordOf<Outer>;
  return {Inner.fields[I].key, Inner.fields[I].presence,
          [](const JsonNode* node, R& out, std::string_view prefix, std::string_view key) {
            return Inner.fields[I].read(node, out.*Outer, prefix, key);
          },
          [](const R& in, nlohmann::ordered_json& object, std::string_view key) {
            Inner.fields[I].write(in.*Outer, object, key);
          }};
}

template <auto Outer, const auto& Inner, typename... Leading, std::size_t... I>
constexpr auto with_inline(std::string_view prefix, RecordForms forms, std::index_sequence<I...>,
                           Leading... leading) {
  return make_table<RecordOf<Outer>>(prefix, forms, leading..., lifted<Outer, Inner, I>()...);
}
}  // namespace field_detail

// A table of the leading fields followed by every field of Inner, reached through Outer.
template <auto Outer, const auto& Inner, typename... Leading>
constexpr auto table_with_inline(std::string_view prefix, RecordForms forms, Leading... leading) {
  return field_detail::with_inline<Outer, Inner>(prefix, forms, std::make_index_sequence<Inner.fields.size()>{},
                                                 leading...);
}

}  // namespace tavik
