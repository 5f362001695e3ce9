// Wiping secrets (an approval password or code) from memory before their storage is given back,
// so a freed buffer never keeps them. Wipes the whole capacity: a moved-from short string keeps
// its old bytes in place. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik {

void wipe_secret(std::string& text);
void wipe_secret(std::optional<std::string>& text);
void wipe_secrets(std::vector<std::string>& texts);
void wipe_secrets(std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tavik
