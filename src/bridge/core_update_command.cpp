/*
 * Runs a forced Core update and then rebuilds the desktop snapshot from what the Core answers
 * afterwards. The command entry gathers the shared services, the update runs first, the probe
 * reads the Core next, and its result or error becomes a snapshot that carries the update status.
 * That snapshot replaces the cached one and also travels back in the reply. Update and probe are
 * guarded separately, so an exception in either becomes a failed reply.
 */
#include "bridge/core_update_command.h"

#include <chrono>

#include "core/process.h"
#include "core/snapshot_build.h"
#include "core_update/apply.h"
#include "core_update/types.h"
#include "records/diagnostics.h"
#include "records/preferences.h"

namespace tavik {
namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

DesktopSnapshot compatibility_snapshot(const std::expected<CoreBootstrap, CoreError>& probe,
                                       const DesktopPreferences& preferences, const CoreUpdateStatus& status) {
  DesktopSnapshot snapshot;
  if (probe) {
    snapshot = snapshot_from_bootstrap(*probe, preferences);
  } else if (probe.error().kind() == CoreError::Kind::UnsupportedContract) {
    snapshot = unavailable_snapshot_from_text(
        "The installed QEN Tavik Core does not provide the Desktop bootstrap contract.", preferences);
    snapshot.status = "incompatible";
    // No version is known when the contract is missing, so the field is cleared; for the version
    // mismatch below, the error's payload supplies it.
    snapshot.core_version.reset();
  } else if (probe.error().kind() == CoreError::Kind::UnsupportedVersion) {
    snapshot = unavailable_snapshot_from_text("This QEN Tavik Core version is not compatible with Desktop.", preferences);
    snapshot.status = "incompatible";
    snapshot.core_version = probe.error().payload();
  } else {
    snapshot = unavailable_snapshot(describe_core_error(probe.error()), preferences);
  }
  // Set last because each branch above assigns the whole snapshot, which would overwrite a status
  // stored earlier.
  snapshot.core_update = status;
  return snapshot;
}

ActionResponse desktop_check_core_update(const AppHandle& app, SnapshotCache& cache,
                                         const CoreUpdateCommandServices& services) {
  auto start = std::chrono::steady_clock::now();
  std::optional<CoreUpdateStatus> status;
  try {
    // An empty update function leaves status unset and so ends in the same failed reply as an
    // update that throws.
    if (services.update) status = services.update();
  } catch (...) {
    status.reset();
  }
  if (!status) {
    append_diagnostic_event(app, diagnostic_event("core_update", "failed",
                                                  {.code = "update_task_failed", .duration_ms = ms_since(start),
                                                   .detail = "The Core update task stopped before returning a result."}));
    return failed_action_response("Core update task failed.");
  }
  std::optional<DesktopSnapshot> snapshot;
  try {
    // An injected probe replaces the default read entirely; the default allows 5,000 ms and keeps
    // only the bootstrap part of what it reads. A probe error does not fail the command:
    // compatibility_snapshot turns it into an unavailable or incompatible snapshot. Only an
    // exception leaves snapshot empty.
    auto probe = services.probe ? services.probe()
                                : [&]() -> std::expected<CoreBootstrap, CoreError> {
                                    auto read = bootstrap_discovered_core(app, std::chrono::milliseconds(5'000), services.read);
                                    if (!read) return std::unexpected(read.error());
                                    return read->bootstrap;
                                  }();
    snapshot = compatibility_snapshot(probe, load_desktop_preferences(app), *status);
  } catch (...) {
    snapshot.reset();
  }
  if (!snapshot) return failed_action_response("Snapshot refresh failed after the Core update.");
  // Copied, not moved, since the reply below takes the snapshot itself.
  cache.replace(*snapshot);
  // A status of "failed" still gets here with a refreshed snapshot in the cache; it changes the
  // event and the reply's success flag.
  const bool failed = status->status == "failed";
  append_diagnostic_event(app, diagnostic_event("core_update", failed ? "failed" : "completed",
                                                {.code = failed ? std::optional<std::string>("core_update_failed")
                                                                : std::nullopt,
                                                 .duration_ms = ms_since(start),
                                                 .core_version = status->current_version,
                                                 .detail = status->message}));
  return ActionResponse{!failed, status->message, std::move(snapshot)};
}

CommandReply run_check_core_update_command(DesktopApp& app, const nlohmann::json&) {
  auto hook = app.services.core_update_run;
  auto cache = app.services.snapshot_cache;
  auto updates = app.services.core_updates;
  if (!hook || !hook->forced_run) return std::unexpected(std::string(kCommandUnavailable));
  if (!cache || !updates) return std::unexpected(std::string("The Core update state of Desktop is not available."));
  CoreUpdateCommandServices services;
  // Here app is captured by reference, which holds because the function runs before this command
  // returns.
  services.update = [&app, hook, updates] { return hook->forced_run(app.handle, *updates); };
  // The check after the update reads the Core as the update did: a Quit meanwhile ends it too.
  if (auto core_services = app.services.core_update_services) {
    services.read = update_read_settings(app.handle, *core_services);
  }
  auto reply = desktop_check_core_update(app.handle, *cache, services);
  return reply_with(std::move(reply));
}

}  // namespace tavik
