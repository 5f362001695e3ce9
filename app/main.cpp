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

#include <vector>

#include "hook_proxy/hook_proxy.h"
#include "hook_proxy/proxy_entry.h"
#include "support/self_executable.h"

namespace {

std::string executable_dir() {
  auto self = tavik::self_executable_path();
  if (!self) return ".";
  const std::string& path = *self;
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
  return run_desktop(argc, argv);
}
