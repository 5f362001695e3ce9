#include "hook_proxy/hook_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavik::hook_proxy {
namespace {

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

void render_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void render_float(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not produced by the reader; rendered as JSON has no other word
    out.append("null");
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out.append(text);
  if (text.find_first_of(".eE") == std::string_view::npos) out.append(".0");
}

void render(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); break;
    case Json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); break;
    case Json::value_t::number_float: render_float(out, v.get<double>()); break;
    case Json::value_t::string: render_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        render(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        render_string(out, it.key());
        out.push_back(':');
        render(out, it.value());
      }
      out.push_back('}');
      break;
    }
    default: out.append("null"); break;  // binary and discarded values never come from text
  }
}

}  // namespace

std::optional<StrictDocument> parse_json_strict(std::string_view text) {
  if (starts_with_bom(text)) return std::nullopt;
  StrictDocument doc;
  std::set<std::string> seen;
  int top_level_depth = -1;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start && top_level_depth < 0 && depth == 0) {
      top_level_depth = 1;
    }
    if (event == Json::parse_event_t::key && depth == top_level_depth) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) doc.repeated_top_level_keys.insert(key);
    }
    return true;
  };
  doc.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (doc.value.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<Json> parse_json_lenient(std::string_view text) {
  if (starts_with_bom(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string hook_json_to_string(const Json& value) {
  std::string out;
  render(out, value);
  return out;
}

}  // namespace tavik::hook_proxy
