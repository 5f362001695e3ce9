/*
 * Decides at startup which Core executable is used and publishes the choice as the selected path,
 * the controller's status, the saved update state and diagnostic events. An override ends the
 * decision at once; otherwise the current record, a record set aside earlier, the backup of an
 * unfinished switch and a fresh copy of the bundled Core are tried in that order. A record must
 * pass version, path and digest checks before its executable is selected. Changes to the records
 * run at once or are collected in order, and apply_held_runtime_records carries out the collected
 * ones later under the update lock.
 */
#include "startup/runtime_selection.h"

#include <system_error>

#include "core/discovery.h"
#include "core_update/state_file.h"
#include "core_update/support.h"
#include "core/version.h"
#include "records/diagnostics.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReady = "QEN Tavik is ready.";

DiagnosticEvent phase_event(std::string event, std::string outcome, std::optional<std::string> code,
                            std::optional<std::string> version, std::string detail) {
  return diagnostic_event(std::move(event), std::move(outcome),
                          {.code = std::move(code), .core_version = std::move(version), .detail = std::move(detail),
                           .phase = "runtime_selection"});
}

void log_selection_event(const AppHandle& app, std::string outcome, std::optional<std::string> code,
                         std::optional<std::string> version, std::string detail, std::string kind,
                         std::string selection) {
  DiagnosticEvent e = phase_event("runtime_selection", std::move(outcome), std::move(code), std::move(version),
                                  std::move(detail));
  e.context.runtime_kind = std::move(kind);
  e.context.runtime_selection = std::move(selection);
  append_diagnostic_event(app, e);
}

// What the steps of one selection share. The references point at the caller's objects, held among
// them, so a Selection must not outlive select_startup_runtime; held steps therefore capture
// copies of the layout and the record, never the Selection.
struct Selection {
  const AppHandle& app;
  CoreUpdateController& controller;
  const StartupRuntimeInputs& inputs;
  ManagedRuntimeLayout layout;
  std::optional<BundledCoreRelease> bundled;
  HeldRuntimeRecords& held;
  // current.json is set aside by a held change: later steps decide as if it were gone already.
  bool pointer_held_aside = false;

  // A change of the records: made now, or held.
  void change(std::function<void()> step) const {
    // The order of calls is the order in which the steps run later, so a quarantine held before a
    // new pointer write still comes first.
    if (inputs.changes == RuntimeRecordChanges::Held) {
      held.steps.push_back(std::move(step));
    } else {
      step();
    }
  }

  std::optional<std::string> bundled_text() const {
    return bundled ? std::optional<std::string>(bundled->text) : std::nullopt;
  }

  void event(std::string outcome, std::optional<std::string> code, std::optional<std::string> version,
             std::string detail, std::string kind, std::string selection) const {
    log_selection_event(app, std::move(outcome), std::move(code), std::move(version), std::move(detail),
                        std::move(kind), std::move(selection));
  }

  void quarantine(std::string_view reason) {
    // The result is dropped: whether or not the file could be moved, the caller goes on to the
    // next candidate.
    change([layout = layout, reason = std::string(reason)] { (void)quarantine_managed_pointer(layout, reason); });
    // In held mode the file is still on disk, so this flag stands in for its absence. In immediate
    // mode the flag stays false and the disk itself is asked.
    pointer_held_aside = inputs.changes == RuntimeRecordChanges::Held;
  }
  // Writes current.json (and the shim), or holds the write; an error only when written now.
  std::expected<void, CoreUpdateError> put_pointer(const ManagedCorePointer& record) const {
    // A held write reports success because its outcome is not known yet, and an error when it runs
    // later is dropped. Callers may thus rely on a written pointer only in immediate mode.
    if (inputs.changes == RuntimeRecordChanges::Immediate) return write_managed_pointer(layout, record);
    change([layout = layout, record] { (void)write_managed_pointer(layout, record); });
    return {};
  }
};

// The row of the decision table that ends the selection.
struct Row {
  // An empty version means that no version is claimed, and the saved last_version is then left as
  // it was.
  std::string status;
  std::string message;
  std::optional<std::string> version;
};

