/*
 * Brings a dashboard session back when the Core did not start, using the shared warmup's result if
 * there is one and otherwise a verified bundled or managed Core run under the update lock. The
 * repair command and the session recovery both go through repair_from_bundled_core; the first
 * publishes its bootstrap to the warmup, the snapshot cache and the diagnostics, the second is
 * tied to a warmup generation so that a late result is dropped. They share the selected Core path
 * and the current.json pointer, which is moved aside before the bundled Core is tried and restored
 * if that fails. The dispatcher arms at the end check that the services exist and hand them on.
 */
#include "bridge/startup_commands.h"

#include <system_error>

#include "core/discovery.h"
#include "core_update/managed.h"
#include "core_update/types.h"
#include "core/version.h"
#include "records/diagnostics.h"
#include "records/preferences.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using SteadyPoint = std::chrono::steady_clock::time_point;

constexpr std::string_view kRepairPhase = "startup_repair";
constexpr std::string_view kSharedWarmupLabel = "shared Core warmup";
constexpr std::string_view kManagedRecoveryLabel = "verified managed runtime recovery";
constexpr std::string_view kPromotedLabel = "verified bundled Core promoted to managed runtime";
constexpr std::string_view kBundledRecoveryLabel = "verified bundled Core recovery";
constexpr std::string_view kFailedCoreAdvice =
    "Show the local log for what it reported, mend or reinstall that Core, then choose Try again.";
constexpr std::string_view kNoProofSuffix = " No approval password, network update, or MFA was required.";
constexpr std::string_view kSharedDetail =
    "The shared or bundled Core provided the canonical dashboard session without starting a competing process.";

// Precondition for the repair paths: services.startup is set, since it is dereferenced here
// without a check.
const StartupServices& startup_of(const RepairServices& services) { return *services.startup; }

std::optional<BundledCoreRelease> shipped_release(const RepairServices& services) {
  return services.shipped_release ? services.shipped_release() : bundled_core_release();
}

bool promote(const AppHandle& app, const RepairServices& services) {
  return services.promote ? services.promote(app) : promote_bundled_core(app);
}

// The version is copied before the bootstrap is moved; the other way round it would be read from a
// moved-from object. The selection label and runtime kind are left for the caller, which knows the
// route taken.
RepairOutcome outcome_from(CoreBootstrap bootstrap) {
  RepairOutcome outcome;
  outcome.core_version = bootstrap.core_version;
  outcome.bootstrap = std::move(bootstrap);
  return outcome;
}

// Whether the pointer names a version strictly above the shipped Core's.
bool managed_is_newer(const AppHandle& app, const RepairServices& services) {
  // Any doubt answers false: no layout, an unreadable or absent pointer, no shipped release, or a
  // version that does not parse. The repair then tries the bundled Core first.
  auto layout = managed_runtime_layout(app);
  if (!layout) return false;
  auto pointer = read_installed_pointer(layout->pointer_path);
  if (!pointer || !pointer->has_value()) return false;
  auto shipped = shipped_release(services);
  if (!shipped) return false;
  auto managed = parse_core_version((*pointer)->version);
  // Strictly above: 2.1.0 against a shipped 2.0.0 is newer, while equal versions are not and leave
  // the bundled Core first in line.
  return managed && *managed > shipped->version;
}

// Moves current.json aside as the repair backup; true when a pointer was moved.
std::expected<bool, CoreRepairError> set_pointer_aside(const fs::path& core_dir) {
  const auto unavailable = std::unexpected(CoreRepairError::StateUnavailable);
  const fs::path pointer = core_dir / "current.json";
  const fs::path backup = core_dir / std::string(kRepairBackupName);
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link still counts as a pointer and is moved.
  const fs::file_status status = fs::symlink_status(pointer, ec);
  // Tested before ec, because a missing file may set ec as well, and having no pointer is a normal
  // case: there is nothing to move and the repair goes on.
  if (status.type() == fs::file_type::not_found) return false;
  // This second look follows links, so a link to a directory is refused like a directory.
  if (ec || fs::is_directory(fs::status(pointer, ec))) return unavailable;
  const fs::file_status backup_status = fs::symlink_status(backup, ec);
  // An earlier backup makes way, so only the latest pointer is kept. A directory under the
  // backup's name is not removed and ends the repair, with the pointer still in place.
  if (backup_status.type() != fs::file_type::not_found) {
    if (ec || fs::is_directory(backup_status)) return unavailable;
    if (!fs::remove(backup, ec) || ec) return unavailable;
  }
  // Both names are in the same directory, so this only renames. If it fails, the pointer has not
  // been set aside and the caller stops before trying the bundled Core.
  fs::rename(pointer, backup, ec);
  if (ec) return unavailable;
  return true;
}

