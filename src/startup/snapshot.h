// The snapshot command: the web interface's picture of local protection. It waits up to 5 s for
// the shared warmup, reads the live status on top of a ready one, answers "checking" while the
// warmup still runs, and bootstraps the Core itself only when the warmup never started or failed
// in a way a new attempt may cure, or when the Core it failed on has changed since. Every answer is
// logged and kept in SnapshotCache. Blocking: runs on a command worker; several calls may run at
// once. A fresh bootstrap made here is stored in the warmup only when it replaces a failure on a
// Core that has changed since (and the warmup has not moved meanwhile).
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"
#include "startup/live_status.h"
#include "records/core_update_status.h"
#include "records/diagnostics.h"
#include "core/snapshot_build.h"
#include "records/preferences.h"
#include "startup/warmup.h"

namespace tavik {

class CoreUpdateController;

// The latest snapshot built for the web interface; written by every command that builds one.
class SnapshotCache {
 public:
  void replace(DesktopSnapshot snapshot);
  std::optional<DesktopSnapshot> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<DesktopSnapshot> snapshot_;
};

inline constexpr std::string_view kSnapshotTaskFailed = "Desktop could not complete the local runtime check.";

SnapshotOutcome bootstrap_core_snapshot(const AppHandle& app, DesktopPreferences preferences,
                                        CoreUpdateStatus core_update,
                                        const StartupServices& services = default_startup_services());

SnapshotOutcome snapshot_task(const AppHandle& app, DesktopPreferences preferences, CoreUpdateStatus core_update,
                              CoreWarmup& warmup, CoreStatusReader& reader,
                              const StartupServices& services = default_startup_services());

// The "startup_snapshot" event of one answered call.
DiagnosticEvent snapshot_event(const SnapshotOutcome& outcome, std::uint64_t elapsed_ms);

// The command body: the snapshot as an ordered JSON value (the bridge writes it), or the rejection sentence.
std::expected<nlohmann::ordered_json, std::string> desktop_get_snapshot(const AppHandle& app, SnapshotCache& cache,
                                                             const CoreUpdateController& updates,
                                                             CoreWarmup& warmup, CoreStatusReader& reader,
                                                             const StartupServices& services = default_startup_services());

}  // namespace tavik
