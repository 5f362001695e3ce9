// ASCII letter case: only A-Z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

void ascii_lower_in_place(std::string& text);
std::string ascii_lower(std::string_view text);

}  // namespace tavik
