// Helpers shared by the test binaries: temporary homes, files with modes, and running real processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::testing {

// A private temporary directory (mode 0700) removed with everything below it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The process's working directory set to `dir` while it lives, then the previous one again: for a
// case whose code keeps a file in "." (no data folder), so that the file lands in the case's own
// folder and not where the suite runs, for later runs to read back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Kills every process of this user that serves a Core home ("--tavik-home <path>") inside `root`,
// with its process group, and waits (at most 5 s) until they are gone. TempDir does this on
// destruction, so no demo daemon outlives the test that started it.
void stop_daemons_of_homes_under(const std::filesystem::path& root);

void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0600);
std::string read_file(const std::filesystem::path& path);
// `unit` written `times` times over.
std::string repeated(std::string_view unit, std::size_t times);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv with the given environment ("K=V" entries; empty means inherit) and standard input text.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                          const std::optional<std::vector<std::string>>& env = std::nullopt,
                          int timeout_ms = 30000);

// The pid of a child that has ended and been reaped: a process that no longer runs (until the
// system hands the pid out again, which takes a full turn of the pid space).
int pid_of_ended_process();

// A loopback port that nothing listens on (bound, then let go): a connection to it is refused.
int closed_loopback_port();

std::filesystem::path source_dir();
std::filesystem::path build_dir();
std::filesystem::path executable_path();

// Whether the run has a display for windows (GUI cases skip without one).
bool have_display();

// Polls `pred` every 10 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tavik::testing
