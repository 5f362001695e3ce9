// The one exported entry of libqen-tavik-desktop.so, called by the executable in desktop mode.
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int tavik_run_desktop_app(int, char**) {
  std::fprintf(stderr, "QEN Tavik Desktop: the desktop mode is not built yet\n");
  return 1;
}
