// The threads that hang off the Core warmup after set-up: the warmup reporter (its event, the
// end-to-end lines, then hook rebind, first-launch report and claim hand-off after a ready
// warmup), the post-start health observer, the update scheduler with the periodic Core updates
// and the Desktop update checks, the tray status thread and the live status loop. All are owned
// by one BackgroundThreads object and stopped and joined by stop_and_join at Quit; every long
// wait (the warmup, the 120 s, 2 s, 21,600 s and 60 s sleeps) ends at a stop request. What these
// threads call in other modules comes in as hooks (an empty hook skips its step). A thread the
// system refuses is logged and the application goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/app_handle.h"
#include "platform/worker_group.h"
#include "records/diagnostics.h"
#include "core/process.h"
#include "startup/warmup.h"

namespace tavik {

struct BackgroundTiming {
  std::chrono::milliseconds update_scheduler_delay{120'000};
  std::chrono::milliseconds first_core_update_delay{2'000};
  std::chrono::milliseconds core_update_interval{21'600'000};
  std::chrono::milliseconds live_status_interval{60'000};
  std::chrono::milliseconds tray_poll{50};
  std::chrono::milliseconds wait_slice{100};  // how often a warmup wait looks at its stop token
  // How long the prepared status read waits for the interface's page before it reads anyway.
  std::chrono::milliseconds interface_wait{5'000};
};

struct BackgroundHooks {
  std::function<void()> rebind_hooks;                        // run_launch_hook_rebind
  std::function<std::optional<std::string>()> e2e_core_update;  // forced update; its status word
  std::function<bool(const CoreBootstrap&)> open_dashboard_in_browser;  // true: opened
  std::function<void()> first_launch_report;                 // starts the report's thread
  std::function<void()> install_claim;                       // starts the claim thread
  std::function<void(std::stop_token)> core_update_run;      // one automatic Core update
  std::function<void(std::stop_token)> desktop_update_check_loop;
  std::function<void(const WarmupState&)> apply_to_tray;     // Ready or Failed
  std::function<void()> refresh_live_status;
  // A status read kept for the interface's first snapshot (a read less than a second old is
  // reused), so that snapshot answers without running the Core. It is taken once the warmup is
  // ready and the interface's page has loaded, not at the warmup's end: a page that comes long
  // after the warmup (a slow first start of the web engine) would otherwise find it stale.
  std::function<void(const CoreBootstrap&)> prepare_status_read;
  // After a ready warmup: the window may load the dashboard it hands out, out of sight, so that
  // the interface's navigation there shows it at once.
  std::function<void(const CoreBootstrap&)> prepare_dashboard;
  std::function<void(const std::string&)> e2e_line;          // empty: standard error
};

// The "core_warmup" or "post_start_health" event of a settled warmup.
DiagnosticEvent warmup_outcome_event(std::string_view event, const WarmupState& state);

// Sleeps for `duration`; false when stopped first.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);
// The settled warmup state, or nothing when stopped first.
std::optional<WarmupState> wait_for_warmup_unless_stopped(const CoreWarmup& warmup, std::stop_token stop,
                                                          std::chrono::milliseconds slice);

// The relaunch maintenance of a second launch: retire a daemon of another version, refresh the
// user shim and, only when a daemon was retired, rebind hooks, read the Core's status (75 s) and
// publish it as the warmup result, hand it to the tray and open the dashboard home.
struct RelaunchServices {
  std::function<bool(const AppHandle&)> retire_stale_daemon;  // empty: retire_stale_core_daemon
  std::function<void(const AppHandle&)> install_user_shim;    // empty: install_user_path_shim
  std::function<void(const AppHandle&, CoreUpdateController&)> rebind;  // empty: run_launch_hook_rebind
  std::function<std::expected<DiscoveredBootstrap, CoreError>(const AppHandle&)> read_status;  // empty: 75 s bootstrap
  std::function<void(const CoreBootstrap&)> apply_to_tray;
  std::function<void(const std::string& session_url)> open_dashboard_home;
};
void relaunch_maintenance(const AppHandle& app, CoreWarmup* warmup, CoreUpdateController* updates,
                          const RelaunchServices& services);

class BackgroundThreads {
 public:
  BackgroundThreads(AppHandle app, std::shared_ptr<const CoreWarmup> warmup, BackgroundHooks hooks,
                    BackgroundTiming timing = {});
  // Set-up steps 11 to 13: the reporter, the health observer and the update scheduler.
  void start_after_warmup();
  // The tray status thread (which starts the live status loop once); false when it could not start.
  bool start_tray_status();
  // The interface's own page has loaded in the window: its first snapshot request follows.
  void note_interface_loaded();
  void stop_and_join() { workers_.stop_and_join(); }
  // Another owned worker (the relaunch maintenance); a refusal is logged. False when not started.
  bool spawn(const char* name, std::function<void(std::stop_token)> body);

 private:
  void run_post_warmup_tasks(std::stop_token stop);
  void observe_post_start_health(std::stop_token stop);
  void schedule_core_update_checks(std::stop_token stop);
  void run_periodic_core_updates(std::stop_token stop);
  void refresh_tray_after_warmup(std::stop_token stop);
  void run_live_status_loop(std::stop_token stop);
  void line(const std::string& text) const;
  // Waits until the interface's page has loaded, at most interface_wait; false when stopped.
  bool wait_for_interface(std::stop_token stop);

  AppHandle app_;
  std::shared_ptr<const CoreWarmup> warmup_;
  BackgroundHooks hooks_;
  BackgroundTiming timing_;
  std::atomic<bool> live_status_started_{false};
  std::mutex interface_mutex_;
  std::condition_variable_any interface_changed_;
  bool interface_loaded_ = false;
  WorkerGroup workers_;  // last: joined before the members above go
};

}  // namespace tavik
