// The privacy-safe diagnostic log: logs/desktop-startup.jsonl under the application data
// directory, one compact JSON object per line, mode 0600, rotated to .jsonl.1 at 2 MiB. Any thread
// may append; appending never fails the caller (an event that cannot be written is dropped) and
// never waits on a retry. Free texts are cleaned of line breaks, the user's home and session
// tokens. The session id, sequence counter, log lock and last support code are process-wide and
// live here alone; tests reset them with reset_diagnostic_state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "support/clock.h"

namespace tavik {

inline constexpr const char* kDiagnosticSchema = "qen-tavik-desktop-diagnostic.v2";
inline constexpr std::uint64_t kDiagnosticRotateBytes = 2'097'152;
inline constexpr const char* kRedactedSession = "[redacted-session]";

struct DiagnosticContext {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> remaining_budget_ms;
  std::optional<std::uint64_t> stdout_bytes;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> phase;
  std::optional<std::string> runtime_kind;
  std::optional<std::string> runtime_selection;
  std::optional<std::string> command;
  std::optional<std::string> stderr_preview;
};

struct DiagnosticEvent {
  std::string event;    // snake_case, written unchanged
  std::string outcome;  // "started", "succeeded", "failed", "recovery", "rejected", ...
  std::optional<std::string> code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> core_version;
  std::optional<std::string> detail;
  DiagnosticContext context;
};

// The fields most events set, in DiagnosticEvent's order, for designated initialisers; `phase`
// goes to the context. The rest of the context is set on the result.
//   diagnostic_event("core_warmup", "retrying", {.code = "...", .duration_ms = ms, .phase = "core_warmup"})
struct DiagnosticFields {
  std::optional<std::string> code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> core_version;
  std::optional<std::string> detail;
  std::optional<std::string> phase;
};
DiagnosticEvent diagnostic_event(std::string event, std::string outcome, DiagnosticFields fields = {});

void append_diagnostic_event(const AppHandle& app, const DiagnosticEvent& event);

// The same append, telling why an event was dropped (the texts are fixed sentences).
std::expected<void, std::string> try_append_diagnostic_event(const AppHandle& app, const DiagnosticEvent& event);

// The code of the latest "failed", "recovery" or "rejected" event that carried one.
std::optional<std::string> last_support_code();

// <data dir>/logs/desktop-startup.jsonl, or "The Desktop application data directory is unavailable.".
std::expected<std::filesystem::path, std::string> diagnostic_log_path(const AppHandle& app);

// Line breaks and tabs to spaces, HOME and USERPROFILE to "~", session tokens redacted, white
// space collapsed, cut to max_chars scalars.
std::string sanitize_diagnostic_text(std::string_view text, std::size_t max_chars, const Environment& env);
std::string redact_session_tokens(std::string_view text, std::string_view marker);

// The diagnostic session id of this process ("<pid>-<epoch ms>"), made at the first event.
std::string diagnostic_session_id();

// "linux" and the machine word of uname (x86_64, aarch64).
std::string_view diagnostic_platform();
std::string_view diagnostic_architecture();

// Tests only: forget the session, restart the sequence at 1, clear the support code, and read
// time from the given clock (the system clock when null).
void reset_diagnostic_state(const WallClock* clock = nullptr);

}  // namespace tavik
