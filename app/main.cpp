// Entry and mode switch. The hook-proxy mode stays free of GUI libraries so that it starts fast;
// the desktop mode loads libqen-tavik-desktop.so from beside the executable.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "hook_proxy/hook_proxy.h"
#include "hook_proxy/text.h"

namespace {

constexpr std::string_view kHookProxyFlag = "__tavik-hook-proxy";
constexpr int HOOK_PROXY_EXIT_FAILURE = 125;
constexpr std::size_t kMaxConfigBytes = 131072;
constexpr std::size_t kMaxInputBytes = 1048576;

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int run_desktop(int argc, char** argv) {
  const std::string lib = executable_dir() + "/libqen-tavik-desktop.so";
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "QEN Tavik Desktop failed to start: %s\n", ::dlerror());
    return 101;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tavik_run_desktop_app"));
  if (entry == nullptr) {
    std::fprintf(stderr, "QEN Tavik Desktop failed to start: %s\n", ::dlerror());
    return 101;
  }
  return entry(argc, argv);
}

// A write to a vanished reader must be an error, not a signal; a closed standard descriptor must
// not be taken over by the next file this process opens.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// Standard input to its end through a cap one byte over the limit; nothing on a read error.
std::optional<std::string> read_input_capped() {
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxInputBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxInputBytes + 1 - data.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int run_proxy_mode(int argc, char** argv) {
  using namespace tavik::hook_proxy;
  if (argc != 3) return HOOK_PROXY_EXIT_FAILURE;
  const std::string_view config(argv[2]);
  if (!is_valid_utf8(config) || config.size() > kMaxConfigBytes) return HOOK_PROXY_EXIT_FAILURE;
  const auto input = read_input_capped();
  if (!input || input->size() > kMaxInputBytes) return HOOK_PROXY_EXIT_FAILURE;
  const auto output = run_hook_proxy(config, decode_utf8_lossy(*input));
  if (!output) return HOOK_PROXY_EXIT_FAILURE;
  // Writes go straight to the descriptors, so nothing is buffered and there is nothing to flush.
  if (!output->stdout_text.empty() && !write_all(STDOUT_FILENO, output->stdout_text)) return HOOK_PROXY_EXIT_FAILURE;
  if (!output->stderr_text.empty() && !write_all(STDERR_FILENO, output->stderr_text)) return HOOK_PROXY_EXIT_FAILURE;
  return output->exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  if (argc >= 2 && std::string_view(argv[1]) == kHookProxyFlag) {
    std::exit(run_proxy_mode(argc, argv));
  }
  return run_desktop(argc, argv);
}
