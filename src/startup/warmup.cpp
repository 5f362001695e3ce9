/*
 * Makes the first Core bootstrap on a thread of its own and keeps the result for later readers.
 * start_core_warmup claims the not-started state and hands over run_core_warmup, which makes one
 * attempt, sometimes a second, and stores a ready or failed state. State changes pass through
 * change_locked, which raises a generation number; code that worked outside the lock quotes the
 * generation it began with, and its result is dropped if that has moved. Waiters block while the
 * state is Running, so whoever sets Running must also see that it ends.
 */
#include "startup/warmup.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "core_update/types.h"
#include "records/diagnostics.h"
#include "startup/launch_maintenance.h"

namespace tavik {
namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

void write_stderr_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// An absent source records that discovery itself failed, which retry_may_help relies on. The
// fingerprint is left out here and added by attempt_warmup_bootstrap.
WarmupFailed failure_from(const CoreError& error, std::uint64_t elapsed, std::optional<CoreSource> source) {
  return WarmupFailed{describe_core_error(error), std::string(core_error_code(error)), kWarmupBudgetMs, elapsed,
                      source};
}

// Without a runtime kind no Core was discovered, so there is no daemon to stop before a second
// try. A timeout is not retried either, and a ready state leaves at the first test.
bool retry_may_help(const WarmupState& state) {
  const auto* failed = std::get_if<WarmupFailed>(&state);
  if (!failed) return false;
  return failed->runtime_kind.has_value() && failed->code != core_error_code(CoreError::timeout());
}

// The second attempt's result replaces the first failure, so this event is what remains in the log
// of a retry that then succeeds.
void log_retry(const AppHandle& app, const WarmupFailed& first, std::uint64_t elapsed) {
  DiagnosticEvent event = diagnostic_event(
      "core_warmup", "retrying",
      {.code = "bootstrap_retry_after_daemon_stop",
       .duration_ms = elapsed,
       .detail = "The first Core bootstrap failed; force-stopping any live daemon and retrying once before "
                 "startup repair.",
       .phase = "core_warmup"});
  event.context.timeout_ms = kWarmupBudgetMs;
  if (first.runtime_kind) event.context.runtime_kind = std::string(core_source_word(*first.runtime_kind));
  event.context.command = std::string(kBootstrapCommandText);
  append_diagnostic_event(app, event);
}

// One deadline covers both attempts and is counted from before the daemon and shim steps, so time
// spent there is lost to the bootstrap. With a deadline of, say, 20 s, a first attempt that fails
// at 12 s leaves the second less than 8 s.
WarmupState run_warmup_attempts(const AppHandle& app, CoreUpdateController* updates, const StartupServices& services) {
  const SteadyPoint start = services.clock->steady_now();
  const SteadyPoint deadline = start + services.timing.warmup_deadline;
  // The null test on updates comes last, so a stale daemon is retired even when there is no
  // controller to ask for the rebind.
  if (services.retire_stale_daemon && services.retire_stale_daemon(app, daemon_control(app, services)) && updates) {
    updates->request_hook_rebind();
  }
  if (services.install_user_shim) services.install_user_shim(app);

  WarmupState first = attempt_warmup_bootstrap(app, start, deadline, services);
  if (!retry_may_help(first)) return first;
  // The first attempt hands back no path, so the Core is discovered again; if it has gone by now,
  // the first failure stands.
  auto again = discover_core(app);
  if (!again) return first;
  log_retry(app, std::get<WarmupFailed>(first), elapsed_ms_between(start, services.clock->steady_now()));
  (void)stop_current_core_daemon(again->path, daemon_control(app, services));
  // Passing the original start makes the reported time cover both attempts.
  return attempt_warmup_bootstrap(app, start, deadline, services);
}

}  // namespace

// A static object, so the reference stays valid after the caller returns; the thread body in
// start_core_warmup depends on that because it captures the services by reference.
const StartupServices& default_startup_services() {
  static const StartupServices services = [] {
    StartupServices s;
    s.retire_stale_daemon = [](const AppHandle& app, const DaemonControl& control) {
      return retire_stale_core_daemon(app, control);
    };
    s.install_user_shim = install_user_path_shim;
    s.e2e_line = write_stderr_line;
    return s;
  }();
  return services;
}

// The environment is borrowed by address, so it must stay alive for as long as the settings are in
// use.
CoreRunSettings core_run_settings(const AppHandle& app, const StartupServices& services) {
  CoreRunSettings run;
  run.env = &app.environment();
  if (!app.executable.empty()) run.self_executable = app.executable;
  run.timing = services.run_timing;
  run.stop = app.stop;
  return run;
}

