// Core daemon control: reading daemon-state.json, recognising Core daemon processes of a home,
// and stopping the daemon reliably (the Core's own stop, then signals, then a sweep of every
// daemon process of the home). Blocking for up to about 30 s; run on worker threads. Nothing here
// serialises two stops of one home. Only the state file is ever deleted, never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "hook_proxy/daemon_state.h"
#include "platform/posix/process_table.h"
#include "support/env.h"

namespace tavik {

inline constexpr std::size_t kDaemonStateLimit = 65'536;

struct DaemonTiming {
  std::chrono::milliseconds stop_command{8000};
  std::chrono::milliseconds term_wait{10'000};
  std::chrono::milliseconds kill_wait{1000};
  std::chrono::milliseconds poll_interval{50};
};

// What daemon control works through: the environment (for the default home), the process
// table, the timing, and how Core commands are run.
struct DaemonControl {
  const Environment* env = &process_environment();
  const ProcessTable* table = &system_process_table();
  DaemonTiming timing;
  CoreRunSettings run;
};

// The daemon-stop failure: "The running Core daemon could not be stopped safely".
struct DaemonStopError {
  bool operator==(const DaemonStopError&) const = default;
};
std::string_view describe_daemon_stop_error(const DaemonStopError&);
inline constexpr std::string_view kDaemonStopErrorCode = "core_daemon_stop";

struct RunningDaemon {
  bool running = false;
  std::optional<std::int64_t> pid;
};

// The whole file when it is a regular file of at most 65,536 bytes; FIFOs and other special files
// are never opened for reading.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The recorded pid (2..2^31-1) from the state file's text (object or one-element array), or nothing.
std::optional<std::int64_t> parse_daemon_pid(std::string_view text);

struct DaemonVersionError {};
// The package_version of the state file's text: a text, or nothing for null/absent; a repeated
// package_version or malformed JSON is an error.
std::expected<std::optional<std::string>, DaemonVersionError> deserialize_daemon_version_record(std::string_view text);

bool is_tavik_core_command(std::string_view command_line);
// Whether a Core daemon command line serves `home` (`default_home` is the current tavik_home_dir).
bool core_command_serves_home(std::string_view command_line, std::string_view home, std::string_view default_home);

bool process_is_alive(std::int64_t pid, const ProcessTable& table = system_process_table());
std::optional<std::string> read_process_command(std::int64_t pid, const ProcessTable& table = system_process_table());

RunningDaemon find_running_core_daemon(const std::filesystem::path& home, const DaemonControl& control = {});
std::optional<std::vector<std::int64_t>> list_core_processes_of_home(const std::filesystem::path& home,
                                                                     const DaemonControl& control = {});
bool terminate_core_processes_of_home(const std::filesystem::path& home, const DaemonControl& control = {});
void remove_daemon_state_file(const std::filesystem::path& home);

// `approval_env` carries the approval variables of an approved update (none otherwise).
std::expected<void, DaemonStopError> stop_core_daemon(const std::filesystem::path& core, const EnvPairs& approval_env,
                                                      const std::filesystem::path& home,
                                                      const DaemonControl& control = {});
std::expected<void, DaemonStopError> stop_current_core_daemon(const std::filesystem::path& core,
                                                              const DaemonControl& control = {});

}  // namespace tavik
