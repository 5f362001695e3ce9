#include "platform/posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/env.h"

namespace tavik {
namespace {

constexpr std::size_t kReadChunk = 16'384;

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Attributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Attributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Attributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// -1 when the kernel has no pidfd_open; the waits then check in short steps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// An eventfd that becomes readable when `stop` is requested, so a poll wakes at once. Inactive
// when the token can never be stopped.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    callback_.emplace(stop, Signal{fd_});
  }
  ~StopWaker() {
    callback_.reset();  // waits for a running callback before the descriptor goes
    close_fd(fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Signal>> callback_;
};

// The poll waits for the deadline alone: the child's end wakes it through its pidfd (or it has
// been reaped). A plain duration rather than an optional one: g++ 12 takes the empty optional made
// by a conditional for one read before it is set (-Wmaybe-uninitialized).
constexpr std::chrono::milliseconds kNoPollStep = std::chrono::milliseconds::max();

// Milliseconds until `deadline`, rounded up, at most `step`.
int poll_timeout(ProcessDeadline deadline, std::chrono::milliseconds step) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  if (step < left) left = step;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

int poll_retrying(std::vector<pollfd>& fds, int timeout) {
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), timeout);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

enum class ReapState { Reaped, Running, Failed };

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const SpawnRequest& request) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (request.output == SpawnOutput::Pipes) {
    if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      int error = errno;
      close_fd(out_pipe[0]);
      close_fd(out_pipe[1]);
      return std::unexpected(error);
    }
    // Only our ends stay non-blocking; the child writes as usual.
    for (int fd : {out_pipe[1], err_pipe[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  Attributes a;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setpgroup(&a.attr, 0);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.output == SpawnOutput::Pipes) {
    posix_spawn_file_actions_adddup2(&a.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&a.actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  auto args = c_strings(request.argv);
  // What this process set for its own display libraries stays here, however the caller built the
  // environment: the Core's daemon outlives us and starts the user's programs with what it got.
  // Pointers into the request's own entries, so no copy of a secret among them is left unwiped.
  auto env = c_strings(request.envp);
  std::erase_if(env, [](const char* entry) { return entry != nullptr && is_own_display_entry(entry); });
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.program.c_str(), &a.actions, &a.attr, args.data(), env.data());
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return std::unexpected(rc);
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  // The child is not reaped yet, so its pid cannot have been reused.
  child.pidfd_ = open_pidfd(pid);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0 && !reaped_) kill_group();
  close_all();
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  pidfd_ = std::exchange(other.pidfd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  fallback_step_ = other.fallback_step_;
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_group();
  close_all();
}

void ChildProcess::close_all() {
  close_fd(pidfd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool ChildProcess::try_reap(int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    close_fd(pidfd_);
    return true;
  }
  if (r < 0) {
    // Nothing left to reap (someone else collected it): the exit status is lost.
    reaped_ = true;
    close_fd(pidfd_);
    status = -1;
    return true;
  }
  return false;
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  // The group's id stays reserved while any member lives, so this reaches only our children.
  ::kill(-pid_, SIGKILL);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  close_fd(pidfd_);
}

WaitResult ChildProcess::wait(ProcessDeadline deadline, std::stop_token stop) {
  if (pid_ <= 0 || reaped_) return {WaitEnd::Failed, 0};
  StopWaker waker(stop);
  for (;;) {
    int status = 0;
    if (try_reap(status)) return status == -1 ? WaitResult{WaitEnd::Failed, 0} : WaitResult{WaitEnd::Exited, status};
    if (stop.stop_requested()) return {WaitEnd::Stopped, 0};
    if (std::chrono::steady_clock::now() >= deadline) return {WaitEnd::DeadlinePassed, 0};
    std::vector<pollfd> fds;
    if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
    if (waker.fd() >= 0) fds.push_back({waker.fd(), POLLIN, 0});
    const auto step = pidfd_ >= 0 ? kNoPollStep : fallback_step_;
    if (poll_retrying(fds, poll_timeout(deadline, step)) < 0) return {WaitEnd::Failed, 0};
  }
}

CaptureResult ChildProcess::capture(ProcessDeadline deadline, std::size_t byte_cap, std::stop_token stop) {
  CaptureResult result;
  if (pid_ <= 0) return result;
  auto finish = [&](CaptureEnd end) {
    if (end != CaptureEnd::Finished) kill_group();
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    result.end = end;
    return std::move(result);
  };
  StopWaker waker(stop);
  std::size_t total = 0;
  char chunk[kReadChunk];
  // Reads what one stream has ready: false when the run must end.
  auto drain = [&](int& fd, std::string& into, CaptureEnd& why) {
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        if (total > byte_cap) {
          why = CaptureEnd::OutputTooLarge;
          return false;
        }
        into.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        close_fd(fd);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      why = CaptureEnd::Failed;
      return false;
    }
  };
  for (;;) {
    if (!reaped_ && pidfd_ < 0 && try_reap(result.status) && result.status == -1) return finish(CaptureEnd::Failed);
    if (stop.stop_requested()) return finish(CaptureEnd::Stopped);
    if (reaped_ && stdout_fd_ < 0 && stderr_fd_ < 0) return finish(CaptureEnd::Finished);
    if (std::chrono::steady_clock::now() >= deadline) return finish(CaptureEnd::DeadlinePassed);

    std::vector<pollfd> fds;
    if (stdout_fd_ >= 0) fds.push_back({stdout_fd_, POLLIN, 0});
    if (stderr_fd_ >= 0) fds.push_back({stderr_fd_, POLLIN, 0});
    if (!reaped_ && pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
    if (waker.fd() >= 0) fds.push_back({waker.fd(), POLLIN, 0});
    const auto step = reaped_ || pidfd_ >= 0 ? kNoPollStep : fallback_step_;
    if (poll_retrying(fds, poll_timeout(deadline, step)) < 0) return finish(CaptureEnd::Failed);

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      CaptureEnd why = CaptureEnd::Failed;
      if (p.fd == stdout_fd_ && !drain(stdout_fd_, result.stdout_bytes, why)) return finish(why);
      if (p.fd == stderr_fd_ && !drain(stderr_fd_, result.stderr_bytes, why)) return finish(why);
      if (p.fd == pidfd_ && try_reap(result.status) && result.status == -1) return finish(CaptureEnd::Failed);
    }
  }
}

namespace {

// Collects the exits of children left running. Its one thread runs while any is left and is
// joined before the registry goes (at exit, or when the next one starts), so nothing is detached.
class LeftRunningReaper {
 public:
  void adopt(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // finished: it cleared running_ as its last step
    running_ = true;
    try {
      thread_ = std::jthread([this](std::stop_token stop) { collect(stop); });
    } catch (...) {
      running_ = false;  // without a thread the child stays a zombie until this process ends
    }
  }

 private:
  void collect(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (pids_.empty()) break;
      wake_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
    }
    running_ = false;
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<pid_t> pids_;
  bool running_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

LeftRunningReaper& left_running_reaper() {
  static LeftRunningReaper reaper;
  return reaper;
}

}  // namespace

void ChildProcess::leave_running() && {
  close_all();
  if (pid_ <= 0 || reaped_) return;
  const pid_t pid = std::exchange(pid_, -1);
  reaped_ = false;
  left_running_reaper().adopt(pid);
}

}  // namespace tavik
