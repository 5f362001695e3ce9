// The shared Core update state and the small operations around it: CoreUpdateController (the
// status under a read-write lock, the Core update lock, the deferred-rebind list (the agents whose
// hooks still point at a Core no longer in use, kept in update-state.json by the update run) and
// hook_rebind_pending), the channel rules, the reconcile of the status with the managed pointer,
// the approval proof's environment, and the hook rebind through the Core's install command.
// The status lock is held only to copy or replace the record; the Core update lock may be held
// while the status lock is taken, never the other way round. Rebinds block on Core commands.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "core/process.h"
#include "core_update/errors.h"
#include "records/core_update_status.h"

namespace tavik {

class CoreUpdateController {
 public:
  CoreUpdateController() = default;
  CoreUpdateController(const CoreUpdateController&) = delete;
  CoreUpdateController& operator=(const CoreUpdateController&) = delete;

  CoreUpdateStatus status() const;
  void set_status(CoreUpdateStatus status);

  // The Core update lock protects no data: it keeps updates, repairs and checks apart.
  std::unique_lock<std::mutex> lock_update() { return std::unique_lock(update_lock_); }
  std::unique_lock<std::mutex> try_lock_update() { return std::unique_lock(update_lock_, std::try_to_lock); }

  std::vector<std::string> deferred_rebind_harnesses() const;
  void set_deferred_rebind_harnesses(std::vector<std::string> harnesses);

  // Release store of true; the launch rebind takes it with take_hook_rebind_pending.
  void request_hook_rebind() { hook_rebind_pending_.store(true, std::memory_order_release); }
  bool take_hook_rebind_pending() { return hook_rebind_pending_.exchange(false, std::memory_order_acq_rel); }
  bool hook_rebind_pending() const { return hook_rebind_pending_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex status_lock_;
  CoreUpdateStatus status_ = default_core_update_status();
  std::mutex update_lock_;
  mutable std::mutex deferred_lock_;
  std::vector<std::string> deferred_;
  std::atomic<bool> hook_rebind_pending_{false};
};

CoreUpdateStatus core_update_status(const CoreUpdateController& controller);
void set_core_update_status(CoreUpdateController& controller, CoreUpdateStatus status);
CoreUpdateStatus clone_core_update_status(const CoreUpdateStatus& status);

// The version text in current.json; absent when the layout, the pointer or its checks fail.
std::optional<std::string> installed_managed_core_version(const AppHandle& app);

// False only for a parsable version whose pre-release is "alpha" or begins with "alpha.".
bool is_stable_core_version(std::optional<std::string_view> version);
// Whether a version text is a semantic version without a pre-release part.
bool is_stable_version_text(std::string_view version);
bool is_stable_app_version(const AppHandle& app);
// "stable": true, "beta": false, anything else follows the application's own version.
bool uses_stable_desktop_channel(std::string_view channel, const AppHandle& app);

// Brings the status and the selected runtime in line with a verified managed pointer.
void reconcile_core_update_status(const AppHandle& app, CoreUpdateController& controller);
bool reconcile_needed(const std::optional<std::string>& current_version,
                      const std::optional<std::filesystem::path>& discovered, std::string_view pointer_version,
                      const std::filesystem::path& installed);

// The approval password and/or authenticator code of one gated update. Never logged or stored;
// every copy wipes its texts when it is dropped or overwritten, a moved-from one at once.
struct ApprovalProof {
  std::optional<std::string> password;
  std::optional<std::string> authenticator_code;
  std::chrono::steady_clock::time_point captured = std::chrono::steady_clock::now();

  ApprovalProof(std::optional<std::string> password_ = std::nullopt,
                std::optional<std::string> code = std::nullopt,
                std::chrono::steady_clock::time_point captured_ = std::chrono::steady_clock::now())
      : password(std::move(password_)), authenticator_code(std::move(code)), captured(captured_) {}
  ApprovalProof(const ApprovalProof& other) = default;
  ApprovalProof(ApprovalProof&& other) noexcept;
  ApprovalProof& operator=(const ApprovalProof& other);
  ApprovalProof& operator=(ApprovalProof&& other) noexcept;
  ~ApprovalProof() { wipe(); }
  void wipe();
};

// The update run's copy: a text that is empty after trimming counts as absent; kept texts are trimmed.
std::optional<ApprovalProof> trimmed_approval_proof(const std::optional<ApprovalProof>& proof);

inline constexpr std::chrono::seconds kAuthenticatorCodeLifetime{30};

// The password pair whenever there is one, then the code pair while the code is at most 30 s old.
EnvPairs approval_proof_env(const std::optional<ApprovalProof>& proof,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The names with "cursor" and "omp" added, sorted byte-wise, duplicates removed.
std::vector<std::string> hook_rebind_harnesses(std::vector<std::string> names);

// The monotonic clock that ages an authenticator code; empty: the system's.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

std::expected<CoreCommandOutput, CoreError> run_core_command_with_approval(const std::filesystem::path& core,
                                                                           const std::vector<std::string>& args,
                                                                           const std::optional<ApprovalProof>& proof,
                                                                           const CoreRunSettings& settings = {},
                                                                           const MonotonicNow& now = {});

// From Core 3.0.101 on one batched install, else one install per harness.
std::expected<void, CoreUpdateError> rebind_core_hooks(const std::filesystem::path& core,
                                                       const std::vector<std::string>& harnesses,
                                                       const std::optional<ApprovalProof>& proof,
                                                       const std::optional<std::string>& core_version,
                                                       const CoreRunSettings& settings = {},
                                                       const MonotonicNow& now = {});

}  // namespace tavik
