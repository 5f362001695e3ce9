// The launch-at-login entry of this session: an XDG autostart entry that starts the front this
// session runs as, with the variables it was started with that choose what it runs. A session
// started with a Core override (scripts/run with the demo Core, a launcher entry that names one)
// starts with the same Core at login; without one the entry names the front alone.
#pragma once

#include <memory>

#include "platform/app_handle.h"
#include "platform/autostart.h"

namespace tavik {

// The variables the entry carries: QEN_TAVIK_DESKTOP_CORE when set, a relative value made absolute
// against the working directory (the login starts elsewhere).
AutostartVariables autostart_variables(const AppHandle& handle);

std::unique_ptr<XdgAutostart> make_launch_at_login(const AppHandle& handle);

}  // namespace tavik