// Used for the start and the failures of a repair; a start has neither code nor duration. The
// event's name and phase are the same word.
DiagnosticEvent repair_event(std::string outcome, std::optional<std::string> code, std::optional<std::uint64_t> duration,
                             std::optional<std::string> detail) {
  DiagnosticEvent event = diagnostic_event(std::string(kRepairPhase), std::move(outcome),
                                           {.code = std::move(code), .duration_ms = duration,
                                            .detail = std::move(detail), .phase = std::string(kRepairPhase)});
  event.context.timeout_ms = kWarmupBudgetMs;
  event.context.command = std::string(kBootstrapCommandText);
  return event;
}

// One outcome is logged under several names, each also used as its phase. The outcome needs its
// selection label and runtime kind already filled in, which repair_task does before it returns.
DiagnosticEvent success_event(std::string_view name, const RepairOutcome& outcome, std::uint64_t elapsed,
                              std::optional<std::string> detail) {
  DiagnosticEvent event = diagnostic_event(std::string(name), "succeeded",
                                           {.duration_ms = elapsed, .core_version = outcome.core_version,
                                            .detail = std::move(detail), .phase = std::string(name)});
  event.context.timeout_ms = kWarmupBudgetMs;
  event.context.runtime_kind = std::string(core_source_word(outcome.runtime_kind));
  event.context.runtime_selection = outcome.selection_label;
  event.context.command = std::string(kBootstrapCommandText);
  return event;
}

// Reports the managed route and passes the outcome on. Its label and runtime kind are set later,
// by the callers of repair_from_bundled_core that see kept_managed.
RepairResult finish_from_managed(const AppHandle& app, const RepairServices& services, RepairOutcome outcome) {
  report_e2e_repair_status(app, startup_of(services), "managed");
  return outcome;
}

// With no bundled Core the user is sent to the search path: what discovery passed over there
// comes first, so they learn why the qen-tavik they have is not used. A Core that was found and
// ran but failed is not missing: the text says which one and how it ended, and where to read more.
std::string repair_failure_text(const AppHandle& app, CoreRepairError error, const CoreWarmup& warmup) {
  std::string text(describe_repair_error(error));
  if (error != CoreRepairError::BundledMissing) return text;
  // A wait of zero takes the warmup's present state without blocking. A failure that carries a
  // runtime kind means a Core was found and run; without one the text falls through to what the
  // search path held.
  const WarmupSnapshot seen = wait_for_warmup_result(warmup, std::chrono::milliseconds(0));
  if (const auto* failed = std::get_if<WarmupFailed>(&seen.state); failed && failed->runtime_kind) {
    return failed->message + " " + std::string(kFailedCoreAdvice);
  }
  const std::string passed_over = describe_unusable_search_path_cores(app.environment());
  return passed_over.empty() ? text : passed_over + " " + text;
}

}  // namespace

void report_e2e_repair_status(const AppHandle& app, const StartupServices& services, std::string_view word) {
  write_e2e_status(app, services, "QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS", word);
}

std::expected<std::optional<RepairOutcome>, CoreRepairError> rebootstrap_managed_core(const AppHandle& app,
                                                                                      const RepairServices& services) {
  // Has three results: an error when the managed directories cannot be prepared, which ends the
  // repair; an empty optional when there is no usable managed runtime, so the caller goes on to
  // its next choice; and an outcome when that runtime bootstrapped.
  auto layout = managed_runtime_layout(app);
  if (!layout || !ensure_managed_runtime_dirs(*layout)) return std::unexpected(CoreRepairError::StateUnavailable);
  auto pointer = read_installed_pointer(layout->pointer_path);
  if (!pointer || !pointer->has_value()) return std::nullopt;
  auto path = resolve_installed_core_path(layout->root, (*pointer)->relative_path);
  // The file must match the digest recorded in the pointer before it is run. A mismatch counts as
  // having no managed runtime, not as an error.
  if (!path || !verify_file_digest(*path, (*pointer)->sha256)) return std::nullopt;
  const StartupServices& startup = startup_of(services);
  auto bootstrap = read_core_bootstrap(*path, startup.timing.bootstrap_timeout, core_read_settings(app, startup));
  if (!bootstrap) return std::nullopt;
  // Selected only after the bootstrap succeeded, so a failed attempt leaves the earlier selection
  // as it was.
  set_selected_core_path(*path);
  RepairOutcome outcome = outcome_from(std::move(*bootstrap));
  outcome.kept_managed = true;
  return outcome;
}

