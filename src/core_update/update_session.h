// The visible update session: the UpdateSession record and its JSON form, the shared
// UpdateSessionController (the current record, the running and abandoned flags, the proof slot),
// and the publication path every writer uses. Any thread may call these. The session lock is held
// only to copy or replace the record, the slot lock only to put in or take out a sender; neither is
// held while emitting. Emitting goes through an UpdateSessionEmitter seam so that this module
// never reaches into the window itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core_update/types.h"
#include "platform/desktop_app.h"

namespace tavik {

inline constexpr const char* kUpdateSessionEvent = "desktop-update-session";

struct UpdateSession {
  std::string phase = "idle";  // "idle", "preparing", "awaiting_proof", "updating", "succeeded", "failed"
  std::string channel = "stable";
  std::optional<std::string> proof_method;  // "password" or "totp"
  std::uint8_t percent = 0;
  std::string title;
  std::string detail;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::string product = "cli";  // "cli" or "desktop"
  std::optional<std::string> action;  // "open_desktop_release"
  std::optional<std::string> error;

  bool operator==(const UpdateSession&) const = default;
};

// "preparing", "awaiting_proof" and "updating".
bool is_active_update_phase(std::string_view phase);

UpdateSession empty_update_session();
UpdateSession failed_update_session(std::string channel, std::optional<std::string> proof_method,
                                    std::uint8_t percent, std::optional<std::string> current_version,
                                    std::optional<std::string> latest_version, std::string product,
                                    std::string error);

// One compact object with all eleven keys in their fixed order; absent members as null.
std::string serialize_update_session(const UpdateSession& session);

// ---- The one-way channel that carries approval proof to a waiting update ----

namespace detail {
struct ProofChannelState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<ApprovalProof> queue;
  bool sender_gone = false;
  bool wait_over = false;  // the receiver stopped waiting without a proof: nothing more is taken
};
}  // namespace detail

// The sending end; dropping it closes the channel, which wakes the receiver.
class ApprovalProofSender {
 public:
  explicit ApprovalProofSender(std::shared_ptr<detail::ProofChannelState> state) : state_(std::move(state)) {}
  ApprovalProofSender(ApprovalProofSender&&) noexcept = default;
  ApprovalProofSender& operator=(ApprovalProofSender&& other) noexcept;
  ApprovalProofSender(const ApprovalProofSender&) = delete;
  ApprovalProofSender& operator=(const ApprovalProofSender&) = delete;
  ~ApprovalProofSender();

  // False when the receiver is gone.
  bool send(ApprovalProof proof);

 private:
  void close();
  std::shared_ptr<detail::ProofChannelState> state_;
};

enum class ProofWaitEnd : std::uint8_t { Closed, Stopped, TimedOut };

class ApprovalProofReceiver {
 public:
  explicit ApprovalProofReceiver(std::shared_ptr<detail::ProofChannelState> state) : state_(std::move(state)) {}
  // The next proof; Closed once the sender is dropped with nothing queued, Stopped at the stop
  // token, TimedOut at the deadline. A wait that ends without a proof refuses every later send,
  // so a proof that comes after the prompt expired is told so rather than taken and never used.
  std::expected<ApprovalProof, ProofWaitEnd> receive(std::stop_token stop,
                                                     std::chrono::steady_clock::time_point deadline);
  bool sender_alive() const;

 private:
  std::shared_ptr<detail::ProofChannelState> state_;
};

std::pair<ApprovalProofSender, ApprovalProofReceiver> make_approval_proof_channel();

// ---- The shared controller ----

// A handle: copies share one state, which lives as long as the longest-lived copy.
class UpdateSessionController {
 public:
  UpdateSessionController();

  UpdateSession current() const;
  void store(UpdateSession session) const;
  // Replaces a finished session ("succeeded" or "failed") by the empty one, in one step under the
  // session lock, so a session that has just begun is never wiped; true when it did.
  bool dismiss_finished() const;

  // Compare-and-swap false → true (acquire/release); false when a visible Core update already runs.
  bool try_begin_running() const;
  void end_running() const;
  bool running() const;

  void set_abandoned() const;
  void clear_abandoned() const;
  bool abandoned() const;

  // Putting a sender in drops the one already there.
  void put_proof_sender(ApprovalProofSender sender) const;
  std::optional<ApprovalProofSender> take_proof_sender() const;

 private:
  struct State {
    mutable std::mutex session_mutex;
    UpdateSession session = empty_update_session();
    std::atomic<bool> running{false};
    std::atomic<bool> abandoned{false};
    std::mutex slot_mutex;
    std::optional<ApprovalProofSender> slot;
  };
  std::shared_ptr<State> state_;
};

UpdateSession current_update_session(const UpdateSessionController& controller);
void store_update_session(const UpdateSessionController& controller, UpdateSession session);

// Sends one event with its JSON text to every web view of the application; false on failure.
using UpdateSessionEmitter = std::function<bool(std::string_view event, const std::string& payload)>;

// What a writer needs of the application: its controller (absent: nothing is published) and the emitter.
struct UpdateSessionSink {
  std::optional<UpdateSessionController> sessions;
  UpdateSessionEmitter emit;
};

// The application's controller from its service slot, with the given emitter.
UpdateSessionSink update_session_sink(const DesktopApp& app, UpdateSessionEmitter emit);

bool emit_update_session(const UpdateSessionEmitter& emit, const UpdateSession& session);
// Dropped when abandoned; otherwise stored, then emitted (an emit failure is ignored).
void publish_update_session(const UpdateSessionController& controller, const UpdateSessionEmitter& emit,
                            const UpdateSession& session);
void publish_update_session(const UpdateSessionSink& sink, const UpdateSession& session);

// Only while the session is "preparing" or "updating": the percent never goes down, title and
// detail are replaced, and the copy is published.
void report_core_update_progress(const UpdateSessionSink& sink, std::uint8_t percent, std::string title,
                                 std::string detail);

// False without a controller; otherwise whether the current phase is an active one.
bool update_session_active(const std::optional<UpdateSessionController>& controller);
bool update_session_active(const DesktopApp& app);

}  // namespace tavik
