#include "support/self_executable.h"

#include <climits>
#include <unistd.h>

namespace tavik {

std::optional<std::string> self_executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tavik
