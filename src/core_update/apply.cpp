/*
 * Carries one Core update from discovery to a final status or error, on a route chosen by where
 * the Core in use came from. The managed route takes a release staged ahead of time, or stages one
 * itself, and stops if that release is known not to be newer. The switch then changes hooks,
 * daemon, pointer and selected Core in a fixed order, so each failure branch knows how much it has
 * to undo. The steps share current.json, the backup of the previous record, the warmup and the
 * controller's list of deferred hooks. Once the warmup is reset, every return from the switch
 * publishes a new result first.
 */
#include "core_update/apply.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "core/version.h"
#include "records/diagnostics.h"
#include "startup/warmup.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/secret.h"
#include "support/utf8.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

std::string now_text(const CoreUpdateServices& services) { return format_rfc3339_offset(services.wall_clock->now()); }

void report(const CoreUpdateServices& services, std::uint8_t percent, const char* title, const char* detail) {
  report_core_update_progress(services.sessions, percent, title, detail);
}

// `updated_at` is passed by the "updated" results alone; a "current" or "managed_externally"
// status leaves it empty, so it does not claim that an update took place.
CoreUpdateStatus make_status(std::string status, std::string message, std::optional<std::string> current,
                             std::optional<std::string> latest, std::optional<std::string> updated_at = std::nullopt) {
  CoreUpdateStatus s;
  s.status = std::move(status);
  s.message = std::move(message);
  s.current_version = std::move(current);
  s.latest_version = std::move(latest);
  s.last_updated_at = std::move(updated_at);
  return s;
}

// Runs the Core with the proof's variables; our copy of them is wiped afterwards.
std::expected<CoreCommandOutput, CoreError> run_with_proof(const fs::path& core, const std::vector<std::string>& args,
                                                           std::chrono::milliseconds timeout,
                                                           const std::optional<ApprovalProof>& proof,
                                                           const CoreRunSettings& run, const MonotonicNow& now) {
  // The proof becomes environment variables right before the launch, against the monotonic time of
  // that moment. The wipe comes before the return, so it covers a failed run as well as a good
  // one.
  EnvPairs env = approval_proof_env(proof, now());
  auto out = run_core_command(core, args, timeout, env, run);
  wipe_secrets(env);
  return out;
}

// Accepts a null node, so a lookup can be chained on an object that may be absent, as
// external_update does with "version_check". A missing member and one that is not a string both
// give nothing.
std::optional<std::string> text_member(const JsonNode* node, std::string_view key) {
  const JsonNode* m = node ? json_member(*node, key) : nullptr;
  if (m && m->kind == JsonNode::Kind::String) return m->text;
  return std::nullopt;
}

// Lets the Core on the search path update itself and turns its JSON answer into a status. No
// pointer, hook or daemon is touched here; on a reported change this side refreshes the warmup.
std::expected<CoreUpdateStatus, CoreUpdateError> external_update(const AppHandle& app, const CoreDiscovery& core,
                                                                  const std::optional<std::string>& current_version,
                                                                  bool stable, const std::optional<ApprovalProof>& proof,
                                                                  const CoreUpdateServices& services) {
  report(services, 46, "Asking QEN Tavik to apply the update",
         "The update is checked and only starts after the new version runs cleanly.");
  std::vector<std::string> args = stable ? std::vector<std::string>{"update", "--json"}
                                         : std::vector<std::string>{"update", "--alpha", "--json"};
  report(services, 58, "Checking the update",
         "This window stays open until the update finishes or QEN Tavik reports it is already up to date.");
  auto out = run_with_proof(core.path, args, services.timing.long_command, proof, update_run_settings(app, services),
                            services.monotonic_now);
  // Three failures end as update_failed, each with its own text: the command gave no output to
  // judge, it exited with a nonzero status (stderr is summarized), or its stdout is not readable
  // JSON.
  if (!out) return std::unexpected(CoreUpdateError::update_failed(describe_core_error(out.error())));
  if (out->status != 0) return std::unexpected(CoreUpdateError::update_failed(summarize_command_output(out->stderr_bytes)));
  auto doc = read_json_document(out->stdout_bytes);
  if (!doc) return std::unexpected(CoreUpdateError::update_failed(doc.error().description));

  const JsonNode* check = json_member(*doc, "version_check");
  // The current version comes from the most direct source that has it: the version after the
  // command, then the one its check saw, then the one the caller passed in. With no
  // "resulting_version" and a check that says "3.1.0", the status shows 3.1.0.
  std::optional<std::string> current = text_member(&*doc, "resulting_version");
  if (!current) current = text_member(check, "current_version");
  if (!current) current = current_version;
  std::optional<std::string> latest = text_member(check, "latest_version");
  std::string message = text_member(&*doc, "message").value_or(kExternalUpToDate);
  const JsonNode* changed = json_member(*doc, "changed");
  // Only a JSON true counts as a change. A missing member, a number or the text "true" is reported
  // as "current", and the warmup stays as it is.
  if (changed && changed->kind == JsonNode::Kind::Bool && changed->boolean) {
    refresh_warmup_after_update(app, services);
    return make_status("updated", std::move(message), std::move(current), std::move(latest), now_text(services));
  }
  return make_status("current", std::move(message), std::move(current), std::move(latest));
}

