// Hexadecimal text: checks and lower-case encoding of raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik {

// Exactly `length` hexadecimal digits, either letter case.
bool is_hex_of_length(std::string_view text, std::size_t length);

// Two lower-case digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace tavik
