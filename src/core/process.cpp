/*
 * Starts the Core executable with a prepared argument list and environment, waits for it under a
 * deadline, and turns the way the run ended into raw output or a CoreError. The bootstrap read and
 * the version probe are built on that one runner and do their own decoding and checking of the
 * bytes. A run that exits with a failure status still counts as finished, so callers have to test
 * `status` before they use the output. When the Core refuses the bootstrap command, a second run
 * asks for its version so that the error can name it. Nothing is kept between calls: environment,
 * clock, time limits and stop token arrive in the settings.
 */
#include "core/process.h"

#include <sys/wait.h>

#include <algorithm>

#include "core/discovery.h"
#include "platform/posix/child_process.h"
#include "support/ascii.h"
#include "support/rfc3339.h"
#include "support/secret.h"
#include "support/self_executable.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// Replaces the first entry for this name in place, or appends one. The "=" belongs to the prefix
// so that QEN_TAVIK_DESKTOP does not match the longer QEN_TAVIK_DESKTOP_RUNTIME_OWNER, which
// begins with the same letters.
void set_entry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& entry : entries) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  entries.push_back(prefix + value);
}

// Looks for the mount marker anywhere in the path, after turning backslashes into slashes and
// lowering ASCII letters, so "/TMP/.Mount_x/core" matches too. A match keeps the path from being
// announced as the runtime owner.
bool is_mounted_image_path(const std::string& canonical) {
  std::string folded = decode_utf8_lossy(canonical);
  std::replace(folded.begin(), folded.end(), '\\', '/');
  ascii_lower_in_place(folded);
  return folded.find("/tmp/.mount_") != std::string::npos || folded.find("/private/tmp/.mount_") != std::string::npos;
}

}  // namespace

std::string core_action_failure_text() {
  return "Core could not complete the local action. Open diagnostics and use support code core_command_failed.";
}

std::vector<std::string> core_child_environment(const std::filesystem::path& core, const Environment& base,
                                                const std::optional<std::filesystem::path>& self_executable,
                                                const EnvPairs& extra_env) {
  // Later calls to set_entry win over earlier ones, so the order here is the order of precedence:
  // inherited entries, the Desktop's own, then the extra pairs.
  std::vector<std::string> entries = base.entries();
  set_entry(entries, "QEN_TAVIK_DESKTOP", "1");
  // With an error code, canonical() reports a path it cannot resolve instead of throwing. In that
  // case, as for a mounted image, the owner entry stays as `base` had it.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(core, ec);
  if (!ec && !is_mounted_image_path(canonical.string())) {
    set_entry(entries, "QEN_TAVIK_DESKTOP_RUNTIME_OWNER", canonical.string());
  }
  // A path given in the settings is used as it stands; self_executable_path() is asked only
  // without one. If that yields nothing either, the hook proxy entry is not written.
  auto self = self_executable ? self_executable->string() : self_executable_path();
  if (self) set_entry(entries, "QEN_TAVIK_DESKTOP_HOOK_PROXY", *self);
  for (const auto& [name, value] : extra_env) set_entry(entries, name, value);
  return entries;
}

std::expected<CoreCommandOutput, CoreError> run_core_command(const std::filesystem::path& core,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout,
                                                             const EnvPairs& extra_env,
                                                             const CoreRunSettings& settings) {
  // The first argument is the program's own path, as the exec convention expects. The others stay
  // separate strings, so spaces or quotes inside them need no escaping.
  std::vector<std::string> argv{core.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnRequest request{core.string(), std::move(argv),
                       core_child_environment(core, *settings.env, settings.self_executable, extra_env),
                       SpawnOutput::Pipes};
  auto child = ChildProcess::spawn(request);
  // The extra pairs may carry an approval secret: the child has its copy, ours is wiped.
  if (!extra_env.empty()) wipe_secrets(request.envp);
  // Checked after the wipe, so that our copy of the environment is cleared when the spawn fails as
  // well.
  if (!child) return std::unexpected(CoreError::command_failed(core_action_failure_text()));
  child->set_fallback_step(settings.timing.poll_interval);
  // The steady clock keeps the deadline in place when the wall clock is set forward or back during
  // the run.
  auto run = child->capture(std::chrono::steady_clock::now() + timeout, kCoreOutputLimit, settings.stop);
  switch (run.end) {
    case CaptureEnd::Finished:
      // The status goes out unjudged: a Core that printed an error and exited with 1 also lands
      // here, with both streams intact.
      return CoreCommandOutput{std::move(run.stdout_bytes), std::move(run.stderr_bytes), run.status};
    case CaptureEnd::DeadlinePassed: return std::unexpected(CoreError::timeout());
    case CaptureEnd::OutputTooLarge: return std::unexpected(CoreError::output_too_large());
    case CaptureEnd::Stopped: return std::unexpected(CoreError::command_failed(std::string(kCoreRunStoppedText)));
    // Leaves the switch for the return below, which gives the same error as a failed spawn.
    case CaptureEnd::Failed: break;
  }
  return std::unexpected(CoreError::command_failed(core_action_failure_text()));
}

std::expected<CoreCommandOutput, CoreError> run_discovered_core_command(const std::vector<std::string>& args,
                                                                        const AppHandle& app,
                                                                        const CoreRunSettings& settings) {
  auto found = discover_core(app);
  if (!found) return std::unexpected(found.error());
  return run_core_command(found->path, args, settings.timing.discovered_timeout, {}, settings);
}

}  // namespace tavik

