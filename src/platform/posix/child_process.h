// The one way this program runs another: a child started with posix_spawn in a process group of
// its own, every inherited descriptor above standard error closed, all signal dispositions reset
// and the signal mask emptied, standard input on /dev/null. Waiting is bounded by a deadline and
// ends early when the caller's stop token is triggered; waits sleep on a pidfd (kernels without
// pidfd_open are checked in short steps). Both output pipes are read by one poll loop under one
// shared byte cap. A ChildProcess that is dropped unreaped has its group killed and is reaped, so
// no child outlives its owner by accident. Blocking calls: use from worker threads. One owner per
// ChildProcess; different children share nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tavik {

enum class SpawnOutput { Pipes, Null };

struct SpawnRequest {
  std::string program;            // run as given: no search of PATH, no shell
  std::vector<std::string> argv;  // argv[0] included
  // "NAME=value" entries, the child's whole environment, less the variables this process set for
  // its own display libraries (support/env.h)
  std::vector<std::string> envp;
  SpawnOutput output = SpawnOutput::Pipes;
};

using ProcessDeadline = std::chrono::steady_clock::time_point;

enum class WaitEnd { Exited, DeadlinePassed, Stopped, Failed };

struct WaitResult {
  WaitEnd end = WaitEnd::Failed;
  int status = 0;  // the raw wait status when `end` is Exited
};

enum class CaptureEnd { Finished, DeadlinePassed, Stopped, OutputTooLarge, Failed };

// `status` is the raw wait status when `end` is Finished; the bytes are what arrived before the
// end (nothing past the cap).
struct CaptureResult {
  CaptureEnd end = CaptureEnd::Failed;
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class ChildProcess {
 public:
  // The errno value when the child could not be started.
  static std::expected<ChildProcess, int> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the group and reaps the child if it is still ours

  pid_t pid() const { return pid_; }
  // The read ends of the output pipes (-1 when not piped), for a caller that reads them itself;
  // they stay owned, and are closed, by this object.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  bool reaped() const { return reaped_; }

  // Waits for the child to exit, at most until `deadline` or until `stop` is requested. The child
  // is left running when the wait ends early.
  WaitResult wait(ProcessDeadline deadline, std::stop_token stop = {});

  // Reads both pipes to their end and waits for the child, at most until `deadline`. More than
  // `byte_cap` bytes over both streams together ends the run at once with OutputTooLarge. On any
  // end but Finished the whole group has been killed and the child reaped.
  CaptureResult capture(ProcessDeadline deadline, std::size_t byte_cap, std::stop_token stop = {});

  // SIGKILL to the whole group, then the child reaped.
  void kill_group();

  // Gives up ownership of a child that should go on running; it is reaped whenever it ends.
  void leave_running() &&;

  // The step of the wait on kernels without pidfd_open; tests shorten it.
  void set_fallback_step(std::chrono::milliseconds step) { fallback_step_ = step; }

 private:
  ChildProcess() = default;
  void close_all();
  bool try_reap(int& status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::chrono::milliseconds fallback_step_{10};
};

}  // namespace tavik
