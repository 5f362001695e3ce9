// The token a window is raised with when the user asked for it in another program: the one the
// notification server sends before a click (ActivationToken), the one a tray host hands over
// before Activate (ProvideXdgActivationToken), and a second launch's (XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID). A Wayland compositor raises a window only for a request that carries
// such a token, and an X11 launcher ends its busy cursor when the startup id is answered.
// The slot keeps the latest token offered until the next raise takes it; callable from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.h"

namespace tavik {

// Tokens come from other programs and go to the display server: only short printable ASCII
// without spaces is passed on (a message too long for the Wayland connection ends it).
inline constexpr std::size_t kActivationTokenMaxBytes = 1024;
bool usable_activation_token(std::string_view token);

// The token this launch was started with: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty
// when neither holds a usable one.
std::string launch_activation_token(const Environment& env);

class ActivationTokenSlot {
 public:
  // Keeps a usable token in place of the one before; an unusable one is dropped.
  void offer(std::string token);
  // The token offered last, once.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace tavik
