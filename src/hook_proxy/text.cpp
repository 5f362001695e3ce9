/*
 * Finds blank text through the shared white-space trim and folds only the letters A to Z, so the
 * bytes of multi-byte UTF-8 characters pass unchanged.
 */
#include "hook_proxy/text.h"

namespace tavik::hook_proxy {

bool has_non_space(std::string_view text) { return !trim_white_space(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace tavik::hook_proxy
