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

// Discovery for the running application: curl and the Core inherit its environment, its stop
// token ends them (and the lookup's retry pause) at Quit, and the lookup asks `endpoints`.
DiscoveryServices app_discovery_services(const AppHandle& app, const ReleaseEndpoints& endpoints);

CoreUpdateStatus discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                      const DiscoveryServices& services = {});

// The command's body: the resulting status in its JSON form (also when "failed").
nlohmann::ordered_json desktop_discover_core_update(const AppHandle& app, CoreUpdateController& controller,
                                                    const DiscoveryServices& services = {});

}  // namespace tavik
