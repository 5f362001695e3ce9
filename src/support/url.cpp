/*
 * Turns an absolute URL in text form into a Url with normalised parts, and writes one back as
 * text. parse_url strips and cleans the input, then peels parts off one view in a fixed order:
 * scheme, fragment, query, authority, path. The scheme decides early whether the stricter
 * "special" rules apply, and that flag steers the host, query and path handling. Each part is
 * lower-cased, decoded or percent-encoded as it is stored, so serialize and origin only join
 * strings. The first part that breaks a rule ends the parse with an error code, and no partial Url
 * is returned.
 */
#include "support/url.h"

#include <array>
#include <vector>

namespace tavik {
namespace {

using Result = std::expected<Url, UrlError>;

// The message is the same for each failure, so only the code tells callers which rule was broken.
std::unexpected<UrlError> fail(std::string code) {
  return std::unexpected(UrlError{std::move(code), "The address is not a valid absolute URL."});
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a byte for which is_hex holds; other bytes give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The percent-encode sets of the URL rules, as byte predicates.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// None of these sets holds '%', so an escape already in the input stays as it is: "%20" does not
// become "%2520".
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special schemes also escape the apostrophe in a query; other schemes leave it as written.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Adds the delimiters of the authority, so a stored name or password cannot end the userinfo early
// when serialize writes it before the host.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape for each of its bytes:
// "é" (C3 A9) gives "%C3%A9". The cast to unsigned keeps bytes from 0x80 up from turning negative,
// which would break both the set tests and the shift.
template <typename Set>
std::string percent_encode(std::string_view text, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// One pass only: "%2541" gives "%41", not "A". A '%' without two hex digits after it is copied as
// it stands, and parse_host then refuses it in a domain.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a '%' still present here is either a malformed escape or a
// doubly encoded one.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Strips C0 controls and spaces at both ends and removes tabs and line breaks everywhere.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Absent when it is not a number or is too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and so counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    // Checked after each digit, which also keeps the 64-bit value from overflowing however long
    // the part is.
    if (value > 0xffffffffULL * 256) return std::nullopt;  // far beyond any valid part
  }
  return value;
}

// Always returns at least one part, an empty one for empty text, so callers may use back() without
// a check. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts. All-digit labels count even when parse_ipv4_number refuses them, such as "09" (not
// octal): the host then fails in parse_ipv4 instead of passing as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid_ipv4");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid_ipv4");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid_ipv4");
  }
  std::uint64_t last_limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return fail("invalid_ipv4");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// Takes the text between the brackets and returns the address with the brackets put back, in its
// shortest form, so different spellings of one address compare equal.
std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  // The piece index just after the "::", once one was seen; a second "::" would be ambiguous and
  // is refused.
  std::optional<int> compress;
  std::size_t p = 0;
  // Reads NUL past the end, which matches no digit, dot or colon, so the lookahead below needs no
  // bounds checks.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("invalid_ipv6");
    p += 2;
    // The "::" itself takes up one piece, left at zero.
    compress = ++index;
  }
  while (p < in.size()) {
    // Keeps the writes to `pieces` within its eight entries.
    if (index == 8) return fail("invalid_ipv6");
    if (at(p) == ':') {
      if (compress) return fail("invalid_ipv6");
      ++p;
      compress = ++index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail("invalid_ipv6");
      // The digits just read as hex belong to a decimal number, so step back and read them again.
      p -= length;
      if (index > 6) return fail("invalid_ipv6");
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail("invalid_ipv6");
        }
        if (!is_digit(at(p))) return fail("invalid_ipv6");
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = digit;
          else if (ipv4_piece == 0) return fail("invalid_ipv6");
          else ipv4_piece = ipv4_piece * 10 + digit;
          if (ipv4_piece > 255) return fail("invalid_ipv6");
          ++p;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 * 0x100 + 2 = 0x102. The index moves
        // on only after the second and the fourth.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return fail("invalid_ipv6");
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, while in "1::" the second colon is still there for
      // the next round to read.
      if (p >= in.size()) return fail("invalid_ipv6");
    } else if (p < in.size()) {
      return fail("invalid_ipv6");
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail("invalid_ipv6");
  }
  // Serialise with the first longest run of two or more zero pieces written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs, and starting from a length of 1 leaves a
    // lone zero written as "0".
    if (j - i > best_len) { best_start = i; best_len = j - i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      // After an earlier piece its own ':' is already written, so one more completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Drops leading zeros; the empty test still writes one digit for a zero piece.
    for (int v = pieces[i]; v > 0 || piece.empty(); v /= 16) piece.insert(piece.begin(), kHex[v % 16]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Hosts of special schemes are decoded, checked, lower-cased and tried as IPv4. Other schemes keep
// case and escapes, so "127.1" stays as typed there. Bracketed IPv6 is read the same way for both.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid_ipv6");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail("invalid_host");
    }
    return percent_encode(input, in_c0_set);
  }
  // Decoding comes before the checks so that an escaped delimiter is judged as the byte it stands
  // for: "a%2Fb" becomes "a/b" and is refused.
  std::string domain = percent_decode(input);
  if (domain.empty()) return fail("empty_host");
  for (char& c : domain) {
    auto b = static_cast<unsigned char>(c);
    // International names need IDNA processing, which this subset does not carry.
    if (b >= 0x80) return fail("unsupported_host");
    if (is_forbidden_domain_byte(b)) return fail("invalid_host");
    c = lower(c);
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as plain ones, so "%2E." also climbs a level. The longest form, "%2e%2e", has
// six characters.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments after the rules' dot handling; `text` starts after the authority.
std::string parse_path(std::string_view text, bool special) {
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (text.empty()) return special ? "/" : "";
  if (is_sep(text.front())) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_sep(text[i])) continue;
    std::string_view segment = text.substr(start, i - start);
    bool at_end = i == text.size();
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments are dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, in_path_set));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return default_port(scheme).has_value() || scheme == "file";
}