namespace tavik {
namespace {

// Needs both the word "desktop" and one of the refusal phrases, in any letter case and anywhere in
// the text. "invalid choice: 'desktop'" counts as a refusal; "invalid choice: 'status'" does not,
// and neither does a crash that merely mentions the desktop.
bool is_desktop_refusal(const std::string& stderr_bytes) {
  std::string text(trim_white_space(decode_utf8_lossy(stderr_bytes)));
  if (text.empty()) return false;
  ascii_lower_in_place(text);
  if (text.find("desktop") == std::string::npos) return false;
  for (const char* refusal : {"invalid choice", "unrecognized arguments", "unrecognized command", "unknown command"}) {
    if (text.find(refusal) != std::string::npos) return true;
  }
  return false;
}

// "The Core at PATH exited with status N." (or "was ended by signal N."), from a raw wait status.
std::string describe_failed_core_run(const std::filesystem::path& core, int wait_status) {
  const std::string at = "The Core at " + core.string();
  // A raw wait status packs the exit code and the signal together, so it has to be unpacked before
  // it is shown: on Linux, exit code 2 arrives as 512. A status that is neither an exit nor a
  // signal is printed as the raw number.
  if (WIFSIGNALED(wait_status)) return at + " was ended by signal " + std::to_string(WTERMSIG(wait_status)) + ".";
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
  return at + " exited with status " + std::to_string(code) + ".";
}

// The code is taken from a command_failed error with no text, so the log carries the same code as
// the error the caller returns.
DiagnosticEvent failed_bootstrap_event(const std::string& said, const CoreCommandOutput& run) {
  DiagnosticEvent event = diagnostic_event("core_command", "failed",
                                           {.code = std::string(core_error_code(CoreError::command_failed(""))),
                                            .detail = said,
                                            .phase = "core_bootstrap"});
  // Set for a normal exit only. After a signal there is no exit code, and the detail text names
  // the signal instead.
  if (WIFEXITED(run.status)) event.context.exit_code = WEXITSTATUS(run.status);
  event.context.command = "desktop bootstrap --json";
  const std::string line = first_error_line(run.stderr_bytes);
  if (!line.empty()) event.context.stderr_preview = line;
  return event;
}

}  // namespace

// Decoding comes before cutting, so the limit counts bytes of the decoded text. Blank lines are
// skipped: "\n  \nfailed\n" gives "failed". Input with no visible text gives an empty string.
std::string first_error_line(std::string_view stderr_bytes) {
  const std::string text = decode_utf8_lossy(stderr_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, end));
    if (!line.empty()) {
      // If the byte at the cut is a UTF-8 continuation byte, the loop below steps back to the
      // start of that character and drops it whole. With a three-byte character at bytes 239 to
      // 241, the cut moves from 240 to 239. A line that fits is not examined, since its cut equals
      // its size.
      std::size_t cut = std::min(line.size(), kErrorLineLimit);
      while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      return std::string(line.substr(0, cut));
    }
    // Without this exit after the last line, npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::string now_rfc3339(const WallClock& clock) { return format_rfc3339(clock.now(), Rfc3339Precision::Seconds); }

std::expected<void, CoreError> check_supported_core_version(std::string_view version) {
  auto parsed = parse_core_version(version);
  if (!parsed) return std::unexpected(CoreError::unsupported_version("unknown"));
  // Only the major number decides, so a pre-release such as 3.0.0-rc.1 passes. The error text
  // leaves out pre-release and build parts.
  if (parsed->major != 3) {
    return std::unexpected(CoreError::unsupported_version(std::to_string(parsed->major) + "." +
                                                          std::to_string(parsed->minor) + "." +
                                                          std::to_string(parsed->patch)));
  }
  return {};
}

std::expected<std::string, CoreError> probe_core_version(const std::filesystem::path& core,
                                                         const CoreReadSettings& settings) {
  auto run = run_core_command(core, {"--version"}, settings.version_timeout, {}, settings.run);
  if (!run) return std::unexpected(run.error());
  const auto failed = CoreError::command_failed("Unable to read Core version");
  if (run->status != 0) return std::unexpected(failed);
  std::string text = decode_utf8_lossy(run->stdout_bytes);
  std::string_view rest = trim_white_space(text);
  // The last word: the text after the final run of white space.
  std::size_t cut = rest.size();
  // Walks back from the end one byte at a time. For "core 3.1.0" the cut goes from 10 to 5, where
  // the byte before it is the space, and the word is "3.1.0". Output of a single word runs down to
  // 0 and is taken whole.
  while (cut > 0) {
    auto step = utf8_step(rest, cut - 1);
    // Only single-byte white space can end a word here; wider Unicode spaces stay inside it.
    if (step.length == 1 && is_unicode_white_space(step.scalar)) break;
    --cut;
  }
  std::string word(rest.substr(cut));
  // Parsing is only a test here; the word itself is returned, as the Core printed it.
  if (word.empty() || !parse_core_version(word)) return std::unexpected(failed);
  return word;
}

// The checks run from the outside in: exit status, JSON shape, schema, then version. The first
// that fails decides the error, so a record with a foreign schema is reported as a contract
// mismatch whatever version it names.
std::expected<CoreBootstrap, CoreError> read_core_bootstrap(const std::filesystem::path& core,
                                                            std::chrono::milliseconds timeout,
                                                            const CoreReadSettings& settings) {
  auto run = run_core_command(core, {"desktop", "bootstrap", "--json"}, timeout, {}, settings.run);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) {
    if (!is_desktop_refusal(run->stderr_bytes)) {
      // A Core that is there but fails: the user learns which one and how it ended, the log also
      // what it said first.
      std::string said = describe_failed_core_run(core, run->status);
      if (settings.diagnostics) settings.diagnostics(failed_bootstrap_event(said, *run));
      return std::unexpected(CoreError::command_failed(std::move(said)));
    }
    // This second run has its own time limit, so a refused bootstrap can take up to `timeout` plus
    // `version_timeout`. If the version cannot be read either, the contract error is all that can
    // be said.
    auto version = probe_core_version(core, settings);
    if (!version) return std::unexpected(CoreError::unsupported_contract());
    return std::unexpected(CoreError::unsupported_version(*version));
  }
  auto record = parse_core_bootstrap(run->stdout_bytes);
  if (!record) return std::unexpected(CoreError::invalid_json("The response did not match the Desktop contract."));
  if (record->schema != kBootstrapSchema) return std::unexpected(CoreError::unsupported_contract());
  if (auto supported = check_supported_core_version(record->core_version); !supported) {
    return std::unexpected(supported.error());
  }
  // Fills in a missing time only; a time the Core sent is kept even if it may not be readable.
  if (!record->observed_at) record->observed_at = now_rfc3339(*settings.clock);
  // The explicit move is needed because `*record` is not a plain local variable and would
  // otherwise be copied.
  return std::move(*record);
}

std::expected<DiscoveredBootstrap, CoreError> bootstrap_discovered_core(const AppHandle& app,
                                                                        std::chrono::milliseconds timeout,
                                                                        const CoreReadSettings& settings) {
  auto found = discover_core(app);
  if (!found) return std::unexpected(found.error());
  auto record = read_core_bootstrap(found->path, timeout, settings);
  if (!record) return std::unexpected(record.error());
  // `found` is moved last, because the read above still uses its path.
  return DiscoveredBootstrap{std::move(*record), std::move(*found)};
}

}  // namespace tavik
