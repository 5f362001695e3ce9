/*
 * Answers questions about running processes from Linux's /proc and sends signals with kill. State
 * and command-line queries build a path under /proc for the given pid, read that file through one
 * capped helper and pick out the part they need. Listing walks /proc, keeps the entries named like
 * process ids and reuses the command-line query for each. A process may end between two steps, so
 * a failed read yields nothing and the listing passes over it.
 */
#include "platform/posix/process_table.h"

#include "support/capped_read.h"
#include "support/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace tavik {
namespace {

// Command lines are bounded by the kernel's argument limit; this cap is well above it.
constexpr std::size_t kProcFileLimit = 8u << 20;

std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = read_fd_capped(fd.get(), kProcFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole name must be a positive number: "123" gives 123, "12a" stops short of the end, and
// "self" does not parse.
std::optional<std::int64_t> parse_pid_name(std::string_view name) {
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

class SystemProcessTable final : public ProcessTable {
 public:
  std::int64_t own_pid() const override { return ::getpid(); }

  int send_signal(std::int64_t pid, int signal) const override {
    return ::kill(static_cast<pid_t>(pid), signal) == 0 ? 0 : errno;
  }

  std::optional<char> state(std::int64_t pid) const override {
    auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // "pid (comm) S …": the name may itself hold parentheses, so look after the last one.
    auto close = stat->rfind(')');
    // In "42 (sh) S 1" the last ')' is at index 6, so the letter is at index 8.
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
  }

  std::optional<std::string> command_line(std::int64_t pid) const override {
    auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) return std::nullopt;
    while (!raw->empty() && raw->back() == '\0') raw->pop_back();
    if (raw->empty()) return std::nullopt;
    // The trailing NULs are already gone, so "ls\0-l\0" becomes "ls -l" with no space at the end.
    for (char& c : *raw) {
      if (c == '\0') c = ' ';
    }
    return raw;
  }

  std::optional<std::vector<ProcessEntry>> list() const override {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> out;
    while (auto* entry = ::readdir(dir)) {
      auto pid = parse_pid_name(entry->d_name);
      if (!pid) continue;
      if (auto command = command_line(*pid)) out.push_back({*pid, std::move(*command)});
    }
    ::closedir(dir);
    return out;
  }
};

}  // namespace

const ProcessTable& system_process_table() {
  static const SystemProcessTable table;
  return table;
}

}  // namespace tavik
