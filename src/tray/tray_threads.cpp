/*
 * Refreshes the tray from the Core's current status when nothing else is working on it, and stops
 * the tray's workers at Quit.
 */
#include "tray/tray_threads.h"

#include <mutex>

#include "core_update/update_session.h"
#include "startup/live_status.h"
#include "startup/warmup.h"
#include "tray/controller.h"

namespace tavik {

namespace {

// Whether a visible Core update session runs: its running flag, or a phase that is still open.
bool visible_session_running(DesktopApp& app) {
  auto sessions = app.services.update_sessions;
  // The phase is asked as well, since a session can be open without its running flag.
  return sessions && (sessions->running() || update_session_active(std::optional(*sessions)));
}

}  // namespace

void refresh_live_status(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  auto warmup = app.services.warmup;
  auto reader = app.services.status_reader;
  if (!tray || !warmup || !reader) return;
  if (visible_session_running(app)) return;
  if (tray->update_check_in_flight.load(std::memory_order_acquire)) return;
  // Tries the lock without waiting, as a navigation can hold it for a whole Core request.
  std::unique_lock hold(tray->navigation_lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  if (!warmup->generation_if_settled()) return;
  auto ready = peek_core_warmup_snapshot(*warmup);
  if (!ready) return;
  CoreBootstrap status = read_current_core_status(*reader, ready->bootstrap, app.handle);
  // The read takes time; if a new warmup generation began meanwhile, its result is stale and is
  // dropped.
  if (warmup->generation() == ready->generation) apply_snapshot_to_tray(app, status);
}

void stop_tray_threads(DesktopApp& app) {
  if (auto threads = app.services.tray_threads) threads->workers.stop_and_join();
}

}  // namespace tavik