// Runs "daemon ensure" with `core` and ignores the outcome.
void ensure_daemon(const AppHandle& app, const fs::path& core, const CoreUpdateServices& services) {
  (void)run_core_command(core, {"daemon", "ensure"}, services.timing.long_command, {}, update_run_settings(app, services));
}

// Points the agents' hooks back at `core` once the switch did not go through (they were
// re-pointed at the staged Core before the daemon stopped). Only when this fails is the rebind
// left to the next launch or update: the list is kept in the controller, and the run keeps it in
// update-state.json.
void rebind_hooks_back(const AppHandle& app, CoreUpdateController& controller, const fs::path& core,
                       const std::vector<std::string>& harnesses, const std::optional<std::string>& version,
                       const std::optional<ApprovalProof>& proof, const CoreUpdateServices& services) {
  // The outcome decides the controller's list: success empties it, failure stores the full set of
  // names, and the next switch adds those to its own.
  auto rebound =
      rebind_core_hooks(core, harnesses, proof, version, update_run_settings(app, services), services.monotonic_now);
  if (rebound) {
    controller.set_deferred_rebind_harnesses({});
    return;
  }
  controller.set_deferred_rebind_harnesses(harnesses);
  controller.request_hook_rebind();
  append_diagnostic_event(
      app, diagnostic_event("core_update", "failed",
                            {.code = "hook_rebind_after_rollback_failed",
                             .core_version = version,
                             .detail = "The protected apps could not be pointed back at the restored Core; the next "
                                       "launch tries again: " +
                                       describe_core_update_error(rebound.error())}));
}

// Writes the previous record back, trying again after a pause; the number of tries it took.
std::pair<std::expected<void, CoreUpdateError>, int> write_back_pointer(const ManagedRuntimeLayout& layout,
                                                                        const ManagedCorePointer& pointer,
                                                                        const CoreUpdateServices& services) {
  // The first write counts as try 1, and the loop adds at most two more with a pause before each.
  // If two writes fail and the third succeeds, the count returned is 3; three failures also return
  // 3, so the caller has to look at the result and not at the count. With the default pause this
  // blocks for up to 500 ms on top of the writes.
  std::expected<void, CoreUpdateError> written = services.write_pointer(layout, pointer);
  int tries = 1;
  for (; !written && tries < kPointerRestoreAttempts; ++tries) {
    std::this_thread::sleep_for(services.timing.pointer_retry);
    written = services.write_pointer(layout, pointer);
  }
  return {std::move(written), tries};
}

