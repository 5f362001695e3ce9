// Byte-level text helpers of the hook proxy: UTF-8 checks, the lenient decoding of standard input,
// Unicode white-space trimming and ASCII case folding. Pure functions, no allocation beyond results.
#pragma once

#include <string>
#include <string_view>

namespace tavik::hook_proxy {

bool is_valid_utf8(std::string_view bytes);

// Each invalid sequence (a maximal ill-formed subpart) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space; the text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// True when the text holds at least one character that is not Unicode White_Space.
bool has_non_space(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tavik::hook_proxy
