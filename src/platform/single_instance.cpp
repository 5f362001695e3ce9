/*
 * Lets one process per user and directory run as the instance, and passes later launches on to it.
 * Whoever gets the lock on the lock file binds a Unix socket beside it and serves it on its own
 * thread; whoever does not connects to that socket, sends its arguments as JSON and waits for a
 * short reply. Both ends check that the peer has the same user id before any launch data is
 * exchanged. The lock is held from before the socket is made until after it is removed, which
 * keeps two instances from disturbing each other's socket.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace tavik {

namespace {

PlatformError instance_error(const std::string& message) { return platform_error("single_instance_failed", message); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel supplies these credentials, not the peer. If they cannot be read, the peer counts as
// a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // An equal length is refused too, since the path needs a terminating NUL, which the memset
  // provides.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size());
  return true;
}

// Reads until end of stream, at most limit bytes, waiting at most timeout in all.
std::optional<std::string> read_capped(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  // Fixed once for the whole read, so a peer that sends a byte at a time cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Tested before appending: with a limit of 64 and 60 bytes held, 4 more are taken but 5 are
    // refused.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by default
    // ends the process; this way it is a plain error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

PlatformResult<> forward(const std::filesystem::path& socket_path, const SecondLaunch& self,
                         const SingleInstanceTiming& timing) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected(instance_error("The instance socket path is too long."));
  std::string message = encode_second_launch(self);
  // Only a failed connect is retried, with a new socket each time; three attempts mean two pauses.
  // Once connected the outcome is final, since a repeat could deliver the same launch twice.
  for (int attempt = 0; attempt < timing.connect_attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(timing.retry_delay);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(instance_error(errno_text("socket")));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;  // the running instance may not be listening yet
    }
    // Our arguments may carry a claim token: they go only to a listener of our own user.
    bool ok = peer_is_us(fd) && write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
    // The listener reads to end of stream before it answers, so the shutdown above is what lets it
    // reply. Without it both sides would wait until a timeout.
    std::optional<std::string> reply = ok ? read_capped(fd, 64, timing.reply_timeout) : std::nullopt;
    ::close(fd);
    if (reply && *reply == "ok\n") return {};
    return std::unexpected(instance_error("The running QEN Tavik Desktop did not accept this launch."));
  }
  return std::unexpected(instance_error("The running QEN Tavik Desktop could not be reached."));
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json j = {{"args", launch.args}, {"cwd", launch.cwd}};
  if (!launch.activation_token.empty()) j["activation_token"] = launch.activation_token;
  // Arguments and paths need not be valid UTF-8, and the default handler would throw on them. Bad
  // bytes are sent as the replacement character, so such an argument does not arrive unchanged.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondLaunch> decode_second_launch(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // fails the next test. Types are checked before each get, which would throw on a mismatch.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string()) {
    return std::nullopt;
  }
  SecondLaunch launch;
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = j["cwd"].get<std::string>();
  if (auto token = j.find("activation_token"); token != j.end()) {
    if (!token->is_string()) return std::nullopt;
    launch.activation_token = token->get<std::string>();
  }
  return launch;
}

PlatformResult<std::filesystem::path> single_instance_dir(const Environment& env) {
  std::filesystem::path dir;
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = std::filesystem::path(*runtime) / "org.qen.tavik.desktop";
  } else {
    dir = "/tmp/org.qen.tavik.desktop-" + std::to_string(getuid());
  }
  // An existing directory is fine at this point; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(instance_error(errno_text("mkdir")));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test. The
  // mask refuses access for group or others: 0700 passes, while 0750 leaves 050.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(instance_error(errno_text("lstat")));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(instance_error("The instance directory " + dir.string() +
                                          " is not a private directory of this user."));
  }
  return dir;
}

PlatformResult<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                 const SecondLaunch& self,
                                                                 std::function<void(SecondLaunch)> on_second,
                                                                 SingleInstanceTiming timing) {
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  // Close-on-exec matters because the lock lasts as long as a descriptor from this open exists; a
  // child that inherited one would keep it held after we exit. The file itself may stay on disk,
  // since only the lock counts.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(instance_error(errno_text("open lock file")));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      // close may have changed errno, and errno_text reads it.
      errno = err;
      return std::unexpected(instance_error(errno_text("flock")));
    }
    if (auto sent = forward(socket_path, self, timing); !sent) return std::unexpected(sent.error());
    return Acquired{Forwarded{}};
  }

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  // From here the object owns the lock, so each early return below releases it through the
  // destructor.
  instance->lock_fd_ = lock_fd;
  instance->socket_path_ = socket_path;
  instance->on_second_ = std::move(on_second);
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected(instance_error("The instance socket path is too long."));
  ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  instance->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (instance->listen_fd_ < 0) return std::unexpected(instance_error(errno_text("socket")));
  if (::bind(instance->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(instance->listen_fd_, 8) != 0) {
    return std::unexpected(instance_error(errno_text("listen")));
  }
  // Made before the thread starts, because serve polls its read end from the first round.
  if (::pipe2(instance->stop_pipe_, O_CLOEXEC) != 0) return std::unexpected(instance_error(errno_text("pipe")));
  // The object stays at the same heap address when the unique_ptr is moved into the result, and
  // the destructor joins the thread before the members go.
  SingleInstance* raw = instance.get();
  auto thread = NamedThread::start({"tavik-instance", 0}, [raw] { raw->serve(); });
  if (!thread) return std::unexpected(thread.error());
  instance->listener_ = std::move(*thread);
  return Acquired{std::move(instance)};
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Stop is looked at before the listener, so a connection still waiting at shutdown is not
    // served.
    if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_us(fd)) {  // another user's process: say nothing, take nothing
      ::close(fd);
      continue;
    }
    // Clients are served one at a time; the limit of 5 seconds bounds how long a silent one can
    // hold up the next, or the join in the destructor.
    auto text = read_capped(fd, kSecondLaunchMaxBytes, std::chrono::seconds(5));
    auto launch = text ? decode_second_launch(*text) : std::nullopt;
    // Answered before the callback runs, so "ok" means the launch was understood, not that it was
    // handled, and the sender does not wait for the handler.
    if (launch) (void)write_all(fd, "ok\n");
    ::close(fd);
    if (launch && on_second_) {
      // An exception leaving the thread's function could end the process, so a failing callback
      // costs only its own launch.
      try {
        on_second_(std::move(*launch));
      } catch (...) {
      }
    }
  }
}

SingleInstance::~SingleInstance() {
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
  }
  // The byte wakes the poll, which has no timeout. The join must come before the closes, as serve
  // still uses these descriptors and a closed number can be reused.
  listener_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // The loop closed copies, so the member still tells whether a socket was made. The path is
  // removed while the lock is held; after its release this could delete a successor's new socket.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tavik
