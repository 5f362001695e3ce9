// The tray's background work: the tray status thread (the warmup's first result on the tray,
// then the live status refresher every 60 s) and the workers of routes and update checks, all
// owned by TrayThreads (managed state) and stopped and joined at Quit, before the platform goes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/platform.h"
#include "tray/workers.h"

namespace tavik {

struct TrayThreadTiming {
  std::chrono::milliseconds warmup_poll{50};
  std::chrono::milliseconds live_status_period{60'000};
};

struct TrayThreads {
  TrayWorkers workers;
  TrayThreadTiming timing;
  // Whether a visible Core update session runs (the live refresher skips then); empty: none runs.
  std::function<bool()> update_session_running;
};

// Starts the tray status thread; false when it could not be started.
bool start_tray_status_thread(DesktopApp& app);
void refresh_tray_after_warmup(DesktopApp& app, std::stop_token stop);
void refresh_live_status(DesktopApp& app);
// Stops and joins every tray thread (at Quit).
void stop_tray_threads(DesktopApp& app);

}  // namespace tavik