// With current.json still naming the version that did not start, that version's folder is moved
// aside: the pointer then names no file, so neither a reconcile nor the next launch selects it
// (the launch sets such a record aside and falls back to the bundled Core). A later clean switch
// prunes the folder.
void set_aside_failed_version(const AppHandle& app, const ManagedRuntimeLayout& layout, const std::string& version,
                              const CoreUpdateError& restore_error) {
  const fs::path folder = layout.versions_dir / version;
  const fs::path aside = layout.versions_dir / (version + ".did-not-start");
  std::error_code ec;
  // A folder left from an earlier failure of the same version is cleared first, because a
  // directory cannot be renamed onto one that has contents. The rename then overwrites `ec`, so
  // the event below reports the rename alone.
  fs::remove_all(aside, ec);
  fs::rename(folder, aside, ec);
  std::string detail = "The previous Core pointer could not be put back (" + describe_core_update_error(restore_error) +
                       "); ";
  detail += ec ? "setting aside the version that did not start failed too: " + ec.message()
               : std::string("the version that did not start was set aside so that it is never selected.");
  append_diagnostic_event(app, diagnostic_event("core_update", "failed",
                                                {.code = "rollback_pointer_failed", .core_version = version,
                                                 .detail = std::move(detail)}));
}

// What a rollback goes back to: the record and Core in use before the switch.
struct RollbackTarget {
  // The reference members point at locals and parameters of switch_to_staged, so a target must not
  // outlive that call. `previous_core` is set only when `previous_pointer` is, and roll_back
  // relies on this when it reads the pointer's version.
  const fs::path& old_core;
  const std::optional<std::string>& old_version;  // the version the run probed
  const std::optional<ManagedCorePointer>& previous_pointer;
  const std::optional<fs::path>& previous_core;
  bool wrote_backup = false;  // this switch wrote the copy of the previous record
};

// Puts the record in force before the switch back into current.json, or removes current.json after
// a first install. A write whose record is in place and only whose launcher shim failed counts as
// restored: the shim names no version, and the one already there stays. When the restore fails the
// version that did not start is set aside, and the error is returned.
std::optional<CoreUpdateError> restore_previous_pointer(const AppHandle& app, const ManagedRuntimeLayout& layout,
                                                        const std::string& failed_version,
                                                        const std::optional<ManagedCorePointer>& previous_pointer,
                                                        const CoreUpdateServices& services) {
  // Stays empty for as long as current.json is considered restored; both branches below set it on
  // failure, and it decides whether the failed version is set aside.
  std::optional<CoreUpdateError> restore_error;
  if (previous_pointer) {
    auto [written, tries] = write_back_pointer(layout, *previous_pointer, services);
    // A failed write is judged by reading the file back: if current.json already holds the
    // previous record, the restore counts as done.
    if (!written && read_managed_pointer_file(layout.pointer_path) != previous_pointer) {
      restore_error = written.error();
    } else if (tries > 1) {
      append_diagnostic_event(
          app, diagnostic_event("core_update", "recovered",
                                {.code = "rollback_pointer_retried", .core_version = previous_pointer->version,
                                 .detail = "The previous Core pointer was put back on try " + std::to_string(tries) +
                                           "."}));
    }
  } else {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone is still found and
    // removed. If there is no entry at all, there is nothing to undo and no error.
    if (fs::exists(fs::symlink_status(layout.pointer_path, ec))) {
      fs::remove(layout.pointer_path, ec);
      if (ec) restore_error = CoreUpdateError::stage_failed(ec);
    }
  }
  if (restore_error) set_aside_failed_version(app, layout, failed_version, *restore_error);
  return restore_error;
}

