/*
 * Keeps the record of the visible update and the channel that brings the user's approval proof to
 * the thread waiting for it. A writer publishes a whole record, which is stored in the shared
 * controller and then emitted as JSON, so a reader of the controller and a listener to the event
 * get the same fields. The proof takes another path: one thread puts a sender in the controller's
 * slot and blocks on the receiver, and another takes the sender out and sends. The running and
 * abandoned flags are atomics apart from both locks, and setting abandoned stops publication but
 * not a direct store.
 */
#include "core_update/update_session.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavik {

namespace {

// An absent value becomes JSON null rather than a missing key, so the set of keys is the same for
// every session.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_active_update_phase(std::string_view phase) {
  return phase == "preparing" || phase == "awaiting_proof" || phase == "updating";
}

UpdateSession empty_update_session() { return UpdateSession{}; }

// The action stays unset, and a product word other than "desktop" gets the CLI sentence. The
// caller's error travels beside the fixed title and detail, not in place of them.
UpdateSession failed_update_session(std::string channel, std::optional<std::string> proof_method,
                                    std::uint8_t percent, std::optional<std::string> current_version,
                                    std::optional<std::string> latest_version, std::string product,
                                    std::string error) {
  UpdateSession s;
  s.phase = "failed";
  s.channel = std::move(channel);
  s.proof_method = std::move(proof_method);
  s.percent = percent;
  s.title = "Your current version is still running";
  s.detail = product == "desktop" ? "The update did not finish. Your current Desktop app stayed active."
                                  : "The update did not finish. Your current Tavik CLI stayed active.";
  s.current_version = std::move(current_version);
  s.latest_version = std::move(latest_version);
  s.product = std::move(product);
  s.error = std::move(error);
  return s;
}

