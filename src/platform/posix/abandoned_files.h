// Files a process names after its own pid while it writes them (a download in progress), and
// the clean-up of those whose process has gone. Only a regular file named by its owner is ever
// removed: a folder, a link (never followed) or a name that is not one of ours stays, whoever
// put it there. Any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/posix/process_table.h"

namespace tavik {

// Whether a process with this pid exists: one of another user (EPERM) counts.
bool process_running(const ProcessTable& table, std::int64_t pid);

// The pid a file's name carries, or nothing when the name is not one of ours.
using FileOwnerOfName = std::function<std::optional<std::int64_t>(std::string_view name)>;

// The pid in a name that is `prefix`, the decimal pid and one of `suffixes`, or nothing for any
// other name. A pid past what `Int` holds is no pid of ours either.
template <std::integral Int>
std::optional<std::int64_t> pid_in_name(std::string_view name, std::string_view prefix,
                                        std::span<const std::string_view> suffixes) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  Int pid = 0;
  const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (err != std::errc()) return std::nullopt;
  if (std::ranges::find(suffixes, std::string_view(end, name.data() + name.size())) == suffixes.end()) {
    return std::nullopt;
  }
  return pid;
}

// Removes the regular files directly in `dir` whose owner, read by `owner_of`, `gone` says no
// longer runs; nothing when `dir` is not a folder (a link to one among them). Errors are ignored.
// The number removed.
std::size_t remove_files_of_gone_owners(const std::filesystem::path& dir, const FileOwnerOfName& owner_of,
                                        const std::function<bool(std::int64_t)>& gone);
// The same in every folder directly in `parent` (a link to one is skipped, as is a `parent` that
// is a link).
std::size_t remove_files_of_gone_owners_in_subfolders(const std::filesystem::path& parent,
                                                      const FileOwnerOfName& owner_of,
                                                      const std::function<bool(std::int64_t)>& gone);

}  // namespace tavik