CoreReadSettings core_read_settings(const AppHandle& app, const StartupServices& services) {
  CoreReadSettings read;
  read.run = core_run_settings(app, services);
  // Captures the handle by copy, so the callback does not depend on the caller's reference.
  read.diagnostics = [app](const DiagnosticEvent& event) { append_diagnostic_event(app, event); };
  return read;
}

DaemonControl daemon_control(const AppHandle& app, const StartupServices& services) {
  DaemonControl control;
  control.env = &app.environment();
  control.table = services.process_table;
  control.timing = services.daemon_timing;
  control.run = core_run_settings(app, services);
  return control;
}

// The variable of the same name is the switch: without it in the environment nothing is written,
// and its content is not looked at.
void write_e2e_status(const AppHandle& app, const StartupServices& services, std::string_view name,
                      std::string_view value) {
  if (!app.environment().get(name)) return;
  const std::string line = std::string(name) + "=" + std::string(value);
  if (services.e2e_line) {
    services.e2e_line(line);
  } else {
    write_stderr_line(line);
  }
}

// Gives 0 when the clock has not advanced and the largest value instead of wrapping. A span of
// 1.234567 s splits into 1 s and 234,567,000 ns, giving 1000 + 234 = 1234 ms, with the remainder
// cut off.
std::uint64_t elapsed_ms_between(SteadyPoint from, SteadyPoint to) {
  if (to <= from) return 0;
  const auto span = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - secs);
  const auto whole = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before multiplying, because a product that has wrapped can no longer be recognised.
  if (whole > kMax / 1000) return kMax;
  const std::uint64_t ms = whole * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

// ---- CoreWarmup ----

std::optional<std::uint64_t> CoreWarmup::generation_if_settled() const {
  // The lock keeps a change from falling between the test and the read. A Running state gives no
  // generation, since publish_if_current would refuse a result while it lasts and its end raises
  // the number.
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<WarmupRunning>(state_)) return std::nullopt;
  return generation();
}

WarmupSnapshot CoreWarmup::wait(std::chrono::milliseconds bound) const {
  // Fixed once, so spurious wake-ups do not lengthen the wait.
  const SteadyPoint until = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  while (std::holds_alternative<WarmupRunning>(state_)) {
    // The state is tested again after a timeout because it may have settled just as the time ran
    // out.
    if (state_changed_.wait_until(lock, until) == std::cv_status::timeout &&
        std::holds_alternative<WarmupRunning>(state_)) {
      break;
    }
  }
  return WarmupSnapshot{state_, generation()};
}

// Has no bound, so it depends on each Running state being ended by a later change. A warmup that
// has not started counts as settled and returns at once.
WarmupState CoreWarmup::wait_settled() const {
  std::unique_lock lock(mutex_);
  state_changed_.wait(lock, [this] { return !std::holds_alternative<WarmupRunning>(state_); });
  return state_;
}

// The caller must hold mutex_. The generation rises by one even if the new state equals the old,
// so a holder of an earlier number can tell that something was stored.
void CoreWarmup::change_locked(WarmupState state) {
  state_ = std::move(state);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  state_changed_.notify_all();
}

// Overrides any state, Running included; a recovery under way then finds its generation outdated
// in finish_recovery.
void CoreWarmup::replace(WarmupState state) {
  std::lock_guard lock(mutex_);
  change_locked(std::move(state));
}

// Test and claim share one lock, so of several callers racing on a warmup that has not started,
// one gets true and starts the thread.
bool CoreWarmup::begin_first_warmup() {
  std::lock_guard lock(mutex_);
  if (!std::holds_alternative<WarmupNotStarted>(state_)) return false;
  change_locked(WarmupRunning{});
  return true;
}

// Stores a result only if nothing changed since the caller noted the generation. Noted at 4 and
// still 4, the result is stored and 5 is returned; if another result made it 5 meanwhile, this one
// is dropped.
std::optional<std::uint64_t> CoreWarmup::publish_if_current(std::uint64_t generation, WarmupReady ready) {
  std::lock_guard lock(mutex_);
  // The Running test covers a caller that quotes the generation of the running state itself, whose
  // owner has yet to store its result.
  if (generation_.load(std::memory_order_acquire) != generation || std::holds_alternative<WarmupRunning>(state_)) {
    return std::nullopt;
  }
  change_locked(std::move(ready));
  return this->generation();
}

// Returns the number of the new Running state, which the caller must give to finish_recovery.
// Waiters block from here until that state is ended.
std::optional<std::uint64_t> CoreWarmup::begin_recovery(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation_.load(std::memory_order_acquire) != generation || std::holds_alternative<WarmupRunning>(state_)) {
    return std::nullopt;
  }
  change_locked(WarmupRunning{});
  return this->generation();
}