// Keeps an absent host, query or fragment apart from an empty one: an empty query still writes its
// "?".
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The "/."
    // prevents that, and parse_path drops it again as a dot segment.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  // `rest` and the views cut from it point into this string, so it has to live until the end of
  // the parse.
  const std::string input = clean_input(raw);
  std::string_view rest = input;
  Url url;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and "." up to ":".
  std::size_t colon = 0;
  if (rest.empty() || !is_alpha(rest[0])) return fail("missing_scheme");
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("missing_scheme");
    ++colon;
  }
  if (colon == rest.size()) return fail("missing_scheme");
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  if (url.scheme == "file") return fail("unsupported_scheme");
  const bool special = url.is_special();

  // Fragment and query come off the end first; neither can hold the other's marker before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = special ? percent_encode(rest.substr(q + 1), in_special_query_set)
                        : percent_encode(rest.substr(q + 1), in_query_set);
    rest = rest.substr(0, q);
  }

  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    // Special schemes always have an authority, whatever number of slashes precede it.
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (!has_authority) {
    if (!rest.empty() && rest.front() == '/') {
      // Special schemes always have an authority, so the path here follows the non-special rules,
      // where a backslash is no separator.
      url.path = parse_path(rest, false);
    } else {
      url.path = percent_encode(rest, in_c0_set);  // an opaque path such as "blank" or "text/html,x"
    }
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_sep(rest[end])) ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  // The last '@' ends the userinfo but the first ':' inside it ends the name, so "a@b:c:d@h" gives
  // the name "a%40b", the password "c%3Ad" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("credentials_without_host");
    auto colon_in = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon_in), in_userinfo_set);
    if (colon_in != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon_in + 1), in_userinfo_set);
    }
  }

  // The port follows the last ":" outside an IPv6 literal.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // In "[::1]" the last colon lies before the bracket, so there is no port; in "[::1]:8080" it
  // lies after.
  std::size_t bracket_end = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket_end == std::string_view::npos || port_colon > bracket_end)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host_text.empty() && (special || port_text || !url.username.empty() || !url.password.empty())) {
    return fail("empty_host");
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = *host;

  // A colon with nothing after it is accepted and means no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail("invalid_port");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the 32-bit value cannot wrap on a long run of digits.
      if (port > 65535) return fail("invalid_port");
    }
    // For a scheme without a default port the left side is empty and differs from any number, so
    // the port is kept.
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

  url.path = parse_path(rest, special);
  return url;
}

}  // namespace tavik