// Restores the previous runtime after the new Core did not start. A pointer that cannot be put
// back does not stop the rest: the failed version is set aside, and the slot, the daemon, the
// warmup and the hooks still follow the previous Core, so nothing stays on a Core that failed;
// the write error is returned at the end.
CoreUpdateError roll_back(const AppHandle& app, CoreUpdateController& controller, const ManagedRuntimeLayout& layout,
                          const std::string& failed_version, const RollbackTarget& target,
                          const std::vector<std::string>& harnesses, const std::optional<ApprovalProof>& proof,
                          const CoreError& start_error, const CoreUpdateServices& services) {
  // The pointer is dealt with before everything else, and its error is held back until the end, so
  // that the daemon, warmup and hooks are brought back even when current.json could not be.
  const std::optional<CoreUpdateError> restore_error =
      restore_previous_pointer(app, layout, failed_version, target.previous_pointer, services);
  // Kept after a failed restore: the next launch goes back to the Core that ran from it.
  if (!restore_error && target.wrote_backup) remove_switch_backup(layout);
  // An empty `previous_core` is passed on as it is, which takes the path of the failed Core out of
  // the selection after a first install or when the old record no longer resolves.
  set_selected_core_path(target.previous_core);
  // The Core to run is the one named by the previous record if its path resolved, otherwise the
  // one the update started from. Path and version are chosen by the same test, so the hooks are
  // not given one Core's path with the other's version.
  const fs::path& runs = target.previous_core ? *target.previous_core : target.old_core;
  const std::optional<std::string> runs_version =
      target.previous_core ? std::optional(target.previous_pointer->version) : target.old_version;
  ensure_daemon(app, runs, services);
  (void)read_core_bootstrap(runs, services.timing.probe, update_read_settings(app, services));
  refresh_warmup_after_update(app, services);
  rebind_hooks_back(app, controller, runs, harnesses, runs_version, proof, services);
  // The restore error outranks the start error: rolled_back is returned only when the earlier
  // record is back in force or, after a first install, current.json is gone.
  if (restore_error) return *restore_error;
  return CoreUpdateError::rolled_back(describe_core_error(start_error));
}

// These two kinds let the switch go on with hooks still to be reconnected. Any other rebind error
// ends the update before the daemon or the pointer has been touched.
bool deferrable(const CoreUpdateError& error) {
  return error.kind() == CoreUpdateError::Kind::ProtectedAppNeedsApproval ||
         error.kind() == CoreUpdateError::Kind::ProtectedAppReconnectFailed;
}

