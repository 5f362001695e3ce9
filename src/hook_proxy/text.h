// Text helpers of the hook proxy beyond the shared UTF-8 ones: blank tests and ASCII case folding.
#pragma once

#include <string>
#include <string_view>

#include "support/utf8.h"

namespace tavik::hook_proxy {

// True when the text holds at least one character that is not Unicode White_Space.
bool has_non_space(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tavik::hook_proxy