RepairResult repair_from_bundled_core(const AppHandle& app, const fs::path& shipped, const RepairServices& services) {
  const StartupServices& startup = startup_of(services);
  // The daemon to stop is the selected Core's, or the bundled one's when none is selected. This
  // has to be read before the selection is cleared further down.
  const fs::path running = selected_core_path().value_or(shipped);
  // Comes before any change to the pointer or the selection, so a daemon that will not stop ends
  // the repair with both untouched.
  if (!stop_current_core_daemon(running, daemon_control(app, startup))) {
    return std::unexpected(CoreRepairError::DaemonStop);
  }

  bool managed_tried = false;
  // A newer managed Core gets the first try, so a repair does not step back to an older version
  // while the newer one still works. With a pointer at 2.3.0 and 2.2.0 shipped it is tried here;
  // with both at 2.2.0 the bundled Core goes first and the managed one is the last resort.
  if (managed_is_newer(app, services)) {
    auto managed = rebootstrap_managed_core(app, services);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return finish_from_managed(app, services, std::move(**managed));
    managed_tried = true;
  }

  if (!app.data_dir) return std::unexpected(CoreRepairError::StateUnavailable);
  const fs::path core_dir = *app.data_dir / "core";
  std::error_code ec;
  fs::create_directories(core_dir, ec);
  if (ec) return std::unexpected(CoreRepairError::StateUnavailable);

  // Kept so that a failed bundled try can restore the selection along with the pointer.
  const std::optional<fs::path> remembered = selected_core_path();
  auto set_aside = set_pointer_aside(core_dir);
  if (!set_aside) return std::unexpected(set_aside.error());
  set_selected_core_path(std::nullopt);

  auto bootstrap = read_core_bootstrap(shipped, startup.timing.bootstrap_timeout, core_read_settings(app, startup));
  if (bootstrap) {
    RepairOutcome outcome = outcome_from(std::move(*bootstrap));
    outcome.pointer_set_aside = *set_aside;
    // A promotion that fails does not fail the repair: the bundled Core has already provided its
    // session, and the callers see promoted as false.
    outcome.promoted = promote(app, services);
    report_e2e_repair_status(app, startup, "bundled");
    return outcome;
  }

  // Has to come before the managed try below, because rebootstrap_managed_core reads the pointer
  // from its usual place and would find none while it is set aside.
  if (auto restored = restore_pointer_after_failed_repair(core_dir, remembered, *set_aside); !restored) {
    return std::unexpected(restored.error());
  }
  // The last resort for a managed Core that was not newer. One that was already tried above is not
  // run a second time.
  if (!managed_tried) {
    auto managed = rebootstrap_managed_core(app, services);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return finish_from_managed(app, services, std::move(**managed));
  }
  // The error reported is that of the bundled Core, with a timeout kept apart from the other
  // failures; that no managed Core helped is not mentioned.
  return std::unexpected(bootstrap.error().kind() == CoreError::Kind::Timeout ? CoreRepairError::BootstrapTimeout
                                                                               : CoreRepairError::BootstrapFailed);
}

RepairResult repair_task(const AppHandle& app, const CoreWarmup& warmup, CoreUpdateController* updates,
                         const RepairServices& services) {
  // A warmup that is running or done is waited for first. When it is ready its session is reused,
  // with no lock taken, no daemon stopped and no pointer moved.
  WarmupState state = wait_for_core_warmup(warmup);
  if (auto* ready = std::get_if<WarmupReady>(&state)) {
    RepairOutcome outcome = outcome_from(std::move(ready->bootstrap));
    outcome.selection_label = std::string(kSharedWarmupLabel);
    outcome.runtime_kind = ready->runtime_kind;
    return outcome;
  }
  // Verified before the lock is taken and the daemon stopped, so a missing or rejected bundle
  // leaves a running Core alone.
  auto shipped = verify_bundled_core(app, services.identity);
  if (!shipped) return std::unexpected(shipped.error());
  if (!updates) return std::unexpected(CoreRepairError::UpdateLock);

  // The lambda bounds the lock: it is held for the whole repair, pointer moves and promotion
  // included, and released before the result is labelled.
  RepairResult result = [&] {
    auto lock = updates->lock_update();
    return repair_from_bundled_core(app, *shipped, services);
  }();
  if (!result) return result;
  if (result->kept_managed) {
    // A promoted Core counts as the selected runtime, because it now belongs to the managed
    // install; only an unpromoted one is reported as bundled.
    result->selection_label = std::string(kManagedRecoveryLabel);
    result->runtime_kind = CoreSource::SelectedRuntime;
  } else if (result->promoted) {
    result->selection_label = std::string(kPromotedLabel);
    result->runtime_kind = CoreSource::SelectedRuntime;
  } else {
    result->selection_label = std::string(kBundledRecoveryLabel);
    result->runtime_kind = CoreSource::Bundled;
  }
  return result;
}

