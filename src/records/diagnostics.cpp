/*
 * Appends diagnostic events to a log under the application's data directory, one JSON line each,
 * using state shared by the whole process. An event first updates the remembered support code;
 * then its previews and detail are cleaned of home paths and session tokens. Under the log lock it
 * gets a time and a sequence number, a full log is moved aside, and the line is appended. The try
 * form reports failures, while the plain append drops them.
 */
#include "records/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/atomic_file.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/session_token.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using Json = nlohmann::ordered_json;

// The session id and the support code have locks of their own, so reading them does not wait for a
// file write. The clock is atomic because it is read under the log lock in one place and under the
// session lock in another.
struct DiagnosticState {
  std::mutex log_lock;
  std::atomic<std::uint64_t> sequence{1};
  std::mutex session_lock;
  std::optional<std::string> session_id;
  std::mutex support_lock;
  std::optional<std::string> support_code;
  std::atomic<const WallClock*> clock{nullptr};
};

DiagnosticState& state() {
  static DiagnosticState instance;
  return instance;
}

const WallClock& diagnostic_clock() {
  const WallClock* clock = state().clock.load();
  return clock != nullptr ? *clock : system_wall_clock();
}

bool touches_support_code(std::string_view outcome) {
  return outcome == "failed" || outcome == "recovery" || outcome == "rejected";
}

// Keeps the latest code of a failed, recovery or rejected event. Other outcomes leave it alone, so
// a later success does not clear it.
void remember_support_code(const DiagnosticEvent& event) {
  if (!event.code || !touches_support_code(event.outcome)) return;
  std::lock_guard guard(state().support_lock);
  state().support_code = *event.code;
}

// Text that is empty once cleaned counts as absent.
std::optional<std::string> sanitized(const std::optional<std::string>& text, std::size_t max_chars,
                                     const Environment& env) {
  if (!text) return std::nullopt;
  std::string clean = sanitize_diagnostic_text(*text, max_chars, env);
  if (clean.empty()) return std::nullopt;
  return clean;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty; the caller skips an empty home for that
// reason.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Sets length even when the answer is false, since the caller advances by it to step over whole
// characters. pos must lie inside the text.
bool ends_token(std::string_view text, std::size_t pos, std::size_t& length) {
  const Utf8Step step = utf8_step(text, pos);
  length = step.length;
  if (step.valid && is_unicode_white_space(step.scalar)) return true;
  const char c = text[pos];
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
}

// The three cleaned texts come in as parameters because the event still holds the raw ones, which
// must not be written here. Keys appear in the line in the order they are set.
Json encode_event(const DiagnosticEvent& event, const std::string& timestamp, std::uint64_t sequence,
                  const std::string& app_version, const std::optional<std::string>& runtime_selection,
                  const std::optional<std::string>& stderr_preview, const std::optional<std::string>& detail) {
  const DiagnosticContext& context = event.context;
  Json out = Json::object();
  out["schema"] = kDiagnosticSchema;
  out["timestamp"] = timestamp;
  out["sessionId"] = diagnostic_session_id();
  out["sequence"] = sequence;
  out["appVersion"] = app_version;
  out["platform"] = diagnostic_platform();
  out["architecture"] = diagnostic_architecture();
  out["processId"] = static_cast<std::uint32_t>(::getpid());
  out["event"] = event.event;
  out["outcome"] = event.outcome;
  put_if_present(out, "code", event.code);
  put_if_present(out, "durationMs", event.duration_ms);
  put_if_present(out, "coreVersion", event.core_version);
  put_if_present(out, "phase", context.phase);
  put_if_present(out, "runtimeKind", context.runtime_kind);
  put_if_present(out, "runtimeSelection", runtime_selection);
  put_if_present(out, "command", context.command);
  put_if_present(out, "timeoutMs", context.timeout_ms);
  put_if_present(out, "remainingBudgetMs", context.remaining_budget_ms);
  put_if_present(out, "exitCode", context.exit_code);
  put_if_present(out, "stdoutBytes", context.stdout_bytes);
  put_if_present(out, "stderrPreview", stderr_preview);
  put_if_present(out, "detail", detail);
  return out;
}

// Rotates at the size limit; nothing to do while the log does not exist yet.
std::expected<void, std::string> rotate_if_full(const std::filesystem::path& log) {
  struct stat info {};
  if (::stat(log.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < kDiagnosticRotateBytes) return {};
  std::filesystem::path previous = log;
  // desktop-startup.jsonl becomes desktop-startup.jsonl.1. One older log is kept, and each
  // rotation replaces it.
  previous.replace_extension("jsonl.1");
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("The previous diagnostic log could not be replaced.");
  }
  if (::rename(log.c_str(), previous.c_str()) != 0) return std::unexpected("The diagnostic log could not be rotated.");
  return {};
}

std::expected<void, std::string> append_line(const std::filesystem::path& log, std::string_view line) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("The local diagnostic log could not be opened.");
  // The mode given to open applies only to a file it creates; this also narrows a log that already
  // exists with wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::unexpected("The local diagnostic log permissions could not be secured.");
  }
  const bool written = write_fully(fd, line) == 0;
  ::close(fd);
  if (!written) return std::unexpected("The local diagnostic event could not be written.");
  return {};
}

struct MachineWords {
  std::string architecture;
};

// Asked of the system once and kept for the life of the process, so the view that
// diagnostic_architecture returns stays valid.
const MachineWords& machine_words() {
  static const MachineWords words = [] {
    struct utsname name {};
    return MachineWords{::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown")};
  }();
  return words;
}

}  // namespace

