#include "hook_proxy/strict_json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/utf8.h"

namespace tavik::hook_proxy {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text. Every scan_* starts at the first byte of its token and leaves `pos` just
// past it; false means the text is not JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }
  std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && is_json_space(text_[pos_])) ++pos_;
  }

  // A string; its decoded text goes to `out` when given.
  bool scan_string(std::string* out) {
    if (!take('"')) return false;
    while (!at_end()) {
      const std::size_t run = pos_;
      while (!at_end() && is_plain(text_[pos_])) ++pos_;
      if (out != nullptr) out->append(text_.data() + run, pos_ - run);
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!scan_escape(out)) return false;
      } else if (!scan_utf8(out)) {
        return false;
      }
    }
    return false;
  }

  // A number as the grammar writes it, whose value must fit a double (the general reader refuses
  // an overflow to infinity; an underflow reads as zero or a subnormal).
  bool scan_number(double& value) {
    const std::size_t start = pos_;
    const bool negative = take('-');
    if (take('0')) {
    } else if (is_digit(peek()) && !at_end()) {
      skip_digits();
    } else {
      return false;
    }
    const std::size_t integer_end = pos_;
    if (take('.') && !skip_digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!skip_digits()) return false;
    }
    // A whole number of up to 15 digits is exact in a double: what strtod would give, without
    // running it (the configuration's timeout and the daemon's port are such numbers).
    const std::size_t digits = integer_end - start - (negative ? 1 : 0);
    if (integer_end == pos_ && digits <= 15) {
      std::int64_t whole = 0;
      for (std::size_t i = integer_end - digits; i < integer_end; ++i) whole = whole * 10 + (text_[i] - '0');
      value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
      return true;
    }
    const std::string token(since(start));  // strtod needs the terminating zero
    value = std::strtod(token.c_str(), nullptr);
    return std::isfinite(value);
  }

  bool scan_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A scalar, or a whole container checked and skipped.
  bool scan_value(JsonSpan& span) {
    const std::size_t start = pos_;
    const char c = peek();
    bool ok = false;
    if (at_end()) {
      return false;
    } else if (c == '"') {
      span.kind = JsonKind::string;
      ok = scan_string(nullptr);
    } else if (c == '-' || is_digit(c)) {
      span.kind = JsonKind::number;
      ok = scan_number(span.number);
    } else if (c == 't' || c == 'f') {
      span.kind = JsonKind::boolean;
      ok = scan_literal(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      span.kind = JsonKind::null;
      ok = scan_literal("null");
    } else if (c == '[' || c == '{') {
      span.kind = c == '[' ? JsonKind::array : JsonKind::object;
      ok = skip_container();
    }
    span.text = since(start);
    return ok;
  }

 private:
  static bool is_plain(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool scan_hex4(char32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(text_[pos_ + i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  bool scan_escape(std::string* out) {
    ++pos_;  // the backslash
    if (at_end()) return false;
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      return true;
    }
    char32_t unit = 0;
    if (!scan_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate needs a high one before it
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (!take('\\') || !take('u') || !scan_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, unit);
    return true;
  }

  // One multi-byte sequence: the shortest form only, no encoded surrogates, nothing past U+10FFFF.
  bool scan_utf8(std::string* out) {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (text_.size() - pos_ < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[pos_ + i]);
      if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return false;
    }
    if (out != nullptr) out->append(text_.data() + pos_, length);
    pos_ += length;
    return true;
  }

  // Any depth, with its own stack of closing brackets rather than recursion: the text's size is
  // the only bound on its nesting.
  bool skip_container() {
    std::string closers;
    for (;;) {
      // At the opening bracket of a container.
      closers.push_back(text_[pos_] == '[' ? ']' : '}');
      ++pos_;
      skip_space();
      bool value_done = take(closers.back());
      if (value_done) closers.pop_back();
      while (!value_done || !closers.empty()) {
        if (value_done) {
          // After a member: a comma and the next, or the end of this container.
          skip_space();
          if (take(closers.back())) {
            closers.pop_back();
            continue;
          }
          if (!take(',')) return false;
          skip_space();
        }
        if (closers.back() == '}') {
          if (!scan_string(nullptr)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
        }
        if (peek() == '[' || peek() == '{') break;  // opens a nested container
        JsonSpan scalar;
        if (!scan_value(scalar)) return false;
        value_done = true;
      }
      if (closers.empty()) return true;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonTopLevel> read_json_top_level(std::string_view text) {
  Scanner s(text);
  JsonTopLevel top;
  s.skip_space();
  const char open = s.peek();
  if (!s.at_end() && (open == '{' || open == '[')) {
    top.kind = open == '{' ? JsonKind::object : JsonKind::array;
    const char close = open == '{' ? '}' : ']';
    top.members.reserve(8);  // both records have a handful of members: one allocation
    s.take(open);
    s.skip_space();
    if (!s.take(close)) {
      for (;;) {
        JsonMember& member = top.members.emplace_back();
        if (top.kind == JsonKind::object) {
          if (!s.scan_string(&member.key)) return std::nullopt;
          s.skip_space();
          if (!s.take(':')) return std::nullopt;
          s.skip_space();
        }
        if (!s.scan_value(member.value)) return std::nullopt;
        s.skip_space();
        if (s.take(close)) break;
        if (!s.take(',')) return std::nullopt;
        s.skip_space();
      }
    }
  } else {
    JsonSpan scalar;
    if (!s.scan_value(scalar)) return std::nullopt;
    top.kind = scalar.kind;
  }
  s.skip_space();
  if (!s.at_end()) return std::nullopt;
  return top;
}

const JsonSpan* json_last_member(const JsonTopLevel& object, std::string_view key) {
  const JsonSpan* found = nullptr;
  for (const auto& member : object.members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

std::string json_string_value(const JsonSpan& span) {
  std::string out;
  Scanner s(span.text);
  s.scan_string(&out);
  return out;
}

bool json_is_plain_digits(const JsonSpan& span) {
  if (span.kind != JsonKind::number || span.text.empty()) return false;
  for (const char c : span.text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace tavik::hook_proxy