// The first case that fits wins. When there was no pointer to set aside, a promoted Core gets the
// last text, the same as one that was not promoted.
std::string repair_reply_message(const RepairOutcome& outcome) {
  const std::string& version = outcome.core_version;
  if (outcome.kept_managed) {
    return "Re-verified managed QEN Tavik Core " + version + " and restored its local dashboard." +
           std::string(kNoProofSuffix);
  }
  if (outcome.pointer_set_aside) {
    return "Replaced stale managed runtime state with verified QEN Tavik Core " + version + " included with Desktop." +
           std::string(kNoProofSuffix);
  }
  if (outcome.selection_label == kSharedWarmupLabel) {
    return "The shared verified QEN Tavik Core " + version +
           " startup completed and provided its authenticated dashboard.";
  }
  return "Verified QEN Tavik Core " + version + " included with Desktop." + std::string(kNoProofSuffix);
}

// Only kept_managed and pointer_set_aside tell the cases apart, so a reused warmup and a bundled
// Core that displaced no pointer share the last text.
std::string repair_event_detail(const RepairOutcome& outcome) {
  if (outcome.kept_managed) {
    return "A digest-verified managed Core runtime was re-bootstrapped without quarantining its pointer.";
  }
  if (outcome.pointer_set_aside) {
    return outcome.promoted ? "A stale managed Core pointer was replaced by promoting the verified bundled Core into "
                              "the managed install."
                            : "A stale managed Core pointer was quarantined and the bundled Core provided the "
                              "canonical dashboard session.";
  }
  return std::string(kSharedDetail);
}

ActionResponse desktop_repair_core_runtime(const AppHandle& app, SnapshotCache& cache, CoreUpdateController& updates,
                                           CoreWarmup& warmup, const RepairServices& services) {
  const StartupServices& startup = startup_of(services);
  const SteadyPoint start = startup.clock->steady_now();
  // Measured on the steady clock, so a change of the system time during the repair does not
  // distort the durations.
  const auto elapsed = [&] { return elapsed_ms_between(start, startup.clock->steady_now()); };
  append_diagnostic_event(app, repair_event("started", std::nullopt, std::nullopt,
                                            "Desktop is reusing the shared Core warmup when possible, then falling "
                                            "back to one verified bundled repair without a network update or "
                                            "interactive prompt."));
  std::optional<RepairResult> result;
  // An exception from the task becomes a failed event and a failed reply rather than leaving this
  // function. After the block the optional holds a value, because the catch returns.
  try {
    result = repair_task(app, warmup, &updates, services);
  } catch (...) {
    append_diagnostic_event(app, repair_event("failed", "repair_task_failed", elapsed(),
                                              "The native repair task stopped before returning a result."));
    return failed_action_response("Desktop could not start its verified bundled Core repair operation.");
  }
  // The outer optional is dereferenced first; this tests the repair's own result inside it.
  if (!*result) {
    const CoreRepairError error = result->error();
    const std::string text = repair_failure_text(app, error, warmup);
    DiagnosticEvent event = repair_event("failed", std::string(repair_error_code(error)), elapsed(), text);
    event.context.runtime_kind = std::string(core_source_word(CoreSource::Bundled));
    event.context.runtime_selection = std::string(kBundledRecoveryLabel);
    append_diagnostic_event(app, event);
    return failed_action_response(text);
  }

  RepairOutcome& outcome = **result;
  const CoreUpdateStatus status = core_update_status(updates);
  // Puts the repaired session into the warmup, in place of the state that did not lead to one,
  // with the time taken up to here.
  store_warmup_bootstrap(warmup, outcome.bootstrap, outcome.runtime_kind, elapsed());
  const std::string message = repair_reply_message(outcome);
  DesktopSnapshot snapshot = snapshot_from_bootstrap(outcome.bootstrap, load_desktop_preferences(app));
  // State, message and current version describe the repair, while the latest known version and
  // both times are carried over from the updater's status.
  snapshot.core_update = CoreUpdateStatus{"repaired", message, outcome.core_version, status.latest_version,
                                          status.last_checked_at, status.last_updated_at};
  write_e2e_status(app, startup, "QEN_TAVIK_DESKTOP_E2E_SNAPSHOT_STATUS", snapshot.status);
  // Read once, so that the three success events carry the same duration.
  const std::uint64_t took = elapsed();
  append_diagnostic_event(app, success_event(kRepairPhase, outcome, took, repair_event_detail(outcome)));
  append_diagnostic_event(app, success_event("startup_snapshot", outcome, took, std::nullopt));
  append_diagnostic_event(app, success_event("post_start_health", outcome, took,
                                             "The verified bundled Core repair restored a healthy dashboard session."));
  // The cache is filled before the snapshot is moved into the reply; in the reverse order it would
  // receive a moved-from snapshot.
  cache.replace(snapshot);
  ActionResponse reply = action_response(true, message);
  reply.snapshot = std::move(snapshot);
  return reply;
}

