/*
 * Answers the web interface with a desktop snapshot derived from the shared Core warmup, and logs
 * how that answer came about. desktop_get_snapshot loads the preferences and update status,
 * snapshot_task waits for the warmup and picks a branch, and that branch builds a SnapshotOutcome.
 * The outcome pairs the snapshot with the code, runtime kind, budget and duration that go into the
 * diagnostic event. The shared state is the warmup, whose generation guards a late write, and
 * SnapshotCache, which is replaced only after the event has been appended.
 */
#include "startup/snapshot.h"

#include "core_update/types.h"
#include "support/json.h"

namespace tavik {
namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

constexpr std::string_view kSnapshotPhase = "startup_snapshot";
constexpr std::string_view kSnapshotStatusVariable = "QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS";

// Compares code text because a stored WarmupFailed keeps the code string and not the CoreError.
// Callers pass sample errors, with an empty payload where one is required, just to obtain their
// codes.
bool code_is_any(std::string_view code, std::initializer_list<CoreError> errors) {
  for (const auto& error : errors) {
    if (code == core_error_code(error)) return true;
  }
  return false;
}

std::optional<std::string> source_word(std::optional<CoreSource> source) {
  if (!source) return std::nullopt;
  return std::string(core_source_word(*source));
}

// The bootstrap kept by the warmup is only the starting point: the reader is asked for the current
// status on top of it. The runtime kind and elapsed time in the outcome still describe the warmup,
// not this read.
SnapshotOutcome from_ready(const AppHandle& app, WarmupReady ready, DesktopPreferences preferences,
                           CoreUpdateStatus core_update, CoreStatusReader& reader, const StartupServices& services) {
  CoreBootstrap status = read_current_core_status(reader, ready.bootstrap, app, services);
  DesktopSnapshot snapshot = snapshot_from_bootstrap(std::move(status), std::move(preferences));
  snapshot.core_update = std::move(core_update);
  return SnapshotOutcome{std::move(snapshot), std::nullopt, source_word(ready.runtime_kind), kBootstrapBudgetMs,
                         ready.elapsed_ms};
}

// Starts from the unavailable snapshot and overwrites its status with "checking", which
// outcome_word logs as "pending". No code is set because nothing failed, and no duration because
// the warmup has not ended.
SnapshotOutcome still_starting(DesktopPreferences preferences, CoreUpdateStatus core_update) {
  DesktopSnapshot snapshot = unavailable_snapshot_from_text(kStillStartingMessage, std::move(preferences));
  snapshot.status = "checking";
  snapshot.core_update = std::move(core_update);
  return SnapshotOutcome{std::move(snapshot), std::nullopt, std::nullopt, kStillStartingBudgetMs, std::nullopt};
}

SnapshotOutcome from_failed(const WarmupFailed& failed, DesktopPreferences preferences, CoreUpdateStatus core_update,
                            bool incompatible) {
  DesktopSnapshot snapshot = unavailable_snapshot(failed.message, std::move(preferences));
  if (incompatible) {
    snapshot.status = snapshot_status_word(SnapshotStatus::Incompatible);
    // The stored failure gives no version for the rejected Core, so none is shown.
    snapshot.core_version.reset();
  }
  snapshot.core_update = std::move(core_update);
  const std::uint64_t budget = incompatible ? kBootstrapBudgetMs : failed.budget_ms;
  return SnapshotOutcome{std::move(snapshot), failed.code, source_word(failed.runtime_kind), budget,
                         failed.elapsed_ms};
}

// A failure without a fingerprint, such as a warmup thread that could not start, counts as
// unchanged and is judged by its code alone. Otherwise the Core is discovered again now and
// compared with the one the attempt saw.
bool core_changed_since(const AppHandle& app, const WarmupFailed& failed) {
  return failed.core && *failed.core != core_fingerprint(app);
}

// The order matters: an incompatible outcome built by from_failed also carries a code, so testing
// the code first would log it as "unavailable".
std::string_view outcome_word(const SnapshotOutcome& outcome) {
  const std::string& status = outcome.desktop_snapshot.status;
  if (status == snapshot_status_word(SnapshotStatus::Incompatible)) return "incompatible";
  if (outcome.code || status == snapshot_status_word(SnapshotStatus::RuntimeUnavailable)) return "unavailable";
  if (status == "checking") return "pending";
  return "succeeded";
}

// A fresh bootstrap of the discovered Core as a snapshot; `on_ready` sees a bootstrap that answered.
template <class OnReady>
SnapshotOutcome fresh_bootstrap_snapshot(const AppHandle& app, DesktopPreferences preferences,
                                         CoreUpdateStatus core_update, const StartupServices& services,
                                         OnReady on_ready) {
  // The span covers discovery as well as the bootstrap, and ends before the result is examined, so
  // successes and failures both report it.
  const SteadyPoint start = services.clock->steady_now();
  auto fresh = bootstrap_discovered_core(app, services.timing.bootstrap_timeout, core_read_settings(app, services));
  const std::uint64_t elapsed = elapsed_ms_between(start, services.clock->steady_now());
  if (fresh) {
    // Has to run before the next line moves the bootstrap into the snapshot.
    on_ready(fresh->bootstrap, fresh->discovery.source, elapsed);
    DesktopSnapshot snapshot = snapshot_from_bootstrap(std::move(fresh->bootstrap), std::move(preferences));
    snapshot.core_update = std::move(core_update);
    return SnapshotOutcome{std::move(snapshot), std::nullopt, source_word(fresh->discovery.source),
                           kBootstrapBudgetMs, elapsed};
  }
  const CoreError& error = fresh.error();
  // This kind and the next mean that a Core answered discovery but Desktop cannot use it. Only the
  // version error has a payload to show as the version.
  if (error.kind() == CoreError::Kind::UnsupportedContract) {
    return incompatible_snapshot(std::nullopt, "The installed QEN Tavik Core does not provide the Desktop bootstrap contract.",
                                 core_error_code(error), std::move(preferences), std::move(core_update), elapsed);
  }
  if (error.kind() == CoreError::Kind::UnsupportedVersion) {
    return incompatible_snapshot(error.payload(), "This QEN Tavik Core version is not compatible with Desktop.",
                                 core_error_code(error), std::move(preferences), std::move(core_update), elapsed);
  }
  // The remaining errors come without a discovery result, so the outcome names no runtime kind.
  DesktopSnapshot snapshot = unavailable_snapshot(describe_core_error(error), std::move(preferences));
  snapshot.core_update = std::move(core_update);
  return SnapshotOutcome{std::move(snapshot), std::string(core_error_code(error)), std::nullopt, kBootstrapBudgetMs,
                         elapsed};
}

}  // namespace

