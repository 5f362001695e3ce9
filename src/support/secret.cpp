#include "support/secret.h"

#include <string.h>

namespace tavik {

void wipe_secret(std::string& text) {
  // explicit_bzero is never optimised away; the terminator slot belongs to the buffer too.
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

void wipe_secret(std::optional<std::string>& text) {
  if (text) wipe_secret(*text);
}

void wipe_secrets(std::vector<std::string>& texts) {
  for (auto& text : texts) wipe_secret(text);
}

void wipe_secrets(std::vector<std::pair<std::string, std::string>>& pairs) {
  for (auto& [name, value] : pairs) wipe_secret(value);
}

}  // namespace tavik
