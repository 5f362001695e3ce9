// Absolute URL parsing and serialisation after the WHATWG URL rules, for the schemes this
// application meets: http and https (and the other special schemes' ports), our custom scheme
// `tavik` and the deep-link scheme `qen-tavik-desktop` (both non-special). Normalises what a
// browser would: scheme and domain case, IPv4 shorthand (127.1), default ports, dot segments,
// percent-encoding (bytes that are not valid UTF-8 are encoded as they are). Relative references,
// international domain names and `file` URLs are outside this subset and are refused as malformed.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

struct UrlError {
  std::string code;     // stable snake_case reason
  std::string message;  // user sentence
};

struct Url {
  std::string scheme;                // lower case, without ":"
  std::string username;              // percent-encoded
  std::string password;              // percent-encoded; empty means none
  std::optional<std::string> host;   // serialised: domain, dotted IPv4, "[v6]", or opaque
  std::optional<std::uint16_t> port; // absent when none was given or it was the default
  std::string path;                  // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The whole address as the parser writes it.
  std::string serialize() const;
  // Scheme, host and port as "scheme://host[:port]".
  std::string origin() const;
  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are ignored, and tabs and
// line breaks inside are removed, as browsers do.
std::expected<Url, UrlError> parse_url(std::string_view input);

// The default port of a special scheme, absent for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tavik
