#include "hook_proxy/hook_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavik::hook_proxy {
namespace {

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

void render_string(std::string& out, std::string_view s) {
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

// The fewest significant digits that read back as `d`, and the decimal exponent of the first.
// Built on the C library rather than std::to_chars: the latter's object needs the maths library,
// one more to load at every start of the proxy.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Digits shortest_digits(double d) {
  char buf[64];
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, d);
    if (precision == 16 || std::strtod(buf, nullptr) == d) break;
  }
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  out.exponent = std::atoi(p + 1);
  return out;
}

// Fixed or scientific notation, whichever is shorter (fixed on a tie), as std::to_chars writes.
std::string shortest_text(double d) {
  const Digits n = shortest_digits(d);
  const int count = static_cast<int>(n.digits.size());
  std::string fixed;
  if (n.exponent >= count - 1) {
    // A whole number is written with its exact digits (as many as the shortest digits and zeros).
    char buf[320];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(d));
    fixed = buf;
  } else if (n.exponent >= 0) {
    fixed = n.digits.substr(0, static_cast<std::size_t>(n.exponent + 1)) + "." +
            n.digits.substr(static_cast<std::size_t>(n.exponent + 1));
  } else {
    fixed = "0." + std::string(static_cast<std::size_t>(-n.exponent - 1), '0') + n.digits;
  }
  std::string scientific = n.digits.substr(0, 1);
  if (count > 1) scientific += "." + n.digits.substr(1);
  const int magnitude = n.exponent < 0 ? -n.exponent : n.exponent;
  scientific += n.exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) scientific += '0';
  scientific += std::to_string(magnitude);
  const std::string sign = n.negative ? "-" : "";
  return sign + (fixed.size() <= scientific.size() ? fixed : scientific);
}

void render_float(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not produced by the reader; rendered as JSON has no other word
    out.append("null");
    return;
  }
  const std::string text = shortest_text(d);
  out.append(text);
  if (text.find_first_of(".eE") == std::string::npos) out.append(".0");
}

// Writes a scalar whole, or the opening bracket of an array or object; true when a container
// was opened and its members follow.
bool render_open(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); return false;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return false;
    case Json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); return false;
    case Json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); return false;
    case Json::value_t::number_float: render_float(out, v.get<double>()); return false;
    case Json::value_t::string: render_string(out, v.get_ref<const std::string&>()); return false;
    case Json::value_t::array: out.push_back('['); return true;
    case Json::value_t::object: out.push_back('{'); return true;
    default: out.append("null"); return false;  // binary and discarded values never come from text
  }
}

// Depth-first with its own stack: a daemon answer may nest as deep as its size allows.
void render(std::string& out, const Json& root) {
  struct Level {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Level> levels;
  if (render_open(out, root)) levels.push_back({&root, root.cbegin()});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.container->cend()) {
      out.push_back(level.container->is_object() ? '}' : ']');
      levels.pop_back();
      continue;
    }
    if (level.next != level.container->cbegin()) out.push_back(',');
    if (level.container->is_object()) {
      render_string(out, level.next.key());
      out.push_back(':');
    }
    const Json& member = *level.next;
    ++level.next;  // before the push below, which may move `level`
    if (render_open(out, member)) levels.push_back({&member, member.cbegin()});
  }
}

}  // namespace

std::optional<Json> parse_json_lenient(std::string_view text) {
  if (starts_with_bom(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void append_json_string(std::string& out, std::string_view text) { render_string(out, text); }

std::string hook_json_to_string(const Json& value) {
  std::string out;
  render(out, value);
  return out;
}

}  // namespace tavik::hook_proxy