void SnapshotCache::replace(DesktopSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

// The copy is made under the lock, so the caller can keep it while another command replaces the
// cached one. Empty until the first replace.
std::optional<DesktopSnapshot> SnapshotCache::copy() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

// The callback does nothing, so a bootstrap made through here is not offered to the warmup.
SnapshotOutcome bootstrap_core_snapshot(const AppHandle& app, DesktopPreferences preferences,
                                        CoreUpdateStatus core_update, const StartupServices& services) {
  return fresh_bootstrap_snapshot(app, std::move(preferences), std::move(core_update), services,
                                  [](const CoreBootstrap&, CoreSource, std::uint64_t) {});
}

// The fingerprint is checked before any stored failure is reused. For example, a warmup that found
// no Core recorded an error code in place of a path; once a Core is installed the two differ, and
// a fresh bootstrap runs instead of the old failure being repeated.
SnapshotOutcome snapshot_task(const AppHandle& app, DesktopPreferences preferences, CoreUpdateStatus core_update,
                              CoreWarmup& warmup, CoreStatusReader& reader, const StartupServices& services) {
  // State and generation are copied together under the warmup's lock, so the generation used for
  // publishing below belongs to the failure examined here.
  WarmupSnapshot result = wait_for_warmup_result(warmup, services.timing.snapshot_wait);
  if (auto* failed = std::get_if<WarmupFailed>(&result.state); failed && core_changed_since(app, *failed)) {
    // The Core the warmup failed on was installed, replaced or repaired since: its failure says
    // nothing about this one. A bootstrap that answers becomes the shared result, unless another
    // result was stored meanwhile.
    const std::uint64_t generation = result.generation;
    return fresh_bootstrap_snapshot(app, std::move(preferences), std::move(core_update), services,
                                    [&](const CoreBootstrap& bootstrap, CoreSource source, std::uint64_t elapsed) {
                                      (void)publish_warmup_result(warmup, generation, bootstrap, source, elapsed);
                                    });
  }
  if (auto* ready = std::get_if<WarmupReady>(&result.state)) {
    return from_ready(app, std::move(*ready), std::move(preferences), std::move(core_update), reader, services);
  }
  // Still running here means that the bounded wait ran out.
  if (std::holds_alternative<WarmupRunning>(result.state)) {
    return still_starting(std::move(preferences), std::move(core_update));
  }
  if (auto* failed = std::get_if<WarmupFailed>(&result.state)) {
    // The Core is not known to have changed at this point, so its refusal over version or contract
    // is repeated from the stored failure without running it again.
    if (code_is_any(failed->code, {CoreError::unsupported_version(""), CoreError::unsupported_contract()})) {
      return from_failed(*failed, std::move(preferences), std::move(core_update), true);
    }
    // A timeout, unreadable JSON or a failed command may pass on another try, so these three fall
    // through to the bootstrap below; other codes are answered as stored.
    if (!code_is_any(failed->code,
                     {CoreError::timeout(), CoreError::invalid_json(""), CoreError::command_failed("")})) {
      return from_failed(*failed, std::move(preferences), std::move(core_update), false);
    }
  }
  // Never started, or a failure that a new attempt may cure.
  return bootstrap_core_snapshot(app, std::move(preferences), std::move(core_update), services);
}

// The elapsed_ms argument is the length of this call, while outcome.duration_ms belongs to the
// bootstrap or warmup behind the answer.
DiagnosticEvent snapshot_event(const SnapshotOutcome& outcome, std::uint64_t elapsed_ms) {
  const DesktopSnapshot& snapshot = outcome.desktop_snapshot;
  DiagnosticEvent event = diagnostic_event(
      std::string(kSnapshotPhase), std::string(outcome_word(outcome)),
      {.code = outcome.code,
       .duration_ms = elapsed_ms,
       .core_version = snapshot.core_version,
       .detail = outcome.code ? std::optional<std::string>(snapshot.message) : std::nullopt,
       .phase = std::string(kSnapshotPhase)});
  event.context.timeout_ms = outcome.budget_ms;
  // Clamped because the unsigned subtraction would wrap. With a budget of, say, 5000, a call of
  // 1200 ms leaves 3800 and one of 5200 ms leaves 0.
  event.context.remaining_budget_ms = elapsed_ms >= kStillStartingBudgetMs ? 0 : kStillStartingBudgetMs - elapsed_ms;
  event.context.runtime_kind = outcome.runtime_kind;
  if (outcome.duration_ms) {
    event.context.runtime_selection = *outcome.duration_ms < 1000
                                          ? "shared Core warmup completed in under one second"
                                          : "shared Core warmup result reused by the frontend snapshot";
  }
  event.context.command = std::string(kBootstrapCommandText);
  return event;
}

// A Core that is unavailable or incompatible is still a normal answer, told apart by its status;
// the rejection sentence is returned when building the answer throws.
std::expected<nlohmann::ordered_json, std::string> desktop_get_snapshot(const AppHandle& app, SnapshotCache& cache,
                                                             const CoreUpdateController& updates,
                                                             CoreWarmup& warmup, CoreStatusReader& reader,
                                                             const StartupServices& services) {
  const SteadyPoint start = services.clock->steady_now();
  const auto elapsed = [&] { return elapsed_ms_between(start, services.clock->steady_now()); };
  std::optional<SnapshotOutcome> outcome;
  try {
    outcome = snapshot_task(app, load_desktop_preferences(app), core_update_status(updates), warmup, reader, services);
  } catch (...) {
    // The exception's own text is not recorded, and the cache keeps its earlier snapshot because
    // this path returns before the replace.
    DiagnosticEvent event = diagnostic_event(std::string(kSnapshotPhase), "failed",
                                             {.code = "snapshot_task_failed",
                                              .duration_ms = elapsed(),
                                              .detail = "The native runtime check stopped before returning a result.",
                                              .phase = std::string(kSnapshotPhase)});
    event.context.timeout_ms = kStillStartingBudgetMs;
    append_diagnostic_event(app, event);
    return std::unexpected(std::string(kSnapshotTaskFailed));
  }
  write_e2e_status(app, services, kSnapshotStatusVariable, outcome->desktop_snapshot.status);
  append_diagnostic_event(app, snapshot_event(*outcome, elapsed()));
  cache.replace(outcome->desktop_snapshot);
  return serialize_desktop_snapshot(outcome->desktop_snapshot);
}

}  // namespace tavik