// Accepts only the generation that begin_recovery returned, and only while still Running, so a
// recovery overtaken by a replace cannot overwrite the newer state.
std::optional<std::uint64_t> CoreWarmup::finish_recovery(std::uint64_t recovery_generation, WarmupState result) {
  std::lock_guard lock(mutex_);
  if (generation_.load(std::memory_order_acquire) != recovery_generation ||
      !std::holds_alternative<WarmupRunning>(state_)) {
    return std::nullopt;
  }
  change_locked(std::move(result));
  return this->generation();
}

// ---- named operations ----

std::optional<std::uint64_t> warmup_generation(const CoreWarmup& warmup) { return warmup.generation_if_settled(); }

WarmupSnapshot wait_for_warmup_result(const CoreWarmup& warmup, std::chrono::milliseconds bound) {
  return warmup.wait(bound);
}

// The zero bound turns the wait into a look, and a state that is not ready gives nothing. The
// bootstrap is moved out of a private copy, so the shared result stays whole.
std::optional<CoreBootstrap> peek_warmup_result(const CoreWarmup& warmup) {
  auto snapshot = warmup.wait(std::chrono::milliseconds(0));
  if (auto* ready = std::get_if<WarmupReady>(&snapshot.state)) return std::move(ready->bootstrap);
  return std::nullopt;
}

WarmupState wait_for_core_warmup(const CoreWarmup& warmup) { return warmup.wait_settled(); }

