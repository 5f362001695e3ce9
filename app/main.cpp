// The front: entry and mode switch. It is linked statically (no loader, no shared library), so a
// hook-proxy exchange, which agents start once per hook event, costs what a static C client does.
// A static C library cannot host GTK and WebKit, so the desktop mode is another program: the front
// execs its companion beside it with the same arguments, descriptors and environment, naming
// itself in one variable, so that "the application's executable" stays the front.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/hook_proxy.h"
#include "hook_proxy/proxy_entry.h"
#include "support/self_executable.h"
#include "support/start_watch.h"

namespace {

int run_desktop(char** argv) {
  const auto self = tavik::self_executable_path();
  if (!self) {
    std::fprintf(stderr, "QEN Tavik Desktop failed to start: the path of its executable cannot be read.\n");
    return 101;
  }
  const auto slash = self->rfind('/');
  const std::string companion = self->substr(0, slash + 1) + tavik::kDesktopCompanionPath;
  // The first start of an installed update is watched: should the new version not come up, the
  // previous one is put back and started (support/start_watch.h).
  if (const auto confirm = tavik::watch_unconfirmed_start(*self)) {
    (void)::setenv(tavik::kStartConfirmVariable, std::to_string(*confirm).c_str(), 1);
  }
  // Single-threaded and about to be replaced: setting the process's own environment is safe here.
  if (::setenv(tavik::kFrontExecutableVariable, self->c_str(), 1) == 0) ::execv(companion.c_str(), argv);
  std::fprintf(stderr, "QEN Tavik Desktop failed to start: %s: %s\n", companion.c_str(), std::strerror(errno));
  return 101;
}

// A write to a vanished reader must be an error, not a signal; a closed standard descriptor must
// not be taken over by the next file this process opens.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // One poll finds the three open (no POLLNVAL) without a system call for each. POLLNVAL also
  // marks a descriptor opened with O_PATH, so one it names is looked at again.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  int rc;
  do {
    rc = ::poll(standard, 3, 0);
  } while (rc < 0 && errno == EINTR);
  for (const pollfd& p : standard) {
    if (rc >= 0 && (p.revents & POLLNVAL) == 0) continue;
    if (!(::fcntl(p.fd, F_GETFD) == -1 && errno == EBADF)) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != p.fd) {
      ::dup2(opened, p.fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  {
    const std::vector<std::string_view> args(argv, argv + argc);
    if (tavik::hook_proxy::is_hook_proxy_invocation(args)) {
      std::exit(tavik::hook_proxy::run_hook_proxy_mode(
          args, tavik::hook_proxy::process_entry_io(),
          [](std::string_view config, std::string_view payload) { return tavik::hook_proxy::run_hook_proxy(config, payload); }));
    }
  }
  return run_desktop(argv);
}