void initialize_event(const AppHandle& app, std::string outcome, std::optional<std::string> code,
                      std::optional<std::string> version, std::string detail, std::uint64_t duration_ms) {
  DiagnosticEvent e = phase_event("managed_core_initialize", std::move(outcome), std::move(code), std::move(version),
                                  std::move(detail));
  e.duration_ms = duration_ms;
  append_diagnostic_event(app, e);
}

// The record of an earlier release set aside for an unreadable version, written back as current.
std::optional<ManagedCorePointer> restore_version_unreadable_record(Selection& s) {
  std::error_code ec;
  const auto current = fs::symlink_status(s.layout.pointer_path, ec);
  // A current.json that is present wins over the record set aside. Without this check, a file that
  // could not be moved away would be overwritten here.
  if (!s.pointer_held_aside && current.type() != fs::file_type::not_found) return std::nullopt;
  const fs::path aside = s.layout.root / kVersionUnreadableRecordName;
  // At most 1,048,576 bytes are accepted; a larger or missing file counts as no record.
  auto bytes = read_regular_file_capped(aside, 1 << 20);
  if (!bytes) return std::nullopt;
  auto record = parse_managed_pointer(*bytes);
  // The pointer is written before the copy set aside is removed, so a failed immediate write
  // leaves that copy for the next start.
  if (!record || !s.put_pointer(*record)) return std::nullopt;
  // The restored record now takes the place of the one set aside; if it fails its own checks,
  // quarantine sets the flag again.
  s.pointer_held_aside = false;
  s.change([aside] {
    std::error_code ignored;
    fs::remove(aside, ignored);
  });
  s.event("recovered", std::nullopt, record->version,
          "A managed Core pointer quarantined for an unreadable version was restored and will be re-verified before "
          "use.",
          "managed", "version-unreadable quarantine recovered; managed Core re-verified");
  return record;
}

// The checks of a record that was found or restored; the resolved executable when it passes.
std::optional<fs::path> verify_record(Selection& s, const ManagedCorePointer& record) {
  // The checks run from the cheap ones to the digest, which has to read the whole executable. Each
  // failure logs its own code, sets the record aside under its own reason and returns nothing,
  // which sends the caller on to the switch backup and then the bundled Core.
  auto version = parse_core_version(record.version);
  if (!version) {
    s.event("ignored", "managed_version_invalid", record.version, "The managed Core pointer contains an invalid version.",
            "managed", "invalid managed version quarantined; bundled Core selected");
    s.quarantine("version-invalid");
    return std::nullopt;
  }
  // Only a strictly older record is superseded. With 2.4.0 bundled, a record of 2.3.0 is set aside
  // while 2.4.0 and 2.5.0 go on to the path check. Without a bundled release there is nothing to
  // compare with and the age does not matter.
  if (s.bundled && *version < s.bundled->version) {
    s.event("ignored", "managed_core_superseded", record.version,
            "The installed managed Core is older than the reviewed Core bundled with this Desktop release.", "managed",
            "superseded managed pointer quarantined; bundled Core selected");
    s.quarantine("superseded");
    return std::nullopt;
  }
  // The relative path comes from a file on disk, so it is resolved against the managed root first,
  // and the digest is then taken of that same resolved path.
  auto path = resolve_installed_core_path(s.layout.root, record.relative_path);
  if (!path) {
    s.event("ignored", "managed_path_invalid", record.version, describe_core_update_error(path.error()), "managed",
            "unsafe managed runtime path ignored; bundled Core selected");
    s.quarantine("unsafe");
    return std::nullopt;
  }
  if (auto digest = verify_file_digest(*path, record.sha256); !digest) {
    s.event("ignored", "managed_integrity_failed", record.version, describe_core_update_error(digest.error()),
            "managed", "managed runtime digest failed; bundled Core selected");
    s.quarantine("integrity");
    return std::nullopt;
  }
  return *path;
}

void invalid_record(Selection& s, const CoreUpdateError& error) {
  // The event carries the bundled version, because a record that failed to parse or check offers
  // no version to rely on.
  s.event("ignored", "managed_pointer_invalid", s.bundled_text(), describe_core_update_error(error), "managed",
          "invalid managed pointer ignored in favor of reviewed bundled Core");
  s.quarantine("invalid");
}

