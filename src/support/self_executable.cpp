/*
 * Answers which executable path stands for the application: a path taken from the environment at
 * start wins over the kernel's link for this process, so the handover has to run before the first
 * query.
 */
#include "support/self_executable.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace tavik {
namespace {

// Written once by the companion's entry before any thread starts, only read afterwards.
std::optional<std::string>& handed_over_front() {
  static std::optional<std::string> path;
  return path;
}

}  // namespace

std::optional<std::string> self_executable_path() {
  if (const auto& front = handed_over_front()) return *front;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool take_front_executable_handover() {
  const char* value = std::getenv(kFrontExecutableVariable);
  // Copied before the variable is removed, since the pointer from getenv may not outlive unsetenv.
  std::string path = value != nullptr ? value : "";
  ::unsetenv(kFrontExecutableVariable);
  if (path.empty() || path.front() != '/') return false;
  handed_over_front() = std::move(path);
  return true;
}

}  // namespace tavik