RecoveryOutcome recover_session_from_bundled_core(std::optional<std::uint64_t> generation, CoreWarmup& warmup,
                                                  CoreUpdateController* updates, const AppHandle& app,
                                                  const RepairServices& services) {
  // A caller may name the generation it saw fail. If the warmup has moved on since, that session
  // is no longer the one to recover and nothing is touched.
  if (generation && *generation != warmup.generation()) return StaleRecovery{};
  auto taken = warmup_generation(warmup);
  if (!taken) return StaleRecovery{};
  const StartupServices& startup = startup_of(services);
  const SteadyPoint start = startup.clock->steady_now();
  const auto elapsed = [&] { return elapsed_ms_between(start, startup.clock->steady_now()); };
  // Serves the failures that come before the recovery is fully begun. They are offered to the
  // warmup only for the generation taken above, so they do not replace the state of a later one.
  const auto early_failure = [&](CoreRepairError error) -> RecoveryOutcome {
    RecoveryResult<RepairOutcome> failed =
        RecoveryFailure{std::string(repair_error_code(error)), repair_failure_text(app, error, warmup), 0};
    return store_warmup_result_if_current(warmup, *taken, elapsed(), std::move(failed),
                                          [](RepairOutcome& o) { return std::pair(o.bootstrap, o.runtime_kind); });
  };

  auto shipped = verify_bundled_core(app, services.identity);
  if (!shipped) return early_failure(shipped.error());
  if (!updates) return early_failure(CoreRepairError::UpdateLock);
  // Held until the function returns, so the result is stored in the warmup before the lock is free
  // again.
  auto lock = updates->lock_update();
  // Waiting for the lock can take a while, so the generation is checked again here, and without a
  // recovery generation the daemon and the pointer are left alone.
  auto recovery_generation = warmup.begin_recovery(*taken);
  if (!recovery_generation) return early_failure(CoreRepairError::SessionChanged);

  // From here on snapshot requests answer "checking" until the result is stored.
  RepairResult result = repair_from_bundled_core(app, *shipped, services);
  if (!result) {
    const CoreRepairError error = result.error();
    // The plain description is enough here: the longer text of repair_failure_text is for a
    // missing bundle, and this one has just been verified.
    WarmupFailed failed{std::string(describe_repair_error(error)), std::string(repair_error_code(error)),
                        kWarmupBudgetMs, elapsed(), std::nullopt};
    // When the recovery generation is no longer current nothing is stored, and the caller is told
    // the recovery is stale instead of being given a failure that belongs to an earlier session.
    auto stored = warmup.finish_recovery(*recovery_generation, failed);
    if (!stored) return StaleRecovery{};
    return RecoveryFailure{failed.code, failed.message, *stored};
  }
  if (result->kept_managed) {
    result->selection_label = std::string(kManagedRecoveryLabel);
    result->runtime_kind = CoreSource::SelectedRuntime;
  } else {
    result->selection_label = "bounded bundled Core recovery";
    result->runtime_kind = CoreSource::Bundled;
  }
  // The bootstrap is copied into the warmup's state because the result itself is moved into the
  // return value afterwards.
  auto stored =
      warmup.finish_recovery(*recovery_generation, WarmupReady{result->bootstrap, elapsed(), result->runtime_kind});
  if (!stored) return StaleRecovery{};
  return StoredRecovery<RepairOutcome>{std::move(*result), *stored};
}