// Makes the staged release the Core in use. Up to the daemon stop the old Core is still running;
// after it, a failure has to bring the old daemon back, and after the pointer write also the old
// record. A step that is added or moved needs its undo in every failure branch that follows it.
std::expected<CoreUpdateStatus, CoreUpdateError> switch_to_staged(const AppHandle& app,
                                                                   CoreUpdateController& controller,
                                                                   const ManagedRuntimeLayout& layout,
                                                                   const CoreDiscovery& old_core,
                                                                   const std::optional<std::string>& old_version,
                                                                   const StagedCoreRelease& staged,
                                                                   const std::optional<ApprovalProof>& proof,
                                                                   const CoreUpdateServices& services) {
  const std::string& version = staged.manifest.version;
  // Hooks an earlier rollback could not point back follow the switch as well.
  std::vector<std::string> names = staged.harnesses;
  for (auto& left : controller.deferred_rebind_harnesses()) names.push_back(std::move(left));
  const auto harnesses = hook_rebind_harnesses(std::move(names));
  report(services, 70, "Reconnecting your apps",
         "Pointing every protected app at the new version while your approval is still valid.");
  bool deferred = false;
  // Runs ahead of the daemon stop, while the approval can still be used, and already names the
  // staged executable. That is why the later failure branches point the hooks back at the old
  // Core.
  if (auto rebound = rebind_core_hooks(staged.executable, harnesses, proof, version, update_run_settings(app, services),
                                          services.monotonic_now);
      !rebound) {
    if (!deferrable(rebound.error())) return std::unexpected(rebound.error());
    deferred = true;
    append_diagnostic_event(
        app, diagnostic_event("core_update", "staged",
                              {.code = "harness_rebind_deferred",
                               .core_version = version,
                               .detail = "Hook rewrite used the approval once and will not ask again; Repair "
                                         "Protection can finish connecting apps: " +
                                         describe_core_update_error(rebound.error())}));
  }

  report(services, 75, "Switching to the new version", "Stopping the current Tavik CLI so the new version can start.");
  // From here on readers have no warmup result, so each return below must first publish one,
  // either through refresh_warmup_after_update or with the new bootstrap at the end.
  if (services.warmup) reset_warmup_result(*services.warmup);
  EnvPairs stop_env = approval_proof_env(proof, services.monotonic_now());
  auto stopped = stop_core_daemon(old_core.path, stop_env, tavik_home_dir(app.environment()),
                                  update_daemon_control(app, services));
  // The variables are wiped before the outcome is looked at, so the failure branch below does not
  // leave a copy of the proof behind.
  wipe_secrets(stop_env);
  // The pointer has not been written yet, so current.json still names the old version, and only
  // the warmup and the hooks need to be put back.
  if (!stopped) {
    refresh_warmup_after_update(app, services);
    rebind_hooks_back(app, controller, old_core.path, harnesses, old_version, proof, services);
    return std::unexpected(CoreUpdateError::daemon_stop_failed());
  }

  report(services, 82, "Starting Tavik CLI", kStartingDetail);
  ManagedCorePointer pointer;
  pointer.schema = "qen-tavik-core-install.v1";
  pointer.version = version;
  pointer.source_commit = staged.manifest.source_commit;
  pointer.target = staged.manifest.target;
  // The path is relative to the layout's root, the same base that resolve_installed_core_path is
  // given when a previous record is turned back into a file.
  pointer.relative_path = managed_core_relative_path(version);
  pointer.sha256 = staged.manifest.sha256;
  pointer.installed_at = now_text(services);
  // A copy of the record in force, for the next launch should neither the switch nor its rollback
  // finish; without it the launch could only fall back to the bundled Core, which may be older.
  // The switch goes on without it.
  const bool wrote_backup = staged.previous_pointer && write_switch_backup(layout, *staged.previous_pointer);
  if (auto written = services.write_pointer(layout, pointer); !written) {
    // The record may be in place with only the launcher shim missing: current.json must not go on
    // naming a version that never passed its start check.
    std::optional<CoreUpdateError> undo_error;
    // Reading the file back tells the two failures apart. If it holds the new record, the write
    // got through and must be undone; if not, there is no new record to take back.
    if (read_managed_pointer_file(layout.pointer_path) == pointer) {
      undo_error = restore_previous_pointer(app, layout, version, staged.previous_pointer, services);
    }
    // The backup goes only when no undo was needed or the undo worked. After a failed undo it
    // stays for the next launch.
    if (!undo_error && wrote_backup) remove_switch_backup(layout);
    // The old daemon was stopped above, so it is started again before the warmup is read and the
    // hooks are pointed back.
    ensure_daemon(app, old_core.path, services);
    refresh_warmup_after_update(app, services);
    rebind_hooks_back(app, controller, old_core.path, harnesses, old_version, proof, services);
    return std::unexpected(written.error());
  }
  // The selection moves only after the pointer write succeeded, so the failure branch above has no
  // selected path to restore.
  set_selected_core_path(staged.executable);
  if (services.after_pointer_switch) services.after_pointer_switch();

  // Stays empty when there was no previous record or its path no longer resolves; a rollback then
  // runs the Core that was in use when the update began.
  std::optional<fs::path> previous_core;
  if (staged.previous_pointer) {
    if (auto resolved = resolve_installed_core_path(layout.root, staged.previous_pointer->relative_path)) {
      previous_core = *resolved;
    }
  }

  // The timeout is a placeholder, since the variable needs a value before the inner block; the
  // start check overwrites it.
  std::expected<CoreBootstrap, CoreError> started = std::unexpected(CoreError::timeout());
  {
    // Declared in a block of its own because leaving the block requests a stop and joins the
    // thread. The thread uses `services` by reference and must not report "Starting" after the
    // outcome is known.
    std::jthread reporter;
    try {
      reporter = std::jthread([&services](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "tavik-core-start");
        report_core_start_progress(services.sessions, services.timing.reporter_period, services.monotonic_now, stop);
      });
    } catch (...) {
      // Without the reporter only the periodic start reports are missing.
    }
    started = read_core_bootstrap(staged.executable, services.timing.start_check, update_read_settings(app, services));
  }  // the reporter is stopped and joined here

  if (!started) {
    const RollbackTarget target{old_core.path, old_version, staged.previous_pointer, previous_core, wrote_backup};
    return std::unexpected(
        roll_back(app, controller, layout, version, target, harnesses, proof, started.error(), services));
  }
  // Done whether or not this switch wrote a backup, so a copy from an earlier run cannot outlive a
  // Core that has passed its start check.
  remove_switch_backup(layout);
  // After a deferred rebind both steps are skipped: some hooks may still point into an older
  // version's folder, and the names kept in the controller are still needed.
  if (!deferred) {
    controller.set_deferred_rebind_harnesses({});  // every hook follows the Core now in use
    prune_core_versions(layout.versions_dir, version,
                        staged.previous_pointer ? std::optional(staged.previous_pointer->version) : std::nullopt);
  }
  // `started` is moved from here and must not be read afterwards. The source is given as
  // SelectedRuntime because the Core now comes from the pointer, even if the update began from the
  // bundled one.
  publish_bootstrap_to_warmup(services.warmup.get(), std::move(*started), CoreSource::SelectedRuntime);
  return make_status("updated", deferred ? kUpdatedRebindDeferred : kUpdatedMessage, version, version, now_text(services));
}

