// The visible Core update session: the approval gate (the Core's approval-gate.json, else its gate
// command), the prompt and the wait for proof, the forced update with the proof and the session's
// background staging, and every step published as an UpdateSession. The session runs on its own
// owned thread, one at a time (the controller's running flag); the proof wait ends at its deadline,
// when the channel closes or when the application quits. Never returns an error: every outcome is
// a published record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_update/apply.h"
#include "core_update/types.h"
#include "core_update/update_session.h"

namespace tavik {

inline constexpr const char* kTrayUpdateE2eVariable = "QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE";
inline constexpr const char* kApprovalGateFile = "approval-gate.json";
inline constexpr const char* kGateUndecided =
    "Desktop could not check whether this update needs approval, so the update did not start. Try the update again.";
inline constexpr const char* kPromptExpired = "The approval prompt expired. Start the update again when you can confirm it.";
inline constexpr const char* kPromptClosed = "The approval prompt closed before the update could continue.";
inline constexpr const char* kBothProofs = "Enter the approval password or the authenticator code, never both.";
inline constexpr const char* kPasswordNeeded = "Enter your local approval password to continue this update.";
inline constexpr const char* kCodeNeeded =
    "Enter the authenticator code. Tavik does not ask for the password when MFA is on.";

inline constexpr const char* kNoCoreToUpdate =
    "Tavik CLI was not found on this computer, so there was nothing to check or update.";
inline constexpr const char* kUpdateCheckUnfinished =
    "The update check did not finish, so nothing was changed. Try the update again.";

enum class ApprovalMethod : std::uint8_t { None, Password, Totp };

// "password", "totp", or nothing for None.
std::optional<std::string> approval_method_word(ApprovalMethod method);
// The session's proofMethod back as a method: anything but "password" or "totp" is None.
ApprovalMethod approval_method_from_word(const std::optional<std::string>& word);

// What approval-gate.json decides: a method, or nothing when the Core's gate command must decide.
std::optional<ApprovalMethod> approval_method_from_gate_file(std::string_view text);
// The gate command's standard output: a method, or nothing when it cannot decide.
std::optional<ApprovalMethod> approval_method_from_gate_reply(std::string_view stdout_bytes);
// The whole gate: the file in the Core home, then the discovered Core's gate command; nothing: undecided.
std::optional<ApprovalMethod> decide_approval_method(const AppHandle& app, const CoreUpdateServices& services);

// Nothing when the proof fits the method; else the sentence to show.
std::optional<std::string> validate_approval_proof(ApprovalMethod method, const ApprovalProof& proof);

// What a session knows when its update has answered.
struct FinishedUpdate {
  std::string channel;
  std::optional<std::string> method;      // the session's proofMethod
  std::optional<std::string> version;     // the version the session found at its start
  bool core_found = false;                // whether the session found a Core at its start
};

// The session's last record for the update's status. Only a check of a Core that answered reads
// as up to date: a status that means nothing was checked (no Core, a check that never ended, a
// word no writer gives) is a failure, and a Core updated outside this application says so. A
// session that found no Core names no version and says why nothing was updated.
UpdateSession finished_update_session(const FinishedUpdate& update, const CoreUpdateStatus& status,
                                      const UpdateSession& current);

// What one session runs with: the application, its Core update controller and session controller,
// and the update services (whose session sink publishes to the same controller).
struct VisibleSessionContext {
  AppHandle app;
  std::shared_ptr<CoreUpdateController> updates;
  UpdateSessionController sessions;
  std::shared_ptr<const CoreUpdateServices> services;
};

// The whole session; returns after its last publication, with the Core update status recorded
// when the update ran.
void run_core_update_session(const VisibleSessionContext& context);
// The session thread's body: the session, then the running flag is cleared.
void run_update_session_thread(const VisibleSessionContext& context);

}  // namespace tavik
