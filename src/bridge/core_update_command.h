// The Core update command: a forced Core update now, then the snapshot refreshed through the
// compatibility gate and stored in the cache. The update run itself belongs to the Core update
// module, which registers it as CoreUpdateRunHook; without it the command is not available.
// Blocking: runs on a worker.
#pragma once

#include <functional>
#include <optional>

#include "bridge/dispatcher.h"
#include "core/errors.h"
#include "core/process.h"
#include "records/core_update_status.h"
#include "startup/snapshot.h"

namespace tavik {

class CoreUpdateController;

struct CoreUpdateRunHook {
  // A forced update without approval proof; refusals and failures come back inside the status.
  std::function<CoreUpdateStatus(const AppHandle&, CoreUpdateController&)> forced_run;
};

struct CoreUpdateCommandServices {
  std::function<CoreUpdateStatus()> update;  // may throw: the task died
  std::function<std::expected<CoreBootstrap, CoreError>()> probe;  // empty: the discovered Core's bootstrap, 5 s
  CoreReadSettings read;  // how that bootstrap is read: the application's environment and stop token
};

// The refreshed snapshot for the status (the bootstrap, or the unavailable or incompatible form).
DesktopSnapshot compatibility_snapshot(const std::expected<CoreBootstrap, CoreError>& probe,
                                       const DesktopPreferences& preferences, const CoreUpdateStatus& status);

ActionResponse desktop_check_core_update(const AppHandle& app, SnapshotCache& cache,
                                         const CoreUpdateCommandServices& services);

CommandReply run_check_core_update_command(DesktopApp& app, const nlohmann::json& args);

}  // namespace tavik
