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

// At start: a launch-at-login entry left naming a program that is gone is written again for the
// program that runs, since the user who turned it on still runs the application, only from
// elsewhere; the diagnostic log says so, or why it could not be.
void renew_stale_launch_at_login(const AppHandle& handle, LaunchAtLogin& login);

}  // namespace tavik