// The bundled Core copied into the managed runtime, with its pointer written or held.
std::expected<BundledPromotion, CoreUpdateError> install_bundled(const Selection& s) {
  // The promote function in the inputs, when set, replaces the real staging step. The pointer is
  // written only after staging succeeded, so current.json does not name a copy that was not
  // completed.
  auto staged = s.inputs.promote ? s.inputs.promote(s.layout) : stage_bundled_core(s.layout, s.app);
  if (!staged) return std::unexpected(staged.error());
  if (auto written = s.put_pointer(staged->pointer); !written) return std::unexpected(written.error());
  return staged->promotion;
}

// The row of the promotion; none when it failed and no bundled Core lies beside the executable
// either: then nothing is selected here, and the bundled release's version names no Core that runs.
std::optional<Row> promote(const Selection& s) {
  auto installed = install_bundled(s);
  // Asked for before the result is looked at: the fallback to the bundled Core changes the Core in
  // use just as a successful promotion does.
  s.controller.request_hook_rebind();
  if (installed) {
    set_selected_core_path(installed->executable);
    s.event("selected", std::nullopt, installed->version,
            "A verified copy of the reviewed bundled Core was installed as the managed runtime.", "managed",
            "promoted bundled runtime selected");
    return Row{"current", std::string(kReady), installed->version};
  }
  // No managed path may stay selected after a failed promotion; with the choice cleared, discovery
  // finds the Core itself.
  set_selected_core_path(std::nullopt);
  if (!locate_bundled_core(s.app)) {
    s.event("fallback", "bundled_promotion_failed", std::nullopt, describe_core_update_error(installed.error()),
            "bundled", "no bundled Core beside the executable; none selected, discovery decides");
    return std::nullopt;
  }
  s.event("fallback", "bundled_promotion_failed", s.bundled_text(), describe_core_update_error(installed.error()),
          "bundled", "verified bundled runtime selected after promotion failure");
  s.event("selected", std::nullopt, s.bundled_text(),
          "Desktop selected the reviewed bundled Core before starting the single native warmup.", "bundled",
          "reviewed bundled runtime selected");
  // The row still says "current", since a bundled Core is there to run; only the message tells
  // that it is not the managed copy.
  return Row{"current", "Using the reviewed QEN Tavik Core bundled with Desktop.", s.bundled_text()};
}

// The record a Core switch kept of the managed Core that ran, when neither the switch nor its
// rollback finished (the restore of current.json failed). Used only when current.json gave no
// Core, and only when it is not older than the bundled Core: promoting an older bundled Core
// would downgrade the user. It must pass every check of a current record.
std::optional<Row> restore_switch_backup(const Selection& s, PersistentUpdateState& state) {
  auto backup = read_switch_backup(s.layout);
  // Each check that fails here returns without an event or a quarantine, and the caller goes on to
  // promote the bundled Core.
  if (!backup || !check_managed_pointer(*backup)) return std::nullopt;
  auto version = parse_core_version(backup->version);
  if (!version || (s.bundled && *version < s.bundled->version)) return std::nullopt;
  auto path = resolve_installed_core_path(s.layout.root, backup->relative_path);
  // The pointer write stands last in the condition, so current.json is touched only after path and
  // digest have passed.
  if (!path || !verify_file_digest(*path, backup->sha256) || !s.put_pointer(*backup)) return std::nullopt;
  set_selected_core_path(*path);
  // Hooks need a rebind only when the restored version differs from the one last saved: from 2.5.0
  // to 2.4.0 asks for it, 2.4.0 again does not.
  if (replace_text_if_changed(state.last_version, backup->version)) s.controller.request_hook_rebind();
  s.event("recovered", std::nullopt, backup->version,
          "The managed Core in use before a switch that did not finish was restored; the bundled Core is not newer.",
          "managed", "managed runtime restored from the switch backup");
  return Row{"current", std::string(kReady), backup->version};
}

// The row supplies what was decided now, while the two times come from the saved state, so a start
// does not look like an update check.
CoreUpdateStatus status_of(const Row& row, const PersistentUpdateState& state) {
  return CoreUpdateStatus{row.status, row.message, row.version, std::nullopt, state.last_checked_at,
                          state.last_updated_at};
}

}  // namespace

