/*
 * Shows the diagnostic log in the desktop's file manager by running helper programs, and records
 * the request and its result as diagnostic events. Two D-Bus clients are tried first, since they
 * can point at the file itself; opening the folder is the last resort, and the first success ends
 * the search. Each helper is waited for, so the calling thread can block for up to three time
 * limits in a row. The command texts built here carry placeholders instead of the log's location,
 * so that it stays out of the events.
 */
#include "shell/diagnostics_reveal.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/child_process.h"
#include "records/diagnostics.h"
#include "support/env.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPlaceholder = "<diagnostic-log>";
constexpr std::string_view kFolderPlaceholder = "<diagnostic-log-folder>";

// NotStarted means no process ran; Failed covers a nonzero exit, a signal and a missed deadline.
// The user's message depends on the difference.
enum class RunStatus { Succeeded, NotStarted, Failed };

// Runs a program with output to the null device and waits at most `wait`; a child still running
// then is killed with its group and counts as failed.
RunStatus run_bounded(const fs::path& program, const std::vector<std::string>& args, const Environment& env,
                      const RevealPrograms& programs) {
  // A helper that is not installed is caught before anything is spawned, so the caller can go on
  // to the next one without waiting.
  if (::access(program.c_str(), X_OK) != 0) return RunStatus::NotStarted;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn(
      {program.string(), std::move(argv), env.entries(), SpawnOutput::Null});
  if (!child) return RunStatus::NotStarted;
  child->set_fallback_step(programs.poll);
  // Dropping a child still running at the deadline kills its group.
  const WaitResult waited = child->wait(std::chrono::steady_clock::now() + programs.wait);
  if (waited.end != WaitEnd::Exited) return RunStatus::Failed;
  // The exit code means something only after a normal exit, so that is tested first: a child ended
  // by a signal fails here whatever its code bits hold.
  return WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0 ? RunStatus::Succeeded : RunStatus::Failed;
}

std::string command_text(const fs::path& program, std::string_view rest) {
  return program.string() + " " + std::string(rest);
}

DiagnosticEvent reveal_event(std::string outcome, std::optional<std::string> code, std::string detail) {
  return diagnostic_event("diagnostic_log", std::move(outcome),
                          {.code = std::move(code), .detail = std::move(detail), .phase = "support"});
}

}  // namespace

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are taken as unsigned because a negative char would give a negative index into kHex. A
  // UTF-8 "é" is two bytes and becomes "%C3%A9".
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

RevealResult reveal_in_file_manager(const fs::path& file, const Environment& env, const RevealPrograms& programs) {
  const std::string uri = file_uri(file);
  const std::string show_items = "org.freedesktop.FileManager1.ShowItems";
  // gdbus parses the list as GVariant text. The quotes around the URI hold because file_uri turns
  // a quote in the path into %27. The last argument fills the method's second parameter, the
  // startup id.
  if (run_bounded(programs.gdbus,
                  {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                   "/org/freedesktop/FileManager1", "--method", show_items, "['" + uri + "']", ""},
                  env, programs) == RunStatus::Succeeded) {
    return {RevealStatus::Revealed,
            command_text(programs.gdbus, "call --session --dest org.freedesktop.FileManager1 --object-path "
                                         "/org/freedesktop/FileManager1 --method " + show_items + " " +
                                             std::string(kLogPlaceholder))};
  }
  // The same call for systems where gdbus is missing or failed. Asking for the reply makes
  // dbus-send wait for it, so a refusal shows in the exit code. Commas separate array items here,
  // and file_uri has encoded any in the path as %2C.
  if (run_bounded(programs.dbus_send,
                  {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                   show_items, "array:string:" + uri, "string:"},
                  env, programs) == RunStatus::Succeeded) {
    return {RevealStatus::Revealed,
            command_text(programs.dbus_send, "--session --print-reply --dest=org.freedesktop.FileManager1 "
                                             "/org/freedesktop/FileManager1 " + show_items + " " +
                                                 std::string(kLogPlaceholder))};
  }
  const std::string open_text = command_text(programs.xdg_open, kFolderPlaceholder);
  // The folder is passed because opening the log itself would start a text viewer. Only this last
  // program's outcome is reported: if gdbus failed and xdg-open is missing, the result is
  // NotStarted.
  switch (run_bounded(programs.xdg_open, {file.parent_path().string()}, env, programs)) {
    case RunStatus::Succeeded: return {RevealStatus::Revealed, open_text};
    case RunStatus::NotStarted: return {RevealStatus::NotStarted, open_text};
    case RunStatus::Failed: break;
  }
  return {RevealStatus::Rejected, open_text};
}

ActionResponse desktop_reveal_diagnostic_log(const AppHandle& app, const RevealSeam& reveal) {
  // Recorded before any step that can fail, so the request is noted even if nothing is revealed.
  append_diagnostic_event(app, reveal_event("requested", std::nullopt,
                                            "The user requested the local privacy-safe startup log."));
  auto path = diagnostic_log_path(app);
  if (!path) return failed_action_response(path.error());

  std::string failure;
  // Stands in the failure event when the log does not exist and no command has run; otherwise the
  // reveal's own text replaces it.
  std::string command = command_text(RevealPrograms{}.xdg_open, kFolderPlaceholder);
  std::error_code ec;
  // With the error code passed, a failed lookup counts as a missing file instead of throwing.
  if (!fs::exists(*path, ec)) {
    failure = "The local diagnostic log has not been created yet.";
  } else {
    RevealResult result = reveal ? reveal(*path, app.environment()) : reveal_in_file_manager(*path, app.environment());
    command = result.command;
    if (result.status == RevealStatus::Revealed) {
      DiagnosticEvent done = reveal_event("revealed", std::nullopt,
                                          "The operating system confirmed the diagnostic log reveal command.");
      done.context.command = command;
      // Revealed comes from run_bounded only after exit code 0, so the result need not carry the
      // code.
      done.context.exit_code = 0;
      append_diagnostic_event(app, done);
      return action_response(true, "Revealed the privacy-safe startup log in the file manager.");
    }
    failure = result.status == RevealStatus::NotStarted
                  ? "The operating system could not start the diagnostic log reveal command."
                  : "The operating system rejected the diagnostic log reveal command.";
  }
  // A missing log and an unsuccessful command both end here with one code; the failure text tells
  // them apart.
  DiagnosticEvent failed = reveal_event("failed", "diagnostic_reveal_failed", failure);
  failed.context.command = command;
  // The helpers' output went to the null device, so the message itself fills this field.
  failed.context.stderr_preview = failure;
  append_diagnostic_event(app, failed);
  return failed_action_response(failure);
}

}  // namespace tavik