std::string serialize_update_session(const UpdateSession& s) {
  nlohmann::ordered_json out;
  out["phase"] = s.phase;
  out["channel"] = s.channel;
  out["proofMethod"] = optional_text(s.proof_method);
  out["percent"] = static_cast<unsigned>(s.percent);
  out["title"] = s.title;
  out["detail"] = s.detail;
  out["currentVersion"] = optional_text(s.current_version);
  out["latestVersion"] = optional_text(s.latest_version);
  out["product"] = s.product;
  out["action"] = optional_text(s.action);
  out["error"] = optional_text(s.error);
  // An indent of -1 gives one compact line. The replace handler swaps invalid UTF-8 for the
  // replacement character; the library's default is to throw, so a stray byte in an error text
  // would cost the whole event.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- Proof channel ----

ApprovalProofSender& ApprovalProofSender::operator=(ApprovalProofSender&& other) noexcept {
  // The old channel is closed before the new state is taken, so a receiver waiting on it wakes
  // with Closed. Without the self check, an assignment to itself would close its own live channel.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ApprovalProofSender::~ApprovalProofSender() { close(); }

// Does nothing for a sender that was moved from or already closed, so the destructor can call it
// every time.
void ApprovalProofSender::close() {
  if (!state_) return;
  {
    // The flag changes under the mutex because the receiver tests it there; otherwise the change
    // could fall between that test and the sleep, and the wake-up would be lost.
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool ApprovalProofSender::send(ApprovalProof proof) {
  // A sender that was moved from holds no state and has nowhere to send.
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // The receiver holds the only other reference; without it nobody waits.
    if (state_.use_count() < 2 || state_->wait_over) return false;
    state_->queue.push_back(std::move(proof));
  }
  state_->ready.notify_all();
  return true;
}

std::expected<ApprovalProof, ProofWaitEnd> ApprovalProofReceiver::receive(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // Returns the predicate's value at the end of the wait: true for a queued proof or a departed
  // sender, false for a stop request or the deadline.
  const bool woke = state_->ready.wait_until(lock, stop, deadline,
                                             [&] { return !state_->queue.empty() || state_->sender_gone; });
  // The queue is looked at before the reason for waking, so a proof that was queued just before
  // the sender closed, or just as the deadline passed, is still delivered.
  if (!state_->queue.empty()) {
    ApprovalProof proof = std::move(state_->queue.front());
    state_->queue.pop_front();
    return proof;
  }
  // Set under the same lock that send holds for its check, so a proof is either returned by a
  // receive or refused to its sender. It is never reset, which makes the refusal final for this
  // channel.
  state_->wait_over = true;
  if (state_->sender_gone) return std::unexpected(ProofWaitEnd::Closed);
  // A false result alone does not tell a stop from a timeout, so the token is asked. A departed
  // sender has already been reported as Closed, even if a stop was requested too.
  if (!woke && stop.stop_requested()) return std::unexpected(ProofWaitEnd::Stopped);
  return std::unexpected(ProofWaitEnd::TimedOut);
}

bool ApprovalProofReceiver::sender_alive() const {
  std::lock_guard lock(state_->mutex);
  return !state_->sender_gone;
}

std::pair<ApprovalProofSender, ApprovalProofReceiver> make_approval_proof_channel() {
  // Once the local pointer is gone the two ends hold the only references, a count of 2. Send
  // relies on this: a count of 1 means the receiver has been destroyed, so another long-lived copy
  // of the state would defeat its check.
  auto state = std::make_shared<detail::ProofChannelState>();
  return {ApprovalProofSender(state), ApprovalProofReceiver(state)};
}

// ---- Controller ----

UpdateSessionController::UpdateSessionController() : state_(std::make_shared<State>()) {}

UpdateSession UpdateSessionController::current() const {
  std::lock_guard lock(state_->session_mutex);
  return state_->session;
}

void UpdateSessionController::store(UpdateSession session) const {
  std::lock_guard lock(state_->session_mutex);
  state_->session = std::move(session);
}

bool UpdateSessionController::dismiss_finished() const {
  std::lock_guard lock(state_->session_mutex);
  if (state_->session.phase != "succeeded" && state_->session.phase != "failed") return false;
  state_->session = empty_update_session();
  return true;
}

// Success must be paired with end_running, or every later attempt returns false. The strong
// exchange does not fail spuriously, so false means that the flag was set.
bool UpdateSessionController::try_begin_running() const {
  bool expected = false;
  return state_->running.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                                 std::memory_order_acquire);
}

void UpdateSessionController::end_running() const { state_->running.store(false, std::memory_order_release); }
bool UpdateSessionController::running() const { return state_->running.load(std::memory_order_acquire); }

void UpdateSessionController::set_abandoned() const { state_->abandoned.store(true, std::memory_order_release); }
void UpdateSessionController::clear_abandoned() const {
  state_->abandoned.store(false, std::memory_order_release);
}
bool UpdateSessionController::abandoned() const { return state_->abandoned.load(std::memory_order_acquire); }

void UpdateSessionController::put_proof_sender(ApprovalProofSender sender) const {
  std::optional<ApprovalProofSender> dropped;
  {
    std::lock_guard lock(state_->slot_mutex);
    dropped = std::exchange(state_->slot, std::move(sender));
  }
  // The old sender closes its channel here, outside the slot lock.
}

std::optional<ApprovalProofSender> UpdateSessionController::take_proof_sender() const {
  std::lock_guard lock(state_->slot_mutex);
  // The exchange leaves the slot empty, so of two callers only one gets the sender. A plain move
  // would leave the optional engaged around a sender without state.
  return std::exchange(state_->slot, std::nullopt);
}

UpdateSession current_update_session(const UpdateSessionController& controller) { return controller.current(); }

void store_update_session(const UpdateSessionController& controller, UpdateSession session) {
  controller.store(std::move(session));
}

UpdateSessionSink update_session_sink(const DesktopApp& app, UpdateSessionEmitter emit) {
  UpdateSessionSink sink;
  if (auto controller = app.services.update_sessions) sink.sessions = *controller;
  sink.emit = std::move(emit);
  return sink;
}

// An exception from the serializer or the emitter becomes false, so a failed delivery cannot end
// the update that reports it.
bool emit_update_session(const UpdateSessionEmitter& emit, const UpdateSession& session) {
  if (!emit) return false;
  try {
    return emit(kUpdateSessionEvent, serialize_update_session(session));
  } catch (...) {
    return false;
  }
}

void publish_update_session(const UpdateSessionController& controller, const UpdateSessionEmitter& emit,
                            const UpdateSession& session) {
  if (controller.abandoned()) return;
  // Stored before it is emitted, so a listener that reads the controller on receiving the event
  // does not find the previous record.
  controller.store(session);
  (void)emit_update_session(emit, session);
}

void publish_update_session(const UpdateSessionSink& sink, const UpdateSession& session) {
  if (sink.sessions) publish_update_session(*sink.sessions, sink.emit, session);
}

void report_core_update_progress(const UpdateSessionSink& sink, std::uint8_t percent, std::string title,
                                 std::string detail) {
  if (!sink.sessions) return;
  UpdateSession session = sink.sessions->current();
  // A late report must not overwrite the approval prompt's text or bring a finished session back
  // to progress.
  if (session.phase != "preparing" && session.phase != "updating") return;
  // With 22 stored, a report of 10 keeps 22 and a report of 40 moves to 40; the title and detail
  // change in both cases.
  session.percent = std::max(session.percent, percent);
  session.title = std::move(title);
  session.detail = std::move(detail);
  publish_update_session(*sink.sessions, sink.emit, session);
}

bool update_session_active(const std::optional<UpdateSessionController>& controller) {
  return controller && is_active_update_phase(controller->current().phase);
}

bool update_session_active(const DesktopApp& app) {
  auto controller = app.services.update_sessions;
  return controller && is_active_update_phase(controller->current().phase);
}

}  // namespace tavik
