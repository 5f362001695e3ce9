// Entry and mode switch. The hook-proxy mode stays free of GUI libraries so that it starts fast;
// the desktop mode loads libqen-tavik-desktop.so from beside the executable.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHookProxyFlag = "__tavik-hook-proxy";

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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kHookProxyFlag) == 0) {
    return 125;  // the hook proxy lands here
  }
  return run_desktop(argc, argv);
}