// Obtains a release and decides whether it is worth a switch. Neither the hooks nor the daemon are
// touched until switch_to_staged is called at the end.
std::expected<CoreUpdateStatus, CoreUpdateError> managed_update(const AppHandle& app, CoreUpdateController& controller,
                                                                 const ManagedRuntimeLayout& layout,
                                                                 const CoreDiscovery& core,
                                                                 const std::optional<std::string>& current_version,
                                                                 bool stable, const std::optional<ApprovalProof>& proof,
                                                                 std::optional<StagedReleaseHandle> staged,
                                                                 const CoreUpdateServices& services) {
  // When the variable is set, the answer is "current" with the caller's version as the latest,
  // before any staging is joined or started.
  if (app.environment().get(kE2eUpdateStatusVariable)) {
    return make_status("current", kAlreadyUpToDate, current_version, current_version);
  }
  std::optional<StageOutcome> outcome;
  // A release staged ahead is used only if it was made for the same channel and the same Core;
  // otherwise its thread is left to finish and a new staging runs here.
  if (staged && staged->has_thread() && staged->stable() == stable && same_core_path(staged->core(), core.path)) {
    auto joined = staged->join(app.stop);
    if (joined) {
      // An error from the staging thread is final and is not retried. Only a join that gives
      // nothing, because of a stop or a thread that ended without a result, leads to a new
      // staging.
      if (!*joined) return std::unexpected(joined->error());
      outcome = std::move(**joined);
    }
  }
  staged.reset();
  if (!outcome) {
    auto fresh = stage_core_release(layout, core.path, current_version, stable,
                                    update_stage_services(app, services, &controller));
    if (!fresh) return std::unexpected(fresh.error());
    outcome = std::move(*fresh);
  }
  if (auto* up_to_date = std::get_if<StageUpToDate>(&*outcome)) {
    return make_status("current", kAlreadyUpToDate, current_version, up_to_date->version);
  }
  const auto& release = std::get<StagedCoreRelease>(*outcome);
  if (current_version) {
    auto given = parse_core_version(*current_version);
    auto offered = parse_core_version(release.manifest.version);
    // An equal or lower version ends the update: with 3.1.0.post1 in use, an offered 3.1.0 ranks
    // lower and is not installed. If the current version is unknown or either text cannot be read,
    // no order can be shown and the switch goes ahead.
    if (given && offered && !(*offered > *given)) {
      return make_status("current", kAlreadyUpToDate, current_version, release.manifest.version);
    }
  }
  return switch_to_staged(app, controller, layout, core, current_version, release, proof, services);
}

