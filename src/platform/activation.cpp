/*
 * Filters activation tokens from the environment and from other programs, and holds the latest
 * usable one in a slot that a single take empties.
 */
#include "platform/activation.h"

#include <algorithm>
#include <utility>

namespace tavik {

bool usable_activation_token(std::string_view token) {
  // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
  // (above 0x7e).
  return !token.empty() && token.size() <= kActivationTokenMaxBytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string launch_activation_token(const Environment& env) {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (auto value = env.get(name); value && usable_activation_token(*value)) return *value;
  }
  return {};
}

void ActivationTokenSlot::offer(std::string token) {
  if (!usable_activation_token(token)) return;
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::optional<std::string> ActivationTokenSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(token_, std::nullopt);
}

}  // namespace tavik
