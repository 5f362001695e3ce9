// Applying one Core update, for the update run that holds the Core update lock: an override Core
// is left alone, a Core on the search path updates itself through its own CLI, and the managed
// runtime is staged, its hooks re-pointed, the daemon stopped, the pointer switched, the new Core
// started and checked, and on a failed start the previous runtime restored. Also the staging
// that the visible session starts ahead of the update, the warmup refresh after a Core change,
// and the start-progress reporter. Blocking for minutes; worker threads only. Every thread here
// is owned: the reporter is joined by the switch, a staging thread by its owner's thread group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/discovery.h"
#include "core/process.h"
#include "core_update/coordinator.h"
#include "core_update/managed.h"
#include "core_update/staging.h"
#include "core_update/types.h"
#include "core_update/update_session.h"
#include "platform/posix/process_table.h"
#include "platform/threads.h"
#include "records/core_update_status.h"
#include "support/clock.h"

namespace tavik {

class CoreWarmup;

inline constexpr const char* kE2eUpdateStatusVariable = "QEN_TAVIK_DESKTOP_E2E_UPDATE_STATUS";
inline constexpr const char* kAlreadyUpToDate = "QEN Tavik is already up to date.";
inline constexpr const char* kExternalUpToDate = "QEN Tavik is up to date.";
inline constexpr const char* kManagedExternally =
    "This window is using a version chosen by your own setup, so this app leaves updates to it.";
inline constexpr const char* kUpdatedMessage = "QEN Tavik was updated to the latest version.";
inline constexpr const char* kUpdatedRebindDeferred =
    "QEN Tavik was updated. A protected app still needs your approval to reconnect. Open Repair Protection to finish.";
inline constexpr const char* kStartingDetail = "Starting the new Tavik CLI.";

// Every duration of a Core update; the defaults are the real ones, tests shrink them.
struct CoreUpdateTiming {
  std::chrono::milliseconds long_command{180'000};  // external update, daemon ensure, gate command
  std::chrono::milliseconds start_check{150'000};
  std::chrono::milliseconds probe{5'000};
  std::chrono::milliseconds reporter_period{2'000};
  std::chrono::milliseconds proof_wait{900'000};
  std::chrono::seconds throttle{3'600};
  std::chrono::milliseconds pointer_retry{250};  // between tries of putting the previous pointer back
};

// How many times a rollback tries to write the previous pointer back.
inline constexpr int kPointerRestoreAttempts = 3;

using WriteManagedPointer =
    std::function<std::expected<void, CoreUpdateError>(const ManagedRuntimeLayout&, const ManagedCorePointer&)>;

// Starts one named, owned thread; false when it could not start.
using StartOwnedThread = std::function<bool(ThreadOptions, std::function<void()>)>;

// What a Core update works with. Defaults are the real effects; the application fills in its
// shared state (coordinator, session sink, warmup) and the owner of the threads it starts.
struct CoreUpdateServices {
  CoreUpdateTiming timing;
  std::shared_ptr<UpdateCoordinator> coordinator;  // null: uncoordinated
  UpdateSessionSink sessions;                      // no controller: no progress is shown
  std::shared_ptr<CoreWarmup> warmup;              // null: nothing is reset or published
  ReleaseLookupSettings lookup = default_release_lookup_settings();
  const SignatureVerifier* verifier = &system_signature_verifier();
  CoreRunTiming run_timing;
  DaemonTiming daemon_timing;
  const ProcessTable* process_table = &system_process_table();
  const WallClock* wall_clock = &system_wall_clock();
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  // The owner of the session, staging and reporter threads; empty: none are started (the
  // session's staging then runs inside the update, and no start progress is reported).
  StartOwnedThread start_thread;
  // Every write of current.json by the switch and its rollback.
  WriteManagedPointer write_pointer = [](const ManagedRuntimeLayout& layout, const ManagedCorePointer& pointer) {
    return write_managed_pointer(layout, pointer);
  };
  // Called once the new pointer is in place, before the start check (a test stops the process here).
  std::function<void()> after_pointer_switch;
};

CoreRunSettings update_run_settings(const AppHandle& app, const CoreUpdateServices& services);
CoreReadSettings update_read_settings(const AppHandle& app, const CoreUpdateServices& services);
DaemonControl update_daemon_control(const AppHandle& app, const CoreUpdateServices& services);
StageServices update_stage_services(const AppHandle& app, const CoreUpdateServices& services,
                                    CoreUpdateController* updates);

// A release staging that runs on its own thread ahead of the update. Copies share the result;
// dropping every copy leaves the thread to finish unobserved (its owner joins it at Quit).
class StagedReleaseHandle {
 public:
  // Without a thread when services.start_thread is empty or refuses.
  static StagedReleaseHandle start(const AppHandle& app, const CoreUpdateServices& services,
                                   CoreUpdateController* updates, ManagedRuntimeLayout layout,
                                   std::filesystem::path core, std::optional<std::string> version, bool stable);

  const std::filesystem::path& core() const;
  bool stable() const;
  bool has_thread() const;
  // Waits for the staging; nothing when there is no thread, it ended without a result, or `stop`.
  std::optional<std::expected<StageOutcome, CoreUpdateError>> join(std::stop_token stop) const;

 private:
  struct State {
    std::filesystem::path core;
    bool stable = true;
    bool has_thread = false;
    std::mutex mutex;
    std::condition_variable_any done_changed;
    bool done = false;
    std::optional<std::expected<StageOutcome, CoreUpdateError>> result;
  };
  explicit StagedReleaseHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether two paths name one file: byte-equal, or equal component by component.
bool same_core_path(const std::filesystem::path& a, const std::filesystem::path& b);

std::expected<CoreUpdateStatus, CoreUpdateError> apply_core_update(
    const AppHandle& app, CoreUpdateController& controller, const ManagedRuntimeLayout& layout,
    const std::optional<std::string>& current_version, bool stable, const std::optional<ApprovalProof>& proof,
    std::optional<StagedReleaseHandle> staged, const CoreUpdateServices& services);

// Republishes the warmup from the discovered Core. When that Core cannot be read, a failed result
// is published instead, so the snapshot command bootstraps by itself rather than wait on a reset.
void refresh_warmup_after_update(const AppHandle& app, const CoreUpdateServices& services);

// The detail of the start-progress report after `elapsed` whole seconds.
std::string core_start_progress_detail(std::uint64_t elapsed_seconds);
// The reporter's body: one report every period until `stop`.
void report_core_start_progress(const UpdateSessionSink& sessions, std::chrono::milliseconds period,
                                const std::function<std::chrono::steady_clock::time_point()>& monotonic_now,
                                std::stop_token stop);

// Keeps `keep` and `previous` (when given) under versions/; removal errors are ignored.
void prune_core_versions(const std::filesystem::path& versions_dir, const std::string& keep,
                         const std::optional<std::string>& previous);

}  // namespace tavik