// Path components without repeated or trailing separators and ".".
std::vector<std::string> components(const fs::path& path) {
  // Works on the text of the path alone: "/opt//tavik/./bin/" gives "/", "opt", "tavik", "bin". A
  // ".." is kept and links are not followed.
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Each call builds new settings that carry the app's stop token, so the commands run for an update
// share one stop signal.
CoreRunSettings update_run_settings(const AppHandle& app, const CoreUpdateServices& services) {
  CoreRunSettings run;
  run.env = app.env;
  run.timing = services.run_timing;
  run.stop = app.stop;
  return run;
}

CoreReadSettings update_read_settings(const AppHandle& app, const CoreUpdateServices& services) {
  CoreReadSettings read;
  read.run = update_run_settings(app, services);
  read.clock = services.wall_clock;
  return read;
}

DaemonControl update_daemon_control(const AppHandle& app, const CoreUpdateServices& services) {
  DaemonControl control;
  control.env = app.env;
  control.table = services.process_table;
  control.timing = services.daemon_timing;
  control.run = update_run_settings(app, services);
  return control;
}

StageServices update_stage_services(const AppHandle& app, const CoreUpdateServices& services,
                                    CoreUpdateController* updates) {
  StageServices s;
  s.app_version = app.version;
  s.sessions = services.sessions;
  s.updates = updates;
  // The lambda holds its own shared pointer, so the warmup stays alive for as long as a staging
  // thread may ask for it. `updates` is a plain pointer and has to outlive that thread.
  if (auto warmup = services.warmup) {
    s.warmup_bootstrap = [warmup] { return peek_warmup_result(*warmup); };
  }
  s.lookup = services.lookup;
  s.checks.verifier = services.verifier;
  s.checks.read = update_read_settings(app, services);
  s.clock = services.wall_clock;
  return s;
}

StagedReleaseHandle StagedReleaseHandle::start(const AppHandle& app, const CoreUpdateServices& services,
                                               CoreUpdateController* updates, ManagedRuntimeLayout layout,
                                               fs::path core, std::optional<std::string> version, bool stable) {
  auto state = std::make_shared<State>();
  // Core and channel are stored before any thread exists, so the accessors work on a handle
  // without one. `core` is copied here because the body below moves it.
  state->core = core;
  state->stable = stable;
  if (!services.start_thread) return StagedReleaseHandle(state);
  StageServices stage = update_stage_services(app, services, updates);
  // The body owns its inputs and a share of the state and refers to neither `app` nor `services`,
  // so it can finish after the caller has returned and every handle is gone.
  auto body = [state, layout = std::move(layout), core = std::move(core), version = std::move(version), stable,
               stage = std::move(stage)] {
    std::optional<std::expected<StageOutcome, CoreUpdateError>> result;
    try {
      result = stage_core_release(layout, core, version, stable, stage);
    } catch (...) {
      // Ended without a result: the update stages by itself.
    }
    // `done` is set even when staging threw, with an empty result; otherwise a join would wait
    // until its stop token fired. Both fields change under the mutex that join holds while it
    // checks them.
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->done_changed.notify_all();
  };
  // Written before the handle is returned and not touched by the body, so it needs no lock. If the
  // thread is refused it stays false and join returns at once.
  state->has_thread = services.start_thread({"tavik-core-stage", 0}, std::move(body));
  return StagedReleaseHandle(state);
}

const fs::path& StagedReleaseHandle::core() const { return state_->core; }
bool StagedReleaseHandle::stable() const { return state_->stable; }
bool StagedReleaseHandle::has_thread() const { return state_->has_thread; }

std::optional<std::expected<StageOutcome, CoreUpdateError>> StagedReleaseHandle::join(std::stop_token stop) const {
  // Without a thread nothing would ever set `done`, and the wait below would last until a stop.
  if (!state_->has_thread) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The wait returns the state of `done`, so a result that is already there is handed out even if
  // a stop was requested.
  if (!state_->done_changed.wait(lock, stop, [this] { return state_->done; })) return std::nullopt;
  // The result is moved out of the state that all copies share, so one join is meant to consume
  // it.
  return std::move(state_->result);
}

bool same_core_path(const fs::path& a, const fs::path& b) {
  // Identical text is the quick case; otherwise "/a//b/" and "/a/b" match by their components. Two
  // different links to one file do not match, since the disk is not consulted.
  return a.native() == b.native() || components(a) == components(b);
}

std::expected<CoreUpdateStatus, CoreUpdateError> apply_core_update(
    const AppHandle& app, CoreUpdateController& controller, const ManagedRuntimeLayout& layout,
    const std::optional<std::string>& current_version, bool stable, const std::optional<ApprovalProof>& proof,
    std::optional<StagedReleaseHandle> staged, const CoreUpdateServices& services) {
  // The route follows the Core found now, not the one a staging was started for; managed_update
  // compares the two. On the other routes the staged handle is simply dropped.
  auto core = discover_core(app);
  if (!core) return std::unexpected(CoreUpdateError::candidate_preflight(describe_core_error(core.error())));
  switch (core->source) {
    case CoreSource::Override:
      return make_status("managed_externally", kManagedExternally, current_version, std::nullopt);
    case CoreSource::SearchPath:
      return external_update(app, *core, current_version, stable, proof, services);
    case CoreSource::SelectedRuntime:
    case CoreSource::Bundled:
      break;
  }
  return managed_update(app, controller, layout, *core, current_version, stable, proof, std::move(staged), services);
}

void refresh_warmup_after_update(const AppHandle& app, const CoreUpdateServices& services) {
  if (!services.warmup) return;
  auto core = discover_core(app);
  // Holds the discovery error when no Core was found. The timeout used otherwise is a placeholder
  // that the read on the next line replaces.
  std::expected<CoreBootstrap, CoreError> read = std::unexpected(core ? CoreError::timeout() : core.error());
  if (core) read = read_core_bootstrap(core->path, services.timing.probe, update_read_settings(app, services));
  if (read) {
    publish_bootstrap_to_warmup(services.warmup.get(), std::move(*read), core->source);
    return;
  }
  // A failure the snapshot command answers by bootstrapping the Core itself.
  WarmupFailed failed;
  failed.message = describe_core_error(read.error());
  // The code is that of a failed command whatever went wrong, because the snapshot command reacts
  // to that kind of failure; the real cause is kept in the message.
  failed.code = std::string(core_error_code(CoreError::command_failed("")));
  if (core) failed.runtime_kind = core->source;
  set_warmup_result(*services.warmup, std::move(failed));
}

std::string core_start_progress_detail(std::uint64_t elapsed_seconds) {
  // At 7 seconds the plain text is still shown, at 8 it becomes "Still starting (8s)". With the
  // default period of two seconds, that is about the fourth report.
  if (elapsed_seconds < 8) return kStartingDetail;
  return "Still starting (" + std::to_string(elapsed_seconds) +
         "s). You can open QEN Tavik \u2014 it waits until the new version is ready.";
}

// The first report comes one full period after the start, since switch_to_staged has already shown
// the same step at 82 percent before starting this thread.
void report_core_start_progress(const UpdateSessionSink& sessions, std::chrono::milliseconds period,
                                const std::function<std::chrono::steady_clock::time_point()>& monotonic_now,
                                std::stop_token stop) {
  const auto start = monotonic_now();
  std::mutex mutex;
  std::condition_variable_any never;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      // Serves as a sleep that a stop can interrupt: the predicate is constant false and nothing
      // notifies, so the wait ends by the period or by the stop token. The check after it keeps a
      // stopped reporter from sending one more report.
      never.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    const auto now = monotonic_now();
    // A clock that has not moved forward counts as 0; a negative difference would turn into a huge
    // number in the unsigned cast below. Fractions are cut, so 7.9 seconds counts as 7.
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::seconds>(now - start).count() : 0;
    report_core_update_progress(sessions, 82, "Starting Tavik CLI",
                                core_start_progress_detail(static_cast<std::uint64_t>(elapsed)));
  }
}

void prune_core_versions(const fs::path& versions_dir, const std::string& keep,
                         const std::optional<std::string>& previous) {
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  // If the folder cannot be opened, nothing is removed.
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    const std::string name = decode_utf8_lossy(entry.path().filename().string());
    // Every other entry goes, including folders set aside by a rollback: with `keep` 3.2.0 and
    // `previous` 3.1.0, both "3.0.0" and "3.3.0.did-not-start" are removed.
    if (name == keep || (previous && name == *previous)) continue;
    doomed.push_back(entry.path());
  }
  // Removal waits until the listing is complete, because it is unspecified whether a directory
  // iterator notices entries deleted while it is running.
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // a symbolic link goes itself; its target stays
  }
}

}  // namespace tavik