ActionResponse desktop_record_startup_outcome(const AppHandle& app, std::string_view reason, std::uint64_t elapsed_ms,
                                              std::string_view status) {
  static constexpr std::string_view kReasons[] = {"timed-out", "repair-failed", "invalid-session", "missing-session",
                                                  "navigation-failed"};
  static constexpr std::string_view kStatuses[] = {"ready",          "checking",           "incompatible",
                                                   "setup_required", "attention_required", "runtime_unavailable"};
  const auto among = [](std::string_view word, const auto& words) {
    for (std::string_view w : words) {
      if (w == word) return true;
    }
    return false;
  };
  // Both words must match the lists exactly, and the time may be at most two minutes: 120,000 ms
  // passes and 120,001 does not. A refused report writes no event, so the log gets no free text
  // from the caller.
  if (!among(reason, kReasons) || !among(status, kStatuses) || elapsed_ms > 120'000) {
    return failed_action_response("The startup diagnostic outcome was invalid.");
  }
  DiagnosticEvent event = diagnostic_event("startup_outcome", "recovery",
                                           {.code = std::string(reason), .duration_ms = elapsed_ms,
                                            .detail = "terminal runtime state: " + std::string(status),
                                            .phase = "frontend_startup"});
  // The outcome is recorded as terminal, so no start-up budget is left to report.
  event.context.remaining_budget_ms = 0;
  append_diagnostic_event(app, event);
  return action_response(true, "Startup outcome recorded locally.");
}

// ---- dispatcher arms ----

namespace {

constexpr std::string_view kStateUnmanaged = "Desktop could not reach its start-up state.";

// One set of defaults, built on first use and alive until the program ends, so the reference stays
// valid for the warmup thread after the call that started it has returned.
const StartupSeams& seams_of(DesktopApp&) {
  static const StartupSeams defaults;
  return defaults;
}

}  // namespace

CommandReply run_get_snapshot_command(DesktopApp& app, const nlohmann::json&) {
  auto cache = app.services.snapshot_cache;
  auto updates = app.services.core_updates;
  auto warmup = app.services.warmup;
  auto reader = app.services.status_reader;
  // All four services are dereferenced below, so one that is absent refuses the command before any
  // work is done.
  if (!cache || !updates || !warmup || !reader) return std::unexpected(std::string(kStateUnmanaged));
  return desktop_get_snapshot(app.handle, *cache, *updates, *warmup, *reader, *seams_of(app).repair.startup);
}

// Missing services give a command error, whereas a repair that ran and failed is an ordinary reply
// that says so.
CommandReply run_repair_command(DesktopApp& app, const nlohmann::json&) {
  auto cache = app.services.snapshot_cache;
  auto updates = app.services.core_updates;
  auto warmup = app.services.warmup;
  if (!cache || !updates || !warmup) return std::unexpected(std::string(kStateUnmanaged));
  return reply_with(desktop_repair_core_runtime(app.handle, *cache, *updates, *warmup, seams_of(app).repair));
}

// The arguments are read in turn and the first bad one is the error returned. Only their types are
// settled here; the permitted words and the time limit are checked by
// desktop_record_startup_outcome.
CommandReply run_record_startup_outcome_command(DesktopApp& app, const nlohmann::json& args) {
  constexpr std::string_view kName = "desktop_record_startup_outcome";
  auto reason = text_argument(kName, args, "reason");
  if (!reason) return std::unexpected(reason.error());
  auto elapsed = unsigned_argument(kName, args, "elapsedMs");
  if (!elapsed) return std::unexpected(elapsed.error());
  auto status = text_argument(kName, args, "status");
  if (!status) return std::unexpected(status.error());
  return reply_with(desktop_record_startup_outcome(app.handle, *reason, *elapsed, *status));
}

CommandReply run_reveal_diagnostic_log_command(DesktopApp& app, const nlohmann::json&) {
  return reply_with(desktop_reveal_diagnostic_log(app.handle, seams_of(app).reveal));
}

void start_core_warmup(DesktopApp& app) {
  auto warmup = app.services.warmup;
  // Without a warmup service no thread is started. The updater, by contrast, may be absent and is
  // passed as a null pointer.
  if (!warmup) return;
  // The thread belongs to the application's thread group, joined before the services go.
  start_core_warmup(app.handle, *warmup, app.services.core_updates.get(),
                    *seams_of(app).repair.startup, &app.threads);
}

}  // namespace tavik
