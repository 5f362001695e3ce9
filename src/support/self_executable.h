// The path of the running executable, as the kernel reports it through /proc/self/exe.
#pragma once

#include <optional>
#include <string>

namespace tavik {

// Absent when the link cannot be read.
std::optional<std::string> self_executable_path();

}  // namespace tavik
