// UTF-8 text helpers: Unicode White_Space trimming and collapsing, truncation by scalar count,
// validity and lossy decoding. Bytes that are not valid UTF-8 count as one non-space unit each,
// so no input makes these fail. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik {

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t scalar);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// Without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Runs of Unicode white space become one space; both ends trimmed.
std::string collapse_white_space(std::string_view text);

// The first max_scalars Unicode scalar values (an invalid byte counts as one).
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The scalar at pos and its length in bytes; an invalid byte gives U+FFFD and length 1.
struct Utf8Step {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t pos);

}  // namespace tavik
