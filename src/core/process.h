// The one supervised way to run a Core command: the Core executable with a fixed argument list
// (never a shell), the Desktop's own variables, standard input on /dev/null, both output streams
// read by one poll loop under one shared 2 MiB limit, and a deadline after which the child's
// whole process group is killed; a stop request (at Quit) ends the run the same way at once. The runner never decodes output; callers interpret the reply.
// Also the reads built on it: the Desktop bootstrap record and the Core's version.
// Blocking: call from worker or background threads only. Runs share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "core/discovery.h"
#include "core/errors.h"
#include "records/diagnostics.h"
#include "core/version.h"
#include "core/contract.h"
#include "support/clock.h"
#include "support/env.h"

namespace tavik {

// The raw result of a finished run. `status` is the raw wait status: 0 only for exit code 0.
struct CoreCommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t status = 0;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kCoreOutputLimit = 2'097'152;

// Every fixed duration of the runner; the defaults are the real values, tests shrink them.
struct CoreRunTiming {
  std::chrono::milliseconds poll_interval{15};    // wait step on kernels without pidfd_open
  std::chrono::milliseconds reader_grace{1000};  // unused: output is read by the waiting loop itself
  std::chrono::milliseconds discovered_timeout{180'000};
};

// Deadlines of the Core commands the application runs.
namespace core_timeouts {
inline constexpr std::chrono::seconds kStatus{8};
inline constexpr std::chrono::seconds kVersion{90};
inline constexpr std::chrono::seconds kDaemonStop{8};
inline constexpr std::chrono::seconds kLongCommand{180};  // doctor, install, update, daemon ensure
}  // namespace core_timeouts

// What a run inherits: the environment the child starts from, the application's executable
// (handed to the Core as the hook-proxy path; absent means self_executable_path(), the front), the
// timing, and the stop token of the thread that runs it: a stop request kills the child's group
// and the run ends with command_failed and kCoreRunStoppedText.
struct CoreRunSettings {
  const Environment* env = &process_environment();
  std::optional<std::filesystem::path> self_executable;
  CoreRunTiming timing;
  std::stop_token stop;
};

inline constexpr std::string_view kCoreRunStoppedText = "The local Core command was stopped because QEN Tavik is quitting.";

// "The local Core process failed."
std::string core_action_failure_text();

std::expected<CoreCommandOutput, CoreError> run_core_command(const std::filesystem::path& core,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout,
                                                             const EnvPairs& extra_env = {},
                                                             const CoreRunSettings& settings = {});

// Discovers the Core (discovery errors pass through unchanged) and runs it with a 180 s deadline.
std::expected<CoreCommandOutput, CoreError> run_discovered_core_command(const std::vector<std::string>& args,
                                                                        const AppHandle& app,
                                                                        const CoreRunSettings& settings = {});

// The child's environment: `base` entries, then QEN_TAVIK_DESKTOP=1, the runtime owner, the hook
// proxy path, then the extra pairs (which may replace any of these). Exposed for tests.
std::vector<std::string> core_child_environment(const std::filesystem::path& core, const Environment& base,
                                                const std::optional<std::filesystem::path>& self_executable,
                                                const EnvPairs& extra_env);

// ---- Bootstrap and version reads -----------------------------------------------------------

struct CoreReadSettings {
  CoreRunSettings run;
  std::chrono::milliseconds version_timeout{90'000};
  const WallClock* clock = &system_wall_clock();
  // Where a bootstrap that the Core ended with a failure status is told (which Core, its status,
  // the first line of its error output); empty: nowhere.
  std::function<void(const DiagnosticEvent&)> diagnostics;
};

// The first non-blank line of a Core's error output, cut to at most kErrorLineLimit bytes at a
// character boundary: enough to name the fault, and little of whatever else it printed.
inline constexpr std::size_t kErrorLineLimit = 240;
std::string first_error_line(std::string_view stderr_bytes);

// The Desktop contract read: a record with the contract schema and a 3.x Core, else the Core error.
// A Core that refuses the `desktop` command is told apart by its version. A record without
// observedAt gets the current time.
std::expected<CoreBootstrap, CoreError> read_core_bootstrap(const std::filesystem::path& core,
                                                            std::chrono::milliseconds timeout,
                                                            const CoreReadSettings& settings = {});

struct DiscoveredBootstrap {
  CoreBootstrap bootstrap;
  CoreDiscovery discovery;
};
std::expected<DiscoveredBootstrap, CoreError> bootstrap_discovered_core(const AppHandle& app,
                                                                        std::chrono::milliseconds timeout,
                                                                        const CoreReadSettings& settings = {});

// The last word of `--version` output, unchanged (a leading "v" kept), when it is a version.
std::expected<std::string, CoreError> probe_core_version(const std::filesystem::path& core,
                                                         const CoreReadSettings& settings = {});

// Major version 3 only; the error carries major.minor.patch, or "unknown" when unparsable.
std::expected<void, CoreError> check_supported_core_version(std::string_view version);

std::string now_rfc3339(const WallClock& clock = system_wall_clock());

}  // namespace tavik
