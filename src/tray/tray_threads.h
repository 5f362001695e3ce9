// The tray's background work: the workers of dashboard routes and update checks, owned by
// TrayThreads (a service slot) and stopped and joined at Quit, after the application's stop has
// been requested (so a Core command they run ends with it) and before the platform goes. The tray
// status thread and the live status loop are background threads (startup/background.h); the
// refresh they run each minute is here.
#pragma once

#include <functional>

#include "platform/platform.h"
#include "platform/worker_group.h"

namespace tavik {

struct TrayThreads {
  WorkerGroup workers;
};

// One refresh of the tray from the Core's status read; skipped while a visible Core update
// session or a tray update check runs, or while a tray navigation holds the navigation lock.
void refresh_live_status(DesktopApp& app);
// Stops and joins every tray worker (at Quit).
void stop_tray_threads(DesktopApp& app);

}  // namespace tavik
