// The one shared Core start-up result. CoreWarmup holds the state (not started, running, ready
// with a bootstrap, failed) under one mutex with a condition variable for waiters, and a
// generation counter that moves by exactly one with every change of state, so a reader that did
// slow work of its own stores its result only when nobody changed the state meanwhile. The warmup
// thread bootstraps the Core once at start-up, with one retry after a daemon stop.
// Any thread may call every operation; only the wait operations block, and Core work is never
// done while the mutex is held. Also home of StartupServices, the seam of every Core effect and
// duration that the start-up road (warmup, live status, snapshot, repair) goes through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_handle.h"
#include "core/daemon.h"
#include "core/discovery.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/contract.h"
#include "platform/platform.h"
#include "platform/worker_group.h"

namespace tavik {

class CoreUpdateController;

// Every fixed duration of the start-up road; the defaults are the real values.
struct StartupTiming {
  std::chrono::milliseconds warmup_deadline{120'000};
  std::chrono::milliseconds attempt_limit{75'000};
  std::chrono::milliseconds attempt_minimum{5'000};  // an attempt with less left never runs the Core
  std::chrono::milliseconds snapshot_wait{5'000};
  std::chrono::milliseconds bootstrap_timeout{75'000};
  std::chrono::milliseconds status_timeout{8'000};
  std::chrono::milliseconds status_reuse{1'000};
};

// The external effects of the start-up road. Defaults are the real ones; Core children inherit
// the application's environment (AppHandle), never the test process's.
struct StartupServices {
  StartupTiming timing;
  const Clock* clock = &system_clock_source();
  CoreRunTiming run_timing;
  DaemonTiming daemon_timing;
  const ProcessTable* process_table = &system_process_table();
  // Launch maintenance before the first attempt; an empty function skips the step.
  std::function<bool(const AppHandle&, const DaemonControl&)> retire_stale_daemon;
  std::function<void(const AppHandle&)> install_user_shim;
  // Starts a named thread in place of the owner's thread group (tests); the error text is the
  // system's. Unset: the thread group handed to start_core_warmup starts and owns it.
  std::function<std::expected<void, std::string>(ThreadOptions, std::function<void()>)> start_thread;
  // One status line of end-to-end runs ("NAME=value"), written to standard error.
  std::function<void(const std::string&)> e2e_line;
};

const StartupServices& default_startup_services();

// The settings a Core run or daemon stop of this application gets from the services.
CoreRunSettings core_run_settings(const AppHandle& app, const StartupServices& services);
CoreReadSettings core_read_settings(const AppHandle& app, const StartupServices& services);
DaemonControl daemon_control(const AppHandle& app, const StartupServices& services);
// Writes "NAME=value" through the services when NAME is set in the application's environment.
void write_e2e_status(const AppHandle& app, const StartupServices& services, std::string_view name,
                      std::string_view value);

// Whole milliseconds between two instants, saturating; zero when `to` is earlier.
std::uint64_t elapsed_ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

inline constexpr std::uint64_t kWarmupBudgetMs = 75'000;
inline constexpr std::string_view kWarmupThreadFailedCode = "core_warmup_thread_failed";
inline constexpr std::string_view kBootstrapCommandText = "desktop bootstrap --json";

struct WarmupNotStarted {
  bool operator==(const WarmupNotStarted&) const = default;
};
struct WarmupRunning {
  bool operator==(const WarmupRunning&) const = default;
};
struct WarmupReady {
  CoreBootstrap bootstrap;
  std::uint64_t elapsed_ms = 0;
  CoreSource runtime_kind = CoreSource::Override;
  bool operator==(const WarmupReady&) const = default;
};
// What discovery saw of the Core at one moment: the file it chose, with that file's identity and
// times, or why it found none. Two different values mean the Core was installed, replaced, moved
// or had its mode changed in between.
struct CoreFingerprint {
  std::string found;  // the canonical path, or the discovery error's code
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const CoreFingerprint&) const = default;
};
CoreFingerprint core_fingerprint(const AppHandle& app);

struct WarmupFailed {
  std::string message;
  std::string code;
  std::uint64_t budget_ms = kWarmupBudgetMs;
  std::uint64_t elapsed_ms = 0;
  std::optional<CoreSource> runtime_kind;
  // The Core as the failed attempt found it; absent when the producer did not look.
  std::optional<CoreFingerprint> core;
  bool operator==(const WarmupFailed&) const = default;
};
using WarmupState = std::variant<WarmupNotStarted, WarmupRunning, WarmupReady, WarmupFailed>;

struct WarmupSnapshot {
  WarmupState state;
  std::uint64_t generation = 0;
};

class CoreWarmup {
 public:
  CoreWarmup() = default;
  CoreWarmup(const CoreWarmup&) = delete;
  CoreWarmup& operator=(const CoreWarmup&) = delete;

  // Absent while Running, else the current generation.
  std::optional<std::uint64_t> generation_if_settled() const;
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Waits while Running for at most `bound`; a copy of the state with the generation of that moment.
  WarmupSnapshot wait(std::chrono::milliseconds bound) const;
  // Waits while Running without bound.
  WarmupState wait_settled() const;

  // Unconditional replacement: generation +1, all waiters woken.
  void replace(WarmupState state);
  // NotStarted -> Running; false (nothing changed) from any other state.
  bool begin_first_warmup();
  // Stores Ready only when `generation` is current and the state is not Running.
  std::optional<std::uint64_t> publish_if_current(std::uint64_t generation, WarmupReady ready);
  // A recovery's own Running: only from a settled state with `generation` current; the new generation.
  std::optional<std::uint64_t> begin_recovery(std::uint64_t generation);
  // Ends a recovery: stores only when the generation is still `recovery_generation` and the state Running.
  std::optional<std::uint64_t> finish_recovery(std::uint64_t recovery_generation, WarmupState result);

 private:
  void change_locked(WarmupState state);

  mutable std::mutex mutex_;
  mutable std::condition_variable state_changed_;
  WarmupState state_ = WarmupNotStarted{};
  std::atomic<std::uint64_t> generation_{0};
};

// ---- the operations by their shared names ----

std::optional<std::uint64_t> warmup_generation(const CoreWarmup& warmup);
WarmupSnapshot wait_for_warmup_result(const CoreWarmup& warmup, std::chrono::milliseconds bound);
std::optional<CoreBootstrap> peek_warmup_result(const CoreWarmup& warmup);
WarmupState wait_for_core_warmup(const CoreWarmup& warmup);
struct ReadyBootstrap {
  CoreBootstrap bootstrap;
  std::uint64_t generation = 0;
};
std::optional<ReadyBootstrap> peek_core_warmup_snapshot(const CoreWarmup& warmup);
std::optional<std::uint64_t> publish_warmup_result(CoreWarmup& warmup, std::uint64_t generation,
                                                   CoreBootstrap bootstrap, CoreSource source,
                                                   std::uint64_t elapsed_ms);
void reset_warmup_result(CoreWarmup& warmup);
void set_warmup_result(CoreWarmup& warmup, WarmupState state);
void store_warmup_bootstrap(CoreWarmup& warmup, CoreBootstrap bootstrap, CoreSource source, std::uint64_t elapsed_ms);
// Dropped when the application holds no warmup (null).
void publish_bootstrap_to_warmup(CoreWarmup* warmup, CoreBootstrap bootstrap, CoreSource source);

// A recovery's result as the dashboard session and the repair hand it over.
struct RecoveryFailure {
  std::string code;
  std::string message;
  std::uint64_t generation = 0;
};
struct StaleRecovery {};

// The bootstrap with its kind and the recovery's own data, or a failure (code, message).
template <class Session>
using RecoveryResult = std::variant<Session, RecoveryFailure>;
template <class Session>
struct StoredRecovery {
  Session session;
  std::uint64_t generation = 0;
};
template <class Session>
using StoredRecoveryResult = std::variant<StoredRecovery<Session>, RecoveryFailure, StaleRecovery>;

// Stores a recovered bootstrap only when `generation` is still current (see the generation rule);
// a failure is handed back unchanged with the generation, never stored. `bootstrap_of` gives the
// bootstrap and kind of a session.
template <class Session, class BootstrapOf>
StoredRecoveryResult<Session> store_warmup_result_if_current(CoreWarmup& warmup, std::uint64_t generation,
                                                             std::uint64_t elapsed_ms, RecoveryResult<Session> result,
                                                             BootstrapOf bootstrap_of) {
  if (warmup.generation() != generation) return StaleRecovery{};
  if (auto* failure = std::get_if<RecoveryFailure>(&result)) {
    failure->generation = generation;
    return std::move(*failure);
  }
  auto& session = std::get<Session>(result);
  auto [bootstrap, source] = bootstrap_of(session);
  auto stored = warmup.publish_if_current(generation, WarmupReady{std::move(bootstrap), elapsed_ms, source});
  if (!stored) return StaleRecovery{};
  return StoredRecovery<Session>{std::move(session), *stored};
}

// Absent: a warmup runs, or a newer result was stored meanwhile. Else the fresh bootstrap, stored.
using RefreshResult = std::optional<std::expected<ReadyBootstrap, CoreError>>;
RefreshResult refresh_core_warmup_snapshot(const AppHandle& app, CoreWarmup& warmup,
                                           const StartupServices& services = default_startup_services());

// One bootstrap attempt of the warmup thread: Ready or Failed.
WarmupState attempt_warmup_bootstrap(const AppHandle& app, std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point deadline,
                                     const StartupServices& services = default_startup_services());

// The body of the warmup thread. `updates` may be null (the application holds none).
void run_core_warmup(const AppHandle& app, CoreWarmup& warmup, CoreUpdateController* updates,
                     const StartupServices& services = default_startup_services());

// Starts the one warmup thread ("qen-tavik-core-warmup"); a second call does nothing. The thread
// belongs to `owner` (joined there), or to whoever services.start_thread hands it; the warmup, the
// controller and the services must outlive that join. app.stop ends its Core runs early.
void start_core_warmup(const AppHandle& app, CoreWarmup& warmup, CoreUpdateController* updates,
                       const StartupServices& services = default_startup_services(), WorkerGroup* owner = nullptr);

}  // namespace tavik
