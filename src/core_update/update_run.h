// run_core_update: the one routine that checks for and applies a Core update, whoever asks (the
// visible session, the Core update command, the schedule, the end-to-end post-warmup run). It
// passes the coordinator gate, tries the Core update lock (never waits), throttles automatic
// runs, records "checking", hands the work to apply_core_update and records the outcome in the
// controller and in update-state.json. It never fails: every failure is a "failed" status.
// Blocking; worker threads only.
#pragma once

#include <optional>
#include <string>

#include "core_update/apply.h"
#include "core_update/coordinator.h"
#include "core_update/types.h"
#include "records/core_update_status.h"

namespace tavik {

inline constexpr const char* kCoreUpdateLockBusy =
    "Desktop could not serialize Core updates with an in-flight managed repair or update.";
inline constexpr const char* kUpdateDirectoryUnavailable = "The local Core update directory is unavailable.";
inline constexpr const char* kUpdateDirectoryUnprepared = "The local Core update directory could not be prepared.";
inline constexpr const char* kCoreUpdateNotApplied = "Core update was not applied. The existing runtime remains active. ";

// A copy of the current status with "failed", `message` and lastCheckedAt now; not stored.
CoreUpdateStatus failed_core_update_status(const CoreUpdateController& controller, std::string message,
                                           const WallClock& clock = system_wall_clock());

CoreUpdateStatus run_core_update(const AppHandle& app, CoreUpdateController& controller, CoreUpdateRunMode mode,
                                 const std::optional<ApprovalProof>& proof, std::optional<StagedReleaseHandle> staged,
                                 const CoreUpdateServices& services);

}  // namespace tavik
