/*
 * Starts a program with posix_spawn as the leader of a new process group and returns its pid with
 * the read ends of its output pipes. Pipes are made first, then the attributes and the ordered
 * file actions that the child applies before exec. After the spawn the parent drops the write
 * ends, and on failure the read ends too, so the caller owns descriptors only on success.
 */
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

namespace tavik {
namespace {

// The pointers borrow from `items`, which must stay unchanged until the spawn returns. The closing
// null marks the end of the array for exec.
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
};

}  // namespace

std::expected<SpawnedChild, int> spawn_in_group(const std::string& program, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& envp, SpawnOutput output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (output == SpawnOutput::Pipes) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // Saved first, because the closes below may overwrite errno.
      int error = errno;
      close_fd(out_pipe[0]);
      close_fd(out_pipe[1]);
      return std::unexpected(error);
    }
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
  if (output == SpawnOutput::Pipes) {
    // dup2 leaves the copy without close-on-exec, so it survives exec. Actions run in the order
    // added, so the copies exist before everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&a.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&a.actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the Core.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  auto args = c_strings(argv);
  auto env = c_strings(envp);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &a.actions, &a.attr, args.data(), env.data());
  // While the parent held a write end, a reader would not see end of file even after the child
  // exits.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return std::unexpected(rc);
  }
  return SpawnedChild{pid, out_pipe[0], err_pipe[0]};
}

}  // namespace tavik