HeldRuntimeRecords select_startup_runtime(const AppHandle& app, CoreUpdateController& controller,
                                          const StartupRuntimeInputs& inputs) {
  HeldRuntimeRecords held;
  const auto started = inputs.monotonic_now();
  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(inputs.monotonic_now() - started).count());
  };

  auto layout = managed_runtime_layout(app);
  if (layout) {
    // A failure to create the directories is folded into the layout's error, so one branch below
    // handles both cases.
    if (auto dirs = ensure_managed_runtime_dirs(*layout); !dirs) layout = std::unexpected(dirs.error());
  }
  // Without a managed layout nothing is selected or saved and the controller's status stays
  // untouched; the empty result holds no steps to apply.
  if (!layout) {
    initialize_event(app, "skipped", "managed_core_initialize_failed", std::nullopt,
                     describe_core_update_error(layout.error()), elapsed_ms());
    return held;
  }
  PersistentUpdateState state = load_core_update_state_or_empty(layout->update_state_path);

  if (app.environment().get(kCoreOverrideVariable)) {
    // A path selected earlier must not stand beside the override. This branch neither reads nor
    // changes the managed records, and the version it reports is the last one saved.
    set_selected_core_path(std::nullopt);
    log_selection_event(app, "selected", std::nullopt, std::nullopt,
                        "The explicit Desktop Core override was selected before startup warmup.", "override",
                        "explicit QEN_TAVIK_DESKTOP_CORE override selected");
    set_core_update_status(
        controller, status_of({"managed_externally",
                               "This window is using a version chosen by your own setup, so this app leaves updates to it.",
                               state.last_version},
                              state));
  } else {
    Selection s{app, controller, inputs, *layout, inputs.bundled_release(), held};
    std::optional<ManagedCorePointer> record;
    // Three outcomes: a record is taken for checking, a read error is logged and quarantined, and
    // a missing file leaves the record empty without an event.
    if (auto read = read_installed_pointer(layout->pointer_path)) {
      if (read->has_value()) {
        record = **read;
      } else {
        invalid_record(s, read->error());
      }
    }
    // Also reached after an invalid current.json was quarantined, so an older record set aside can
    // still take its place.
    if (!record) {
      record = restore_version_unreadable_record(s);
      // A restored record is held to the same checks as any current.json before it is trusted.
      if (record) {
        if (auto checked = check_managed_pointer(*record); !checked) {
          invalid_record(s, checked.error());
          record.reset();
        }
      }
    }
    std::optional<Row> row;
    if (record) {
      if (auto path = verify_record(s, *record)) {
        set_selected_core_path(*path);
        // The same version as last time leaves the hooks alone; a different one, or the first
        // ever, asks for a rebind.
        if (replace_text_if_changed(state.last_version, record->version)) controller.request_hook_rebind();
        s.event("selected", std::nullopt, record->version,
                "A verified managed Core at least as new as the bundled release was selected.", "managed",
                "verified managed runtime selected");
        row = Row{"current", std::string(kReady), record->version};
      }
    }
    // The backup comes before the promotion, because a promotion writes current.json with the
    // bundled version and would hide a newer Core that the backup still names.
    if (!row) row = restore_switch_backup(s, state);
    if (!row) row = promote(s);
    // Removed only after the backup had its chance, whichever row won. When held, the removal is
    // queued behind the pointer write, so the backup outlasts the record that replaces it.
    s.change([layout = *layout] { remove_switch_backup(layout); });
    if (row && row->version) replace_text_if_changed(state.last_version, *row->version);
    (void)save_core_update_state(layout->update_state_path, state);
    // Nothing selected: the status claims no Core and no version; the Core discovery finds later
    // is read for its own.
    const CoreUpdateStatus idle = default_core_update_status();
    set_core_update_status(controller, status_of(row.value_or(Row{idle.status, idle.message, std::nullopt}), state));
  }

  // The version is read back from the controller, so the event names what was just published in
  // either branch.
  initialize_event(app, "completed", std::nullopt, core_update_status(controller).current_version,
                   "Runtime selection completed before the shared Core warmup started.", elapsed_ms());
  return held;
}

// False means that an update run has the lock and no step ran. The steps are taken by value, so a
// caller that wants to try again has to keep its own copy.
bool apply_held_runtime_records(HeldRuntimeRecords held, CoreUpdateController& controller) {
  // Held until the function returns, so no update run that takes this lock can change the records
  // between two steps.
  const auto lock = controller.try_lock_update();
  if (!lock.owns_lock()) return false;
  for (const auto& step : held.steps) step();
  return true;
}

}  // namespace tavik
