// The start-up commands of the web interface: the runtime repair (reuse a ready warmup, else
// repair from the verified bundled Core under the Core update lock, keeping a newer managed Core
// that still verifies), the bounded dashboard recovery built on it, and the start-up outcome
// report. Also the dispatcher arms of these commands, the snapshot command and the log reveal.
// The repair blocks for up to two bootstraps, a daemon stop and the wait for the update lock: run
// it on a worker. It replaces the warmup result only on success; the recovery follows the
// warmup's generation rule.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/app_handle.h"
#include "bridge/dispatcher.h"
#include "core/errors.h"
#include "core_update/bundled.h"
#include "shell/diagnostics_reveal.h"
#include "core/contract.h"
#include "startup/snapshot.h"
#include "startup/warmup.h"

namespace tavik {

class CoreUpdateController;

struct RepairOutcome {
  CoreBootstrap bootstrap;
  std::string core_version;
  bool pointer_set_aside = false;
  bool kept_managed = false;
  bool promoted = false;
  std::string selection_label;
  CoreSource runtime_kind = CoreSource::Bundled;
};

// The repair's seams beyond the Core runs: the bundled Core's identity check, its promotion and
// the shipped release. Defaults are the real ones.
struct RepairServices {
  const StartupServices* startup = &default_startup_services();
  BundledIdentity identity;
  std::function<bool(const AppHandle&)> promote;                          // empty: promote_bundled_core
  std::function<std::optional<BundledCoreRelease>()> shipped_release;     // empty: bundled_core_release
};

using RepairResult = std::expected<RepairOutcome, CoreRepairError>;

void report_e2e_repair_status(const AppHandle& app, const StartupServices& services, std::string_view word);

// Nothing: the managed runtime is not usable (the caller goes on).
std::expected<std::optional<RepairOutcome>, CoreRepairError> rebootstrap_managed_core(const AppHandle& app,
                                                                                      const RepairServices& services);
RepairResult repair_from_bundled_core(const AppHandle& app, const std::filesystem::path& shipped,
                                      const RepairServices& services);
// `updates` null: the application holds no controller.
RepairResult repair_task(const AppHandle& app, const CoreWarmup& warmup, CoreUpdateController* updates,
                         const RepairServices& services);

// The reply's message and the "startup_repair" event detail of a successful repair.
std::string repair_reply_message(const RepairOutcome& outcome);
std::string repair_event_detail(const RepairOutcome& outcome);

ActionResponse desktop_repair_core_runtime(const AppHandle& app, SnapshotCache& cache, CoreUpdateController& updates,
                                           CoreWarmup& warmup, const RepairServices& services = {});

// The bounded recovery of the dashboard command: a session with the generation it stored, a
// failure with the generation it saw, or stale.
using RecoveryOutcome = StoredRecoveryResult<RepairOutcome>;
RecoveryOutcome recover_session_from_bundled_core(std::optional<std::uint64_t> generation, CoreWarmup& warmup,
                                                  CoreUpdateController* updates, const AppHandle& app,
                                                  const RepairServices& services = {});

// The start-up outcome report: the arguments are checked by the arm, the vocabulary here.
ActionResponse desktop_record_startup_outcome(const AppHandle& app, std::string_view reason, std::uint64_t elapsed_ms,
                                              std::string_view status);

// Seams of these commands; the application runs them with the defaults, the real effects.
struct StartupSeams {
  RepairServices repair;  // repair.startup also serves the snapshot command
  RevealSeam reveal;      // empty: the real reveal
};

// The dispatcher arms. Each takes its shared state from the application; a service not built rejects
// the call before the body runs.
CommandReply run_get_snapshot_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_repair_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_record_startup_outcome_command(DesktopApp& app, const nlohmann::json& args);
CommandReply run_reveal_diagnostic_log_command(DesktopApp& app, const nlohmann::json& args);

// Starts the warmup thread with the application's CoreWarmup and CoreUpdateController.
void start_core_warmup(DesktopApp& app);

}  // namespace tavik
