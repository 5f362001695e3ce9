/*
 * Turns a Core update error into three texts for different readers: a stable code for programs, a
 * technical sentence with the full detail for logs, and a user sentence. Code and summary are
 * looked up by kind index in two parallel tables, so table order and enum order must stay the
 * same. Raw command output passes through one word-limiting cleaner before it reaches a user. The
 * same cleaner supplies the detail when a failed CLI reply has no usable message of its own.
 */
#include "core_update/errors.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core_update/support.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {

namespace {
using K = CoreUpdateError::Kind;

// Indexed by the enum value, so a new kind needs its entry at the same position here and in the
// summaries. Too many entries do not compile, but a missing one silently leaves an empty text at
// the end.
constexpr std::array<std::string_view, CoreUpdateError::kKindCount> kCodes = {
    "core_update_unsupported_platform",  "core_update_release_feed",    "core_update_missing_assets",
    "core_update_untrusted_asset_url",   "core_update_invalid_manifest", "core_update_integrity_failed",
    "core_update_stage_failed",          "core_update_daemon_stop_failed",
    "core_update_candidate_preflight",   "core_update_rolled_back",
    "core_update_protected_app_needs_approval", "core_update_protected_app_reconnect_failed",
    "core_update_failed",
};

// Kinds 3, 4 and 5 share one sentence on purpose of display: the user sees a single verification
// failure, and only the code and the log text tell them apart.
constexpr std::array<std::string_view, CoreUpdateError::kKindCount> kSummaries = {
    "Automatic Core updates are not available on this platform.",
    "The Core release service could not be reached.",
    "No signed Core sidecar is published for the installed release channel on this platform yet.",
    "Desktop could not verify the downloaded Core.",
    "Desktop could not verify the downloaded Core.",
    "Desktop could not verify the downloaded Core.",
    "The Core update could not be staged locally.",
    "The current Core daemon could not be stopped safely.",
    "The new Core did not pass Desktop's local checks.",
    "The new Tavik CLI did not come online, so the previous version was restored.",
    "Reconnecting a protected app needed a fresh approval.",
    "A protected app could not be reconnected after the update.",
    "The existing Core installation could not update itself.",
};

// The release feed's host answered, but with an error status or nothing usable.
constexpr std::string_view kReleaseFeedAnswered = "The Core release service did not send a usable answer.";

// ASCII white space only, independent of the locale. Bytes of multi-byte UTF-8 characters are 0x80
// or above and never match, so splitting here cannot cut a character.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// True when a rollback detail speaks of internal state or holds a slash or backslash, as file
// paths do. The search is case-sensitive and broad: even "and/or" hides the whole detail.
bool rolled_back_detail_hidden(std::string_view detail) {
  for (std::string_view needle : {"Expected state file", "daemon-state", "approval center", "/", "\\"}) {
    if (detail.find(needle) != std::string_view::npos) return true;
  }
  return false;
}
}  // namespace

std::string_view core_update_error_code(const CoreUpdateError& error) { return kCodes[error.kind_index()]; }

std::string describe_core_update_error(const CoreUpdateError& e) {
  switch (e.kind()) {
    case K::UnsupportedPlatform: return "Core updates are unavailable on this platform";
    case K::ReleaseFeed: return "The Core release feed could not be loaded: " + e.detail();
    case K::MissingAssets: return "The Core release is missing required assets";
    case K::UntrustedAssetUrl: return "The Core release asset URL is not trusted";
    case K::InvalidManifest: return "The Core update manifest is invalid: " + e.detail();
    case K::IntegrityFailed: return "The Core update artifact failed integrity verification";
    case K::StageFailed: return "The Core update could not be staged: " + e.detail();
    case K::DaemonStopFailed: return "The running Core daemon could not be stopped safely";
    case K::CandidatePreflight: return "The Core candidate failed its bootstrap preflight: " + e.detail();
    case K::RolledBack: return "The Core update failed after activation and was rolled back: " + e.detail();
    case K::ProtectedAppNeedsApproval:
      return "Protected app " + e.app() + " needs a fresh approval before it can be reconnected: " + e.detail();
    case K::ProtectedAppReconnectFailed:
      return "Protected app " + e.app() + " could not be reconnected: " + e.detail();
    case K::UpdateFailed: return "The Core update failed: " + e.detail();
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that check
  // enum switches can point out a new kind without a text.
  return {};
}

std::string_view core_update_error_summary(std::size_t kind_index) {
  return kind_index < kSummaries.size() ? kSummaries[kind_index] : std::string_view{};
}

// Starts from the fixed summary and adds a cleaned detail for four kinds only. A rollback with the
// detail "exited\nwith code 3" ends in "was restored. exited with code 3", while "cannot open
// /tmp/x" gives the summary alone because of the slash.
std::string core_update_error_user_text(const CoreUpdateError& e) {
  std::string summary(core_update_error_summary(e.kind_index()));
  switch (e.kind()) {
    case K::CandidatePreflight:
    case K::ProtectedAppNeedsApproval:
    case K::ProtectedAppReconnectFailed:
    case K::RolledBack: {
      std::string detail = summarize_command_output(e.detail());
      if (detail.empty()) return summary;
      // Tested on the cleaned text, where line breaks are already single spaces, so "approval" and
      // "center" on two lines still match.
      if (e.kind() == K::RolledBack && rolled_back_detail_hidden(detail)) return summary;
      return summary + " " + detail;
    }
    case K::ReleaseFeed: return e.host_unreachable() ? summary : std::string(kReleaseFeedAnswered);
    // The detail of these kinds, such as a staging failure, stays out of the user text and appears
    // only in the display text.
    default: return summary;
  }
}

// Decoding comes first, so the words are cut from valid text. The limit counts words, not bytes:
// one long run without white space is kept whole.
std::string summarize_command_output(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string out;
  std::size_t words = 0;
  std::size_t i = 0;
  while (i < text.size() && words < 32) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space ends here; otherwise an empty word would add a stray space at the end.
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (!out.empty()) out += ' ';
    out.append(text, start, i - start);
    ++words;
  }
  return out;
}

// Takes the detail from the first source that has one: the JSON message on standard output, then
// standard error, then standard output as plain text. If all are blank the detail stays empty.
CoreUpdateError parse_core_cli_error(std::string_view app, std::string_view out, std::string_view err) {
  std::string code;
  std::string detail;
  // With exceptions off, output that is not JSON gives a discarded value, which is not an object,
  // so both lookups are skipped.
  auto doc = nlohmann::json::parse(out.begin(), out.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) {
      const auto& message = it->get_ref<const std::string&>();
      // A blank message counts as missing. One with text is kept whole and untrimmed for the log;
      // the user text shortens it later.
      if (!trim(message).empty()) detail = message;
    }
  }
  if (detail.empty()) {
    detail = summarize_command_output(err);
    if (detail.empty()) detail = summarize_command_output(out);
  }
  // The last underscore belongs to the prefix: "approval_gate_expired" asks for a fresh approval,
  // while "approval_gate" or no code at all becomes a reconnect failure.
  const bool gate = code.size() >= 14 && code.starts_with("approval_gate_");
  return gate ? CoreUpdateError::protected_app_needs_approval(std::string(app), std::move(detail))
              : CoreUpdateError::protected_app_reconnect_failed(std::string(app), std::move(detail));
}

}  // namespace tavik
