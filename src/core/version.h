// Core version texts, in semantic-version or package-release notation, read into one
// CoreVersion and ordered on one scale (build metadata included, so post releases rank above
// their release). Pure functions; an unreadable text is simply absent.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

struct CoreVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, e.g. {"alpha", "2"}
  std::vector<std::string> build;        // e.g. {"post", "1"}

  std::strong_ordering operator<=>(const CoreVersion& other) const;
  bool operator==(const CoreVersion& other) const;

  // "3.1.0-alpha.2+post.1"
  std::string to_string() const;
  // The pre-release identifiers joined by "."; empty when there are none.
  std::string pre_release_text() const;
};

// Strict Semantic Versioning 2.0.0.
std::optional<CoreVersion> parse_semver(std::string_view text);

// Trims, drops one leading "v", then reads a semantic version or the release notation
// (3.1.0a2, 3.1.0b1, 3.1.0rc3, 3.1.0.dev4, 3.1.0.post1, each with an optional +local part).
std::optional<CoreVersion> parse_core_version(std::string_view text);

// The digits after marker when text is the marker followed by one or more ASCII digits only.
std::optional<std::string> strip_numbered_suffix(std::string_view text, std::string_view marker);

}  // namespace tavik
