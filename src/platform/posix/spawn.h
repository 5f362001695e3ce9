// Starting a child in a process group of its own: posix_spawn, every inherited descriptor above
// standard error closed, all signal dispositions reset to default and the signal mask emptied.
// Standard input is /dev/null; standard output and error are close-on-exec pipes whose read ends
// are returned. No waiting happens here.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace tavik {

struct SpawnedChild {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class SpawnOutput { Pipes, Null };

// errno on failure.
std::expected<SpawnedChild, int> spawn_in_group(const std::string& program, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& envp,
                                                SpawnOutput output = SpawnOutput::Pipes);

}  // namespace tavik
