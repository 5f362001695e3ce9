/*
 * Runs one Core update from admission to the recorded result. The coordinator and the update lock
 * are passed first, then the status is reconciled and the state file loaded, and an automatic run
 * may end there if the last check is recent. Otherwise the Core in use is probed, hooks left over
 * from before are rebound, and apply_core_update does the work under a "checking" status. Its
 * outcome goes both to the state file, for the next start, and to the controller, for readers in
 * this process.
 */
#include "core_update/update_run.h"

#include "core/discovery.h"
#include "core/process.h"
#include "core_update/managed.h"
#include "core_update/state_file.h"
#include "support/rfc3339.h"

namespace tavik {

namespace {

std::string now_text(const WallClock& clock) { return format_rfc3339_offset(clock.now()); }

// Early refusals change only the shared status; the state file keeps its last check time, so they
// do not throttle the next automatic run.
CoreUpdateStatus store_failed(CoreUpdateController& controller, const char* message, const WallClock& clock) {
  CoreUpdateStatus failed = failed_core_update_status(controller, message, clock);
  set_core_update_status(controller, failed);
  return failed;
}

// Whether an automatic run checked less than the throttle ago (a time in the future never counts).
bool checked_recently(const PersistentUpdateState& state, const WallClock& clock, std::chrono::seconds throttle) {
  // With no readable time the check goes ahead. With a throttle of 3600 s, a check 3599 s ago
  // counts as recent and one 3600 s ago does not.
  if (!state.last_checked_at) return false;
  auto at = parse_rfc3339(*state.last_checked_at);
  if (!at) return false;
  const auto now = clock.now();
  if (*at > now) return false;
  return now - *at < throttle;
}

struct ProbedCore {
  std::optional<std::string> version;
  // Stays true when no Core is found, so such a run follows the stable side.
  bool stable = true;
};

ProbedCore probe_running_core(const AppHandle& app, const CoreUpdateServices& services) {
  auto core = discover_core(app);
  if (!core) return {};
  ProbedCore probed;
  if (auto version = probe_core_version(core->path, update_read_settings(app, services))) probed.version = *version;
  // A selected or bundled Core counts as stable whatever its version says; only a Core from
  // another source is judged by its version.
  const bool managed = core->source == CoreSource::SelectedRuntime || core->source == CoreSource::Bundled;
  probed.stable = managed || is_stable_core_version(probed.version);
  return probed;
}

// Points the hooks that an earlier rollback left on a Core no longer in use at the Core in use,
// with this run's proof (a fresh authenticator code can pass a gate the rollback's could not).
// What still fails stays for the next launch or update.
void rebind_left_over_hooks(const AppHandle& app, CoreUpdateController& controller,
                            const std::optional<ApprovalProof>& proof, const std::optional<std::string>& version,
                            const CoreUpdateServices& services) {
  const auto left = controller.deferred_rebind_harnesses();
  if (left.empty()) return;
  auto core = discover_core(app);
  if (!core || core->source == CoreSource::Override) return;
  // hook_rebind_harnesses adds "cursor" and "omp", so these are rebound too. The list is cleared
  // only when the whole rebind succeeds; after a partial one, every name is tried again.
  auto rebound = rebind_core_hooks(core->path, hook_rebind_harnesses(left), proof, version,
                                   update_run_settings(app, services), services.monotonic_now);
  if (rebound) controller.set_deferred_rebind_harnesses({});
}

}  // namespace

CoreUpdateStatus failed_core_update_status(const CoreUpdateController& controller, std::string message,
                                           const WallClock& clock) {
  // Starts from the current status, so the known versions survive a failure. Nothing is stored
  // here; that is left to the caller.
  CoreUpdateStatus status = core_update_status(controller);
  status.status = "failed";
  status.message = std::move(message);
  status.last_checked_at = now_text(clock);
  return status;
}

CoreUpdateStatus run_core_update(const AppHandle& app, CoreUpdateController& controller, CoreUpdateRunMode mode,
                                 const std::optional<ApprovalProof>& proof, std::optional<StagedReleaseHandle> staged,
                                 const CoreUpdateServices& services) {
  const WallClock& clock = *services.wall_clock;
  const std::optional<ApprovalProof> trimmed = trimmed_approval_proof(proof);

  // Declared before the update lock, so on return the lock is released first and the slot
  // destroyed after it.
  CoreUpdateCoordinatorSlot slot;
  if (services.coordinator) {
    switch (services.coordinator->begin_core_update(mode)) {
      case CoreUpdateAdmission::Skipped: return core_update_status(controller);
      case CoreUpdateAdmission::RefusedInstall: return store_failed(controller, kDesktopInstallBlocksCoreUpdate, clock);
      case CoreUpdateAdmission::Admitted: slot = CoreUpdateCoordinatorSlot(services.coordinator); break;
    }
  }

  // A second run does not wait for the first; it reports that the lock is busy.
  auto lock = controller.try_lock_update();
  if (!lock.owns_lock()) return store_failed(controller, kCoreUpdateLockBusy, clock);

  auto layout = managed_runtime_layout(app);
  if (!layout) return store_failed(controller, kUpdateDirectoryUnavailable, clock);
  if (!ensure_managed_runtime_dirs(*layout)) return store_failed(controller, kUpdateDirectoryUnprepared, clock);

  // Must come before the load: reconciling can write a new last version to the same file, and a
  // record loaded earlier would overwrite it at the final save.
  reconcile_core_update_status(app, controller);
  PersistentUpdateState state = load_core_update_state_or_empty(layout->update_state_path);
  // The saved list only fills an empty one; names already held in this process win.
  if (controller.deferred_rebind_harnesses().empty() && !state.pending_hook_rebind.empty()) {
    controller.set_deferred_rebind_harnesses(state.pending_hook_rebind);
  }
  if (mode == CoreUpdateRunMode::Automatic && checked_recently(state, clock, services.timing.throttle)) {
    return core_update_status(controller);
  }

  const ProbedCore probed = probe_running_core(app, services);
  rebind_left_over_hooks(app, controller, trimmed, probed.version, services);
  // Kept to put back if the run is cancelled, so it is taken before "checking" is stored.
  const CoreUpdateStatus before = core_update_status(controller);
  CoreUpdateStatus checking = before;
  checking.status = "checking";
  checking.message = "Checking for the latest version of QEN Tavik.";
  checking.current_version = probed.version;
  checking.last_checked_at = state.last_checked_at;
  checking.last_updated_at = state.last_updated_at;
  set_core_update_status(controller, checking);
  report_core_update_progress(services.sessions, 28, "Checking for the latest version",
                              "Comparing it with the version on this computer.");

  // Taken before the work, so the recorded check time is when the run began, however long a
  // download takes.
  const std::string now = now_text(clock);
  auto applied = apply_core_update(app, controller, *layout, probed.version, probed.stable, trimmed, std::move(staged),
                                   services);
  // Only a failed run counts as cancelled; one that succeeded is recorded even if a stop was
  // requested meanwhile.
  if (!applied && app.stop.stop_requested()) {
    // Cancelled by Quit: not a finished check, so neither its time nor a failure is recorded (the
    // next start must not skip its first automatic run); only hooks left behind are kept.
    std::vector<std::string> left = controller.deferred_rebind_harnesses();
    if (left != state.pending_hook_rebind) {
      state.pending_hook_rebind = std::move(left);
      (void)save_core_update_state(layout->update_state_path, state);
    }
    set_core_update_status(controller, before);
    return before;
  }
  CoreUpdateStatus final_status;
  // A Core that the user's own setup chose is left alone: no release was looked up for it, so no
  // check is recorded (the last one's time stays).
  if (!applied || applied->status != "managed_externally") state.last_checked_at = now;
  if (applied) {
    final_status = std::move(*applied);
    final_status.last_checked_at = state.last_checked_at;
    state.last_error.reset();
    if (final_status.status == "updated") state.last_updated_at = final_status.last_updated_at;
    // The order matters: the version is stored for an "updated" result too, and only then does the
    // last test hold back the rebind request. If the file said "3.0.100" and a "current" result
    // says "3.0.101", the Core changed outside this run, so its hooks need a rebind.
    if (final_status.current_version && !final_status.current_version->empty() &&
        replace_text_if_changed(state.last_version, *final_status.current_version) &&
        final_status.status != "updated") {
      controller.request_hook_rebind();
    }
  } else {
    // Read again because the status may have changed since the copy taken before the work.
    const CoreUpdateStatus current = core_update_status(controller);
    final_status.current_version = probed.version ? probed.version : current.current_version;
    final_status.latest_version = current.latest_version;
    final_status.last_checked_at = now;
    final_status.last_updated_at = state.last_updated_at;
    // A release without the needed assets is shown as being up to date, and an earlier error is
    // cleared.
    if (applied.error().kind() == CoreUpdateError::Kind::MissingAssets) {
      final_status.status = "current";
      final_status.message = std::string("Tavik CLI is on the latest ") + (probed.stable ? "stable" : "alpha") + " release.";
      state.last_error.reset();
    } else {
      final_status.status = "failed";
      final_status.message = kCoreUpdateNotApplied + core_update_error_user_text(applied.error());
      // The file keeps the bare error text, without the prefix shown in the message.
      state.last_error = core_update_error_user_text(applied.error());
    }
  }
  // Read after the work, so names added or cleared during this run are what the next start finds.
  state.pending_hook_rebind = controller.deferred_rebind_harnesses();
  (void)save_core_update_state(layout->update_state_path, state);
  set_core_update_status(controller, final_status);
  return final_status;
}

}  // namespace tavik
