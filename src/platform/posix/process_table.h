// The process table as a seam: signals through kill(2), process state and command lines from
// /proc. The real table is stateless and safe from any thread; tests may substitute a fake where
// a real process cannot be arranged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

struct ProcessEntry {
  std::int64_t pid = 0;
  std::string command;  // arguments joined by single spaces
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::int64_t own_pid() const = 0;
  // kill(2); 0 on success, otherwise the errno value.
  virtual int send_signal(std::int64_t pid, int signal) const = 0;
  // The state letter ('R', 'S', 'Z', …), or nothing when it cannot be read.
  virtual std::optional<char> state(std::int64_t pid) const = 0;
  // The full command line, or nothing when unreadable or empty (kernel threads).
  virtual std::optional<std::string> command_line(std::int64_t pid) const = 0;
  // Every process with a readable command line, or nothing when the table cannot be read.
  virtual std::optional<std::vector<ProcessEntry>> list() const = 0;
};

const ProcessTable& system_process_table();

}  // namespace tavik
