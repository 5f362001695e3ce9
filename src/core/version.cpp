/*
 * Reads version text in two notations into one CoreVersion and defines a total order over the
 * results. The semantic form is tried first; the compact release form, such as 3.1.0rc2, is
 * rewritten into semantic form and handed to the same parser, so the rules for numbers and
 * identifiers live in one place. Parsing reports bad text as an empty optional and does not throw
 * for it. Comparison goes from the release numbers to the pre-release and then the build
 * identifiers, and equality is derived from it so that the two cannot disagree.
 */
#include "core/version.h"

#include <array>

#include "support/utf8.h"

namespace tavik {
namespace {

// Plain ASCII ranges do not depend on the locale and are well defined for bytes that are negative
// as char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_hyphen(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Empty text is not a number, which lets callers reject missing parts with this one test.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Keeps empty parts, so "1..2" gives three and empty text gives one; callers rely on this to
// detect stray dots. The loop runs one step past the end to emit the last part. The parts are
// views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos == text.size() || text[pos] == separator) {
      parts.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
  }
  return parts;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // A lone "0" is valid, but "01" is not.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With the value at
    // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and passes, while 6 is
    // rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Pre-release lists pass true and refuse "01"; build lists pass false and accept it. Empty text
// splits into one empty part and fails, so "3.1.0-" is not a version.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> out;
  for (std::string_view part : split(text, '.')) {
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_alnum_hyphen(c)) return std::nullopt;
    }
    if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Numeric identifiers by value (then by text, so that only equal texts compare equal), numeric
// below alphanumeric, alphanumeric in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Comparing digits as text avoids any size limit. Without leading zeros, the longer number is
    // the larger: "007" against "10" becomes "7" against "10" and is less. Equal values such as
    // "07" and "7" fall through to the text comparison.
    const auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view sa = strip(a);
    const std::string_view sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (const auto by_value = sa.compare(sb) <=> 0; by_value != 0) return by_value;
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When one list is the beginning of the other, the shorter is lower: alpha comes before alpha.1.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Testing `out` for the first part works because the parsers refuse empty identifiers.
    if (!out.empty()) out.push_back('.');
    out += part;
  }
  return out;
}

struct ReleaseSuffix {
  std::string_view marker;
  std::string_view pre_release;  // "alpha" etc.; empty for the post form
};

// Digits must follow the marker directly, so at most one entry can match and their order does not
// matter. The post form goes to the build part because it must rank above the plain release, and a
// pre-release would rank below it.
constexpr std::array<ReleaseSuffix, 5> kSuffixes{{
    {"a", "alpha"}, {"b", "beta"}, {"rc", "rc"}, {".dev", "dev"}, {".post", ""}}};

bool valid_local_part(std::string_view local) {
  for (char c : local) {
    if (!(is_alnum_hyphen(c) || c == '.' || c == '_')) return false;
  }
  return true;
}

// Rewrites and then reparses: "3.1.0rc2+linux_1" becomes "3.1.0-rc.2+linux.1", and "3.1.0.post1"
// becomes "3.1.0+post.1".
std::optional<CoreVersion> parse_release_notation(std::string_view text) {
  std::string_view public_part = text;
  std::optional<std::string_view> local;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (plus == 0 || plus + 1 == text.size()) return std::nullopt;
    public_part = text.substr(0, plus);
    local = text.substr(plus + 1);
    if (!valid_local_part(*local)) return std::nullopt;
  }
  std::size_t release_end = 0;
  int dots = 0;
  while (release_end < public_part.size()) {
    const char c = public_part[release_end];
    if (c == '.') {
      // The third dot ends the release numbers, which leaves ".dev4" or ".post1" whole for the
      // suffix table.
      if (dots == 2) break;
      ++dots;
    } else if (!is_digit(c)) {
      break;
    }
    ++release_end;
  }
  const std::string_view release = public_part.substr(0, release_end);
  const auto numbers = split(release, '.');
  if (numbers.size() != 3) return std::nullopt;
  for (auto number : numbers) {
    if (!all_digits(number)) return std::nullopt;
  }
  const std::string_view rest = public_part.substr(release_end);
  std::string text_form(release);
  std::string build;
  if (!rest.empty()) {
    bool matched = false;
    for (const auto& suffix : kSuffixes) {
      const auto number = strip_numbered_suffix(rest, suffix.marker);
      if (!number) continue;
      matched = true;
      if (suffix.pre_release.empty()) {
        build = "post." + *number;
      } else {
        text_form += "-" + std::string(suffix.pre_release) + "." + *number;
      }
      break;
    }
    // Combined suffixes end here too: in "a1.dev2" the text after "a" is not all digits.
    if (!matched) return std::nullopt;
  }
  if (local) {
    if (!build.empty()) build.push_back('.');
    build += *local;
  }
  // Local separators become dots, the only one the build list splits on. Two in a row leave an
  // empty identifier, which parse_semver refuses.
  for (char& c : build) {
    if (c == '-' || c == '_') c = '.';
  }
  if (!build.empty()) text_form += "+" + build;
  return parse_semver(text_form);
}

}  // namespace

std::strong_ordering CoreVersion::operator<=>(const CoreVersion& other) const {
  if (const auto order = major <=> other.major; order != 0) return order;
  if (const auto order = minor <=> other.minor; order != 0) return order;
  if (const auto order = patch <=> other.patch; order != 0) return order;
  // Has to come before the list comparison, which would put an empty list first; a release ranks
  // above its own pre-releases, so 3.1.0-rc.1 is below 3.1.0.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_lists(pre_release, other.pre_release); order != 0) return order;
  // Build identifiers break the tie, so 3.1.0 is below 3.1.0+post.1 and the two are not equal.
  return compare_lists(build, other.build);
}

bool CoreVersion::operator==(const CoreVersion& other) const { return (*this <=> other) == 0; }

std::string CoreVersion::pre_release_text() const { return join(pre_release); }

std::string CoreVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<CoreVersion> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  // The plus is cut off before the hyphen is sought, because build text may contain hyphens: in
  // "3.1.0+a-b" there is no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto hyphen = core.find('-'); hyphen != std::string_view::npos) {
    pre = core.substr(hyphen + 1);
    core = core.substr(0, hyphen);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  CoreVersion version;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (pre) {
    auto identifiers = parse_identifiers(*pre, true);
    if (!identifiers) return std::nullopt;
    version.pre_release = std::move(*identifiers);
  }
  if (build) {
    auto identifiers = parse_identifiers(*build, false);
    if (!identifiers) return std::nullopt;
    version.build = std::move(*identifiers);
  }
  return version;
}

// Gives the digits back as text, zeros included. The later parse then refuses "a01" as a
// pre-release but accepts "post01" as a build part.
std::optional<std::string> strip_numbered_suffix(std::string_view text, std::string_view marker) {
  if (!text.starts_with(marker)) return std::nullopt;
  const std::string_view digits = text.substr(marker.size());
  if (!all_digits(digits)) return std::nullopt;
  return std::string(digits);
}

std::optional<CoreVersion> parse_core_version(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.starts_with('v')) trimmed.remove_prefix(1);
  if (trimmed.empty() || trimmed.find('!') != std::string_view::npos) return std::nullopt;
  // "3.1.0rc1" fails here because "0rc1" is not a number, and only then is it read as release
  // notation.
  if (auto version = parse_semver(trimmed)) return version;
  return parse_release_notation(trimmed);
}

}  // namespace tavik