// Returns the generation along with the bootstrap, so the caller can later make a change that
// depends on this very result.
std::optional<ReadyBootstrap> peek_core_warmup_snapshot(const CoreWarmup& warmup) {
  auto snapshot = warmup.wait(std::chrono::milliseconds(0));
  if (auto* ready = std::get_if<WarmupReady>(&snapshot.state)) {
    return ReadyBootstrap{std::move(ready->bootstrap), snapshot.generation};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> publish_warmup_result(CoreWarmup& warmup, std::uint64_t generation,
                                                   CoreBootstrap bootstrap, CoreSource source,
                                                   std::uint64_t elapsed_ms) {
  return warmup.publish_if_current(generation, WarmupReady{std::move(bootstrap), elapsed_ms, source});
}

// Goes to Running and not to the not-started state: waiters block until a result is set, and
// start_core_warmup does nothing meanwhile. The caller must follow with a result.
void reset_warmup_result(CoreWarmup& warmup) { warmup.replace(WarmupRunning{}); }

void set_warmup_result(CoreWarmup& warmup, WarmupState state) { warmup.replace(std::move(state)); }

void store_warmup_bootstrap(CoreWarmup& warmup, CoreBootstrap bootstrap, CoreSource source, std::uint64_t elapsed_ms) {
  set_warmup_result(warmup, WarmupReady{std::move(bootstrap), elapsed_ms, source});
}

// Stores without a generation check, and does nothing for a null warmup. The duration is 0 because
// none is passed in.
void publish_bootstrap_to_warmup(CoreWarmup* warmup, CoreBootstrap bootstrap, CoreSource source) {
  if (warmup) store_warmup_bootstrap(*warmup, std::move(bootstrap), source, 0);
}

// An empty result means the warmup was running or moved on during the bootstrap; an error means
// the bootstrap failed, and the stored state is then left as it was.
RefreshResult refresh_core_warmup_snapshot(const AppHandle& app, CoreWarmup& warmup, const StartupServices& services) {
  // Taken before the slow bootstrap, so that a change made during it is noticed when publishing.
  auto generation = warmup_generation(warmup);
  if (!generation) return std::nullopt;
  const SteadyPoint start = services.clock->steady_now();
  auto fresh = bootstrap_discovered_core(app, services.timing.bootstrap_timeout, core_read_settings(app, services));
  if (!fresh) return std::unexpected(fresh.error());
  const std::uint64_t elapsed = elapsed_ms_between(start, services.clock->steady_now());
  auto stored = publish_warmup_result(warmup, *generation, fresh->bootstrap, fresh->discovery.source, elapsed);
  if (!stored) return std::nullopt;
  return ReadyBootstrap{std::move(fresh->bootstrap), *stored};
}

// When discovery fails, the error code takes the place of the path, so a missing Core and one
// found later compare as different.
CoreFingerprint core_fingerprint(const AppHandle& app) {
  CoreFingerprint seen;
  auto core = discover_core(app);
  if (!core) {
    seen.found = std::string(core_error_code(core.error()));
    return seen;
  }
  seen.found = core->path.string();
  struct stat st {};
  // The file may vanish after discovery; the fingerprint then holds the path alone.
  if (::stat(core->path.c_str(), &st) != 0) return seen;
  seen.device = static_cast<std::uint64_t>(st.st_dev);
  seen.inode = static_cast<std::uint64_t>(st.st_ino);
  seen.size = static_cast<std::uint64_t>(st.st_size);
  seen.mode = static_cast<std::uint32_t>(st.st_mode);
  seen.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time also moves when permissions are altered or a replacement keeps the old
  // modification time.
  seen.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return seen;
}

WarmupState attempt_warmup_bootstrap(const AppHandle& app, SteadyPoint start, SteadyPoint deadline,
                                     const StartupServices& services) {
  const auto elapsed = [&] { return elapsed_ms_between(start, services.clock->steady_now()); };
  // Taken before the Core runs: a Core repaired while this attempt fails differs from it.
  const CoreFingerprint seen = core_fingerprint(app);
  // Each failure below passes through here, so it carries the fingerprint that a later snapshot
  // compares with the Core then present.
  auto failed = [&](WarmupFailed f) {
    f.core = seen;
    return f;
  };
  auto core = discover_core(app);
  if (!core) {
    WarmupFailed failure = failure_from(core.error(), elapsed(), std::nullopt);
    // A qen-tavik the search path holds but cannot run is the likeliest cause: the log says so.
    if (core.error().kind() == CoreError::Kind::NotFound) {
      const std::string passed_over = describe_unusable_search_path_cores(app.environment());
      if (!passed_over.empty()) failure.message += ". " + passed_over;
    }
    return failed(std::move(failure));
  }
  // The attempt gets the smaller of the time left and the limit: with a limit of, say, 6 s, 9 s
  // left gives 6 s and 3 s left gives 3 s. Past the deadline it is 0, and below the minimum the
  // Core is not started.
  const SteadyPoint now = services.clock->steady_now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                             : std::chrono::milliseconds(0);
  const auto timeout = std::min(left, services.timing.attempt_limit);
  if (timeout < services.timing.attempt_minimum) {
    // Carries the timeout code, so retry_may_help declines a second attempt.
    return failed({"Startup ran out of time before the protection core could start.",
                   std::string(core_error_code(CoreError::timeout())), kWarmupBudgetMs, elapsed(), core->source});
  }
  auto bootstrap = read_core_bootstrap(core->path, timeout, core_read_settings(app, services));
  if (!bootstrap) return failed(failure_from(bootstrap.error(), elapsed(), core->source));
  return WarmupReady{std::move(*bootstrap), elapsed(), core->source};
}

void run_core_warmup(const AppHandle& app, CoreWarmup& warmup, CoreUpdateController* updates,
                     const StartupServices& services) {
  // Kept outside the try so that the handler can still report how long the warmup ran.
  const SteadyPoint start = services.clock->steady_now();
  WarmupState result;
  try {
    result = run_warmup_attempts(app, updates, services);
  } catch (...) {
    // Waiters must never be left on a Running state that nobody will end.
    result = WarmupFailed{"The native Core warmup thread stopped before returning a result.",
                          std::string(kWarmupThreadFailedCode), kWarmupBudgetMs,
                          elapsed_ms_between(start, services.clock->steady_now()), std::nullopt};
  }
  set_warmup_result(warmup, std::move(result));
}

// The handle is copied into the thread, but warmup, updates and services are captured by reference
// or pointer and must outlive it. A call after the warmup has begun returns without effect.
void start_core_warmup(const AppHandle& app, CoreWarmup& warmup, CoreUpdateController* updates,
                       const StartupServices& services, WorkerGroup* owner) {
  if (!warmup.begin_first_warmup()) return;
  auto body = [app, &warmup, updates, &services] { run_core_warmup(app, warmup, updates, services); };
  // Begins as an error, so a call with neither a thread starter nor an owner is reported below
  // like a failed start.
  std::expected<void, std::string> started = std::unexpected(std::string("no thread starter is configured"));
  try {
    const ThreadOptions options{"qen-tavik-core-warmup", 0};
    if (services.start_thread) {
      started = services.start_thread(options, std::move(body));
    } else if (owner) {
      // The body watches app.stop, which is requested before the owner stops.
      if (auto run = owner->spawn(options.name, [body = std::move(body)](std::stop_token) { body(); }); !run) {
        started = std::unexpected(run.error().message);
      } else {
        started = {};
      }
    }
  } catch (const std::exception& e) {
    started = std::unexpected(std::string(e.what()));
  }
  // The state has been Running since begin_first_warmup. With no thread to end it, wait_settled
  // would block for good, so the failure is stored here.
  if (!started) {
    set_warmup_result(warmup, WarmupFailed{"The native Core warmup thread could not start: " + started.error(),
                                           std::string(kWarmupThreadFailedCode), kWarmupBudgetMs, 0, std::nullopt});
  }
}

}  // namespace tavik
