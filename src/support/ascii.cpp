/*
 * Lowers letters by plain byte arithmetic in one shared loop, so the process locale has no
 * influence.
 */
#include "support/ascii.h"

namespace tavik {

void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

}  // namespace tavik
