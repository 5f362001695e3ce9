// Core update discovery: whether a newer Core release exists for the Core in use, recorded in the
// Core update status and the state file and returned; it never fails. Holds the Core update lock
// across the Core processes and the lookup. Blocking: worker or background threads only.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "core_update/release_lookup.h"
#include "core_update/types.h"
#include "support/clock.h"

namespace tavik {

// What discovery uses besides the application handle and the controller.
struct DiscoveryServices {
  ReleaseLookupSettings lookup = default_release_lookup_settings();
  CoreReadSettings read;
  const WallClock* clock = &system_wall_clock();
};

// The release lookup of the running application: curl inherits its environment, its stop token
// ends a running curl (a download as well as a lookup) and the lookup's retry pause at Quit, and
// the lookup asks `endpoints`. Every Core update fetch of the application is made with these.
ReleaseLookupSettings app_release_lookup_settings(const AppHandle& app, const ReleaseEndpoints& endpoints);

// Discovery for the running application: that lookup, and Core reads with the application's
// environment, executable and stop token.
DiscoveryServices app_discovery_services(const AppHandle& app, const ReleaseEndpoints& endpoints);

CoreUpdateStatus discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                      const DiscoveryServices& services = {});

// The command's body: the resulting status in its JSON form (also when "failed").
nlohmann::ordered_json desktop_discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                                    const DiscoveryServices& services = {});

}  // namespace tavik
