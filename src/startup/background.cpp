/*
 * Runs the work that follows the Core warmup, each job on its own thread. The reporter, health,
 * scheduler and tray threads each wait for the warmup by themselves, then call hooks, and the last
 * two start longer-lived loops. Waits are cut into slices or tied to a stop token so that shutdown
 * is not held up by them. Thread bodies capture this, so the object must outlive its threads.
 * Relaunch maintenance stands apart and works directly on the warmup and update controller it is
 * given.
 */
#include "startup/background.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/discovery.h"
#include "core_update/types.h"
#include "startup/launch_maintenance.h"

namespace tavik {
namespace {

constexpr const char* kUpdateStatusVar = "QEN_TAVIK_DESKTOP_E2E_UPDATE_STATUS";
constexpr const char* kBrowserStatusVar = "QEN_TAVIK_DESKTOP_E2E_BROWSER_STATUS";

bool settled(const WarmupState& state) {
  return std::holds_alternative<WarmupReady>(state) || std::holds_alternative<WarmupFailed>(state);
}

}  // namespace

// The event name doubles as the phase and also picks the success text. Callers pass a settled
// state; for any other, the outcome would stay unset. A success records the standard budget, a
// failure the budget it actually ran under.
DiagnosticEvent warmup_outcome_event(std::string_view event, const WarmupState& state) {
  const bool reporter = event == "core_warmup";
  DiagnosticEvent e;
  e.event = std::string(event);
  e.context.phase = std::string(event);
  e.context.command = std::string(kBootstrapCommandText);
  if (const auto* ready = std::get_if<WarmupReady>(&state)) {
    e.outcome = "succeeded";
    e.duration_ms = ready->elapsed_ms;
    e.core_version = ready->bootstrap.core_version;
    e.detail = reporter ? "One shared Core process returned the canonical authenticated dashboard for startup."
                        : "The shared startup Core warmup remains healthy.";
    e.context.timeout_ms = kWarmupBudgetMs;
    e.context.runtime_kind = std::string(core_source_word(ready->runtime_kind));
  } else if (const auto* failed = std::get_if<WarmupFailed>(&state)) {
    e.outcome = "failed";
    e.code = failed->code;
    e.duration_ms = failed->elapsed_ms;
    e.detail = failed->message;
    e.context.timeout_ms = failed->budget_ms;
    if (failed->runtime_kind) e.context.runtime_kind = std::string(core_source_word(*failed->runtime_kind));
  }
  return e;
}

// The predicate is always false, so the wait ends only at the timeout or on a stop, and wait_for
// returns false either way. The stop_requested check tells the two apart. True therefore means the
// full time passed with no stop, and spurious wake-ups do not shorten it.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// The warmup's wait takes no stop token, so a stop is noticed only between slices; a longer slice
// means a slower shutdown. A state that settles during a slice is returned even if a stop came
// meanwhile, which is why callers check the token again. An empty result means stopped.
std::optional<WarmupState> wait_for_warmup_unless_stopped(const CoreWarmup& warmup, std::stop_token stop,
                                                          std::chrono::milliseconds slice) {
  while (!stop.stop_requested()) {
    auto snapshot = warmup.wait(slice);
    if (settled(snapshot.state)) return snapshot.state;
    // Not started yet: the wait returns at once, so pace the polling.
    if (std::holds_alternative<WarmupNotStarted>(snapshot.state) && !sleep_unless_stopped(slice, stop)) break;
  }
  return std::nullopt;
}

void relaunch_maintenance(const AppHandle& app, CoreWarmup* warmup, CoreUpdateController* updates,
                          const RelaunchServices& services) {
  // The user shim below is installed whatever this returns; the rest runs only when a stale daemon
  // was retired.
  bool retired = services.retire_stale_daemon ? services.retire_stale_daemon(app) : retire_stale_core_daemon(app);
  if (services.install_user_shim) {
    services.install_user_shim(app);
  } else {
    install_user_path_shim(app);
  }
  if (!retired) return;
  if (updates) {
    // The request is made before the rebind runs, and both are skipped when there is no update
    // controller.
    updates->request_hook_rebind();
    if (services.rebind) {
      services.rebind(app, *updates);
    } else {
      run_launch_hook_rebind(app, *updates);
    }
  }
  auto read = services.read_status ? services.read_status(app)
                                   : bootstrap_discovered_core(app, std::chrono::milliseconds(75'000));
  // Without a fresh reading there is nothing to publish, so the warmup, tray and dashboard are
  // left as they were.
  if (!read) return;
  publish_bootstrap_to_warmup(warmup, read->bootstrap, read->discovery.source);
  if (services.apply_to_tray) services.apply_to_tray(read->bootstrap);
  if (read->bootstrap.dashboard.session_url && services.open_dashboard_home) {
    services.open_dashboard_home(*read->bootstrap.dashboard.session_url);
  }
}

BackgroundThreads::BackgroundThreads(AppHandle app, std::shared_ptr<const CoreWarmup> warmup, BackgroundHooks hooks,
                                     BackgroundTiming timing)
    : app_(std::move(app)), warmup_(std::move(warmup)), hooks_(std::move(hooks)), timing_(timing) {}

bool BackgroundThreads::spawn(const char* name, std::function<void(std::stop_token)> body) {
  auto started = workers_.spawn(name, std::move(body));
  if (started) return true;
  // Once the group has been stopped, a refusal is an expected part of shutdown and is not logged;
  // other refusals are.
  if (started.error().code != "workers_stopped") {
    append_diagnostic_event(app_, diagnostic_event("background_thread", "failed",
                                                   {.code = "thread_start_failed",
                                                    .detail = std::string(name) + ": " + started.error().message,
                                                    .phase = "native_setup"}));
  }
  return false;
}

void BackgroundThreads::start_after_warmup() {
  spawn("tavik-reporter", [this](std::stop_token stop) { run_post_warmup_tasks(stop); });
  spawn("tavik-health", [this](std::stop_token stop) { observe_post_start_health(stop); });
  spawn("tavik-scheduler", [this](std::stop_token stop) { schedule_core_update_checks(stop); });
}

bool BackgroundThreads::start_tray_status() {
  return spawn("tavik-tray-state", [this](std::stop_token stop) { refresh_tray_after_warmup(stop); });
}

void BackgroundThreads::line(const std::string& text) const {
  if (hooks_.e2e_line) {
    hooks_.e2e_line(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// The order matters: the outcome is logged first, even for a failed warmup, and everything after
// the browser check needs a ready Core. Hooks are rebound before the optional update run, and the
// first-launch report is requested before the claim. Hooks that are not set are skipped.
void BackgroundThreads::run_post_warmup_tasks(std::stop_token stop) {
  auto state = wait_for_warmup_unless_stopped(*warmup_, stop, timing_.wait_slice);
  if (!state) return;
  append_diagnostic_event(app_, warmup_outcome_event("core_warmup", *state));
  const auto* ready = std::get_if<WarmupReady>(&*state);
  // Only the variable's presence counts, not its value. The status line is written on failure too,
  // so whoever reads it gets an answer either way.
  if (ready && app_.environment().get(kBrowserStatusVar)) {
    bool opened = ready->bootstrap.dashboard.session_url && hooks_.open_dashboard_in_browser &&
                  hooks_.open_dashboard_in_browser(ready->bootstrap);
    line(std::string(kBrowserStatusVar) + "=" + (opened ? "opened" : "failed"));
  }
  if (!ready || stop.stop_requested()) return;
  if (hooks_.rebind_hooks) hooks_.rebind_hooks();
  if (app_.environment().get(kUpdateStatusVar) && hooks_.e2e_core_update) {
    auto status = hooks_.e2e_core_update();
    line(std::string(kUpdateStatusVar) + "=" + status.value_or(""));
  }
  // Checked again because the hooks above may have taken long enough for a stop to arrive.
  if (stop.stop_requested()) return;
  if (hooks_.first_launch_report) hooks_.first_launch_report();
  if (hooks_.install_claim) hooks_.install_claim();
}

// The dashboard is prepared at once, while the status read first gives the interface a chance to
// load.
void BackgroundThreads::observe_post_start_health(std::stop_token stop) {
  auto state = wait_for_warmup_unless_stopped(*warmup_, stop, timing_.wait_slice);
  if (!state) return;
  append_diagnostic_event(app_, warmup_outcome_event("post_start_health", *state));
  const auto* ready = std::get_if<WarmupReady>(&*state);
  if (ready && hooks_.prepare_dashboard && !stop.stop_requested()) hooks_.prepare_dashboard(ready->bootstrap);
  if (ready && hooks_.prepare_status_read && wait_for_interface(stop)) hooks_.prepare_status_read(ready->bootstrap);
}

void BackgroundThreads::note_interface_loaded() {
  {
    // The flag is set under the lock so that a waiter cannot test it, miss the change and then
    // sleep through the notification. It stays set, so a wait that begins after the load returns
    // at once.
    std::lock_guard lock(interface_mutex_);
    interface_loaded_ = true;
  }
  interface_changed_.notify_all();
}

// The result of the wait is dropped on purpose: an interface that never loads delays the caller by
// interface_wait at most, and the caller then goes on. Only a stop gives false.
bool BackgroundThreads::wait_for_interface(std::stop_token stop) {
  std::unique_lock lock(interface_mutex_);
  (void)interface_changed_.wait_for(lock, stop, timing_.interface_wait, [this] { return interface_loaded_; });
  return !stop.stop_requested();
}

// The delay comes before the warmup wait, so nothing starts earlier than update_scheduler_delay
// even when the Core is ready at once. Core updates need a ready Core, but the desktop check loop
// also starts after a failed warmup. Each new thread uses its own token s, as this thread ends
// right after spawning.
void BackgroundThreads::schedule_core_update_checks(std::stop_token stop) {
  if (!sleep_unless_stopped(timing_.update_scheduler_delay, stop)) return;
  auto state = wait_for_warmup_unless_stopped(*warmup_, stop, timing_.wait_slice);
  if (!state) return;
  if (std::holds_alternative<WarmupReady>(*state)) {
    spawn("tavik-core-upd", [this](std::stop_token s) { run_periodic_core_updates(s); });
  }
  if (hooks_.desktop_update_check_loop) {
    spawn("tavik-desk-upd", [this](std::stop_token s) { hooks_.desktop_update_check_loop(s); });
  }
}

void BackgroundThreads::run_periodic_core_updates(std::stop_token stop) {
  if (!sleep_unless_stopped(timing_.first_core_update_delay, stop)) return;
  while (!stop.stop_requested()) {
    if (hooks_.core_update_run) hooks_.core_update_run(stop);
    // The interval runs from the end of one update run to the start of the next, so runs on this
    // thread cannot overlap.
    if (!sleep_unless_stopped(timing_.core_update_interval, stop)) return;
  }
}

void BackgroundThreads::refresh_tray_after_warmup(std::stop_token stop) {
  auto state = wait_for_warmup_unless_stopped(*warmup_, stop, timing_.tray_poll);
  if (!state) return;
  // A failed warmup is passed on as well, so the tray can show either outcome.
  if (hooks_.apply_to_tray) hooks_.apply_to_tray(*state);
  // exchange returns the old value, so if the tray status is started more than once, only the
  // first thread to arrive here starts the live loop.
  if (!live_status_started_.exchange(true)) {
    spawn("tavik-live", [this](std::stop_token s) { run_live_status_loop(s); });
  }
}

// Sleeps before the first refresh because the tray has just been given the warmup state. A stop
// makes the sleep return false, which ends the loop.
void BackgroundThreads::run_live_status_loop(std::stop_token stop) {
  while (sleep_unless_stopped(timing_.live_status_interval, stop)) {
    if (hooks_.refresh_live_status) hooks_.refresh_live_status();
  }
}

}  // namespace tavik