std::string_view diagnostic_platform() { return "linux"; }
std::string_view diagnostic_architecture() { return machine_words().architecture; }

// Made on first use and then unchanged until a reset: process 4242 starting 1500 ms after the
// epoch gives "4242-1500". A clock set before the epoch counts as 0.
std::string diagnostic_session_id() {
  std::lock_guard guard(state().session_lock);
  if (!state().session_id) {
    const auto since_epoch = diagnostic_clock().now().time_since_epoch();
    const auto ms = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    state().session_id = std::to_string(::getpid()) + "-" + std::to_string(ms);
  }
  return *state().session_id;
}

std::optional<std::string> last_support_code() {
  std::lock_guard guard(state().support_lock);
  return state().support_code;
}

// Starts the sequence at 1 again and forgets the session id and support code. The clock is
// borrowed and must outlive its use here; null selects the system clock. Taking the three locks
// together avoids a deadlock with an append, which holds the log lock while it asks for the
// session id.
void reset_diagnostic_state(const WallClock* clock) {
  DiagnosticState& s = state();
  std::scoped_lock guard(s.log_lock, s.session_lock, s.support_lock);
  s.sequence.store(1);
  s.session_id.reset();
  s.support_code.reset();
  s.clock.store(clock);
}

std::expected<std::filesystem::path, std::string> diagnostic_log_path(const AppHandle& app) {
  if (!app.data_dir) return std::unexpected("The Desktop application data directory is unavailable.");
  return *app.data_dir / "logs" / "desktop-startup.jsonl";
}

std::string redact_session_tokens(std::string_view text, std::string_view marker) {
  // An empty marker would match at every position, and at a closing quote the loop would never
  // move forward.
  if (marker.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t found = text.find(marker, pos); found != std::string_view::npos; found = text.find(marker, pos)) {
    out.append(text.substr(pos, found - pos));
    out += kRedactedSession;
    // The marker goes along with the token, up to white space, a quote or a closing bracket. In
    // tavik-token=abc" x, the part before the quote is replaced and the rest is kept.
    std::size_t end = found + marker.size();
    std::size_t length = 0;
    while (end < text.size() && !ends_token(text, end, length)) end += length;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string sanitize_diagnostic_text(std::string_view text, std::size_t max_chars, const Environment& env) {
  std::string clean(text);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const auto home = env.get(name);
    // A home of "/" would turn every separator into "~" and make paths unreadable.
    if (!home || home->empty() || *home == "/" || !is_valid_utf8(*home)) continue;
    replace_all(clean, *home, "~");
  }
  // The form with "#" goes first; the other way round, the "#" would be left standing before the
  // replacement. The last of the three passes finds tokens by their own prefix, where neither
  // marker precedes them.
  clean = redact_session_tokens(clean, "#tavik-token=");
  clean = redact_session_tokens(clean, "tavik-token=");
  clean = redact_session_tokens(clean, std::string(kSessionTokenPrefix) + ".");
  clean = collapse_white_space(clean);
  // Cut last, so the limit counts the cleaned text and a home path is not cut in half before it
  // can be matched.
  return std::string(truncate_scalars(clean, max_chars));
}

std::expected<void, std::string> try_append_diagnostic_event(const AppHandle& app, const DiagnosticEvent& event) {
  // Done before any file work, so the code is remembered even when the log cannot be written.
  remember_support_code(event);
  diagnostic_session_id();
  const Environment& env = app.environment();
  const auto runtime_selection = sanitized(event.context.runtime_selection, 2000, env);
  const auto stderr_preview = sanitized(event.context.stderr_preview, 800, env);
  const auto detail = sanitized(event.detail, 2000, env);

  // Held through rotation and writing, so threads cannot rotate at the same time and lines land in
  // sequence order.
  std::lock_guard guard(state().log_lock);
  const std::string timestamp = format_rfc3339(diagnostic_clock().now(), Rfc3339Precision::Milliseconds);
  // The number is used up even if a later step fails, so the log can show a gap.
  const std::uint64_t sequence = state().sequence.fetch_add(1);
  const auto log = diagnostic_log_path(app);
  if (!log) return std::unexpected(log.error());
  const std::filesystem::path parent = log->parent_path();
  if (parent.empty()) return std::unexpected("The local diagnostic directory is unavailable.");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected("The local diagnostic directory could not be created.");
  if (auto rotated = rotate_if_full(*log); !rotated) return rotated;
  std::string line;
  try {
    line = write_json_compact(
        encode_event(event, timestamp, sequence, app.version, runtime_selection, stderr_preview, detail));
  } catch (const std::exception&) {
    // The log has not been opened yet, so a failed encoding leaves no partial line.
    return std::unexpected("The local diagnostic event could not be encoded.");
  }
  line.push_back('\n');
  return append_line(*log, line);
}

// Of the context only the phase is filled; the other context fields keep their defaults for the
// caller to set.
DiagnosticEvent diagnostic_event(std::string event, std::string outcome, DiagnosticFields fields) {
  DiagnosticEvent built;
  built.event = std::move(event);
  built.outcome = std::move(outcome);
  built.code = std::move(fields.code);
  built.duration_ms = fields.duration_ms;
  built.core_version = std::move(fields.core_version);
  built.detail = std::move(fields.detail);
  built.context.phase = std::move(fields.phase);
  return built;
}

void append_diagnostic_event(const AppHandle& app, const DiagnosticEvent& event) {
  try {
    (void)try_append_diagnostic_event(app, event);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace tavik
