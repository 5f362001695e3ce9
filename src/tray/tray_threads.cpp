#include "tray/tray_threads.h"

#include <condition_variable>
#include <mutex>

#include "startup/live_status.h"
#include "startup/warmup.h"
#include "tray/controller.h"

namespace tavik {

namespace {

// Sleeps for `period` unless stop is requested first; false when stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

void run_live_status_loop(DesktopApp& app, std::stop_token stop, std::chrono::milliseconds period) {
  while (sleep_unless_stopped(stop, period)) refresh_live_status(app);
}

}  // namespace

void refresh_live_status(DesktopApp& app) {
  auto tray = try_tray_controller(app);
  auto warmup = app.state.try_get<CoreWarmup>();
  auto reader = app.state.try_get<CoreStatusReader>();
  if (!tray || !warmup || !reader) return;
  if (auto threads = app.state.try_get<TrayThreads>(); threads && threads->update_session_running &&
                                                        threads->update_session_running()) {
    return;
  }
  if (tray->update_check_in_flight.load(std::memory_order_acquire)) return;
  std::unique_lock hold(tray->navigation_lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  if (!warmup->generation_if_settled()) return;
  auto ready = peek_core_warmup_snapshot(*warmup);
  if (!ready) return;
  CoreBootstrap status = read_current_core_status(*reader, ready->bootstrap, app.handle);
  if (warmup->generation() == ready->generation) apply_snapshot_to_tray(app, status);
}

void refresh_tray_after_warmup(DesktopApp& app, std::stop_token stop) {
  auto warmup = app.state.try_get<CoreWarmup>();
  auto threads = app.state.try_get<TrayThreads>();
  auto tray = try_tray_controller(app);
  if (!warmup || !threads || !tray) return;
  while (std::holds_alternative<WarmupNotStarted>(wait_for_warmup_result(*warmup, std::chrono::milliseconds(0)).state)) {
    if (!sleep_unless_stopped(stop, threads->timing.warmup_poll)) return;
  }
  WarmupSnapshot settled;
  do {
    if (stop.stop_requested()) return;
    settled = warmup->wait(std::chrono::milliseconds(200));
  } while (std::holds_alternative<WarmupRunning>(settled.state));
  if (auto* ready = std::get_if<WarmupReady>(&settled.state)) {
    apply_snapshot_to_tray(app, ready->bootstrap);
  } else if (auto* failed = std::get_if<WarmupFailed>(&settled.state)) {
    mark_tray_state_unknown(app, failed->code == "core_unsupported_version");
  }
  if (!tray->live_status_started.exchange(true, std::memory_order_acq_rel)) {
    run_live_status_loop(app, stop, threads->timing.live_status_period);
  }
}

bool start_tray_status_thread(DesktopApp& app) {
  auto threads = app.state.try_get<TrayThreads>();
  if (!threads) return false;
  return threads->workers.spawn([&app](std::stop_token stop) { refresh_tray_after_warmup(app, stop); });
}

void stop_tray_threads(DesktopApp& app) {
  if (auto threads = app.state.try_get<TrayThreads>()) threads->workers.stop_and_join();
}

}  // namespace tavik
