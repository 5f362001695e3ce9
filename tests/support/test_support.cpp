/*
 * Gives tests private folders, child processes with captured output, and small waiting and port
 * helpers. A temporary folder gets an owner file beside it that names this process by pid and
 * start time. On destruction, daemons serving homes inside the folder are found through /proc and
 * killed before the tree is deleted, so they no longer write there. Child processes run in a group
 * of their own, with three pipes served by one poll loop under a deadline.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavik::testing {
namespace {

// The kernel separates the arguments in cmdline with NUL bytes, so they are split there and spaces
// inside an argument survive. A process that has ended meanwhile gives an empty list, which
// daemon_home answers with nullopt.
std::vector<std::string> process_arguments(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The character after the root must be a slash, so that for /tmp/a the path /tmp/a/home is inside
// and /tmp/ab is not. Both paths must be normalised beforehand, since the comparison is purely
// textual.
bool is_inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The Core home a demo daemon serves: the word after "--tavik-home" (or joined to it by "=").
std::optional<std::string> daemon_home(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tavik-home" && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with("--tavik-home=")) return args[i].substr(13);
  }
  return std::nullopt;
}

// The process name in the stat file stands in parentheses and may hold some itself, so the state
// letter is found two characters after the last one: in "71 (a) b) Z 1" that is Z. An unreadable
// file counts as gone. So does a zombie, which no longer runs and stays listed until its parent
// reaps it.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace

void stop_daemons_of_homes_under(const std::filesystem::path& root) {
  const std::string prefix = root.lexically_normal().string();
  const uid_t me = ::getuid();
  std::vector<pid_t> killed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    auto home = daemon_home(process_arguments(entry.path()));
    if (!home || !is_inside(std::filesystem::path(*home).lexically_normal().string(), prefix)) continue;
    // A daemon leads a session of its own; anything it started goes with it.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed.push_back(pid);
  }
  // One deadline covers the whole list, so many stubborn processes cost five seconds together and
  // not five each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : killed) {
    while (!gone(pid) && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
  }
}

namespace {

// This process's start time in clock ticks (field 22 of /proc/self/stat): with the pid it names
// this process alone, even once the pid is reused.
std::string own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Splitting starts after the last closing parenthesis because the name before it may contain
  // spaces. The first word there is field 3, so the twentieth is field 22.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return field;
}

std::filesystem::path owner_file(const std::filesystem::path& dir) { return dir.string() + ".owner"; }

}  // namespace

WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  ::chmod(path_.c_str(), 0700);
  // Beside the folder, not in it (tests list their folders): a demo Core daemon for a home in
  // here ends when this process does, even if it dies before its destructors run.
  write_file(owner_file(path_), std::to_string(::getpid()) + " " + own_start_time() + "\n");
}

TempDir::~TempDir() {
  // A demo Core daemon started for a home in here must not outlive the test, nor serve a later
  // folder that happens to get the same name.
  stop_daemons_of_homes_under(path_);
  std::error_code ec;
  // Make everything removable first: tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is set before the iterator steps into the folder, which needs read and search
    // permission. Links are left out because chmod follows them and would change a folder outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
  std::filesystem::remove(owner_file(path_), ec);
}

int pid_of_ended_process() {
  const pid_t child = ::fork();
  // _exit skips exit handlers and static destructors. In a forked copy these would run on the
  // parent's resources, such as a shared TempDir, whose folder would be deleted.
  if (child == 0) ::_exit(0);
  if (child < 0) throw std::runtime_error("fork failed");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child;
}

void write_file(const std::filesystem::path& path, const std::string& content, int mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text,
                          const std::optional<std::vector<std::string>>& env, int timeout_ms) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the original descriptors; the dup2 copies on 0,
  // 1 and 2 do not carry the flag. Without it a child could hold the write end of its own stdin
  // and never see its end.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // Ignored signals stay ignored across exec, and this function makes the parent ignore SIGPIPE
  // below, so the child is given the default action back.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Group 0 means a new group numbered like the child's pid, which the timeout's kill(-pid) relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  ProcessResult result;
  ::signal(SIGPIPE, SIG_IGN);
  // Counts the input bytes already accepted, since a pipe may take the text in pieces. The
  // descriptor is non-blocking so that a child slow to read cannot stall the loop past its
  // deadline.
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  // Loops until both outputs have ended and the input is closed, so a grandchild that holds an
  // output open keeps it going until the timeout.
  while (out_open || err_open || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // After the kill, waitpid below normally reports signal 9 and exit_code stays -1.
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out_pipe[0] ? result.out : result.err;
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else {
        (fds[i].fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port is left at 0, which lets the kernel pick a free one, and getsockname then tells
  // which. A failed call gives 0 as the result.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::filesystem::path source_dir() { return TAVIK_SOURCE_DIR; }
std::filesystem::path build_dir() { return TAVIK_BUILD_DIR; }
std::filesystem::path executable_path() { return TAVIK_EXECUTABLE; }
bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavik::testing
