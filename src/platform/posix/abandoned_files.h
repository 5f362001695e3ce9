// Files a process names after its own pid while it writes them (a download in progress), and
// the clean-up of those whose process has gone. Only a regular file named by its owner is ever
// removed: a folder, a link (never followed) or a name that is not one of ours stays, whoever
// put it there. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/posix/process_table.h"

namespace tavik {

// Whether a process with this pid exists: one of another user (EPERM) counts.
bool process_running(const ProcessTable& table, std::int64_t pid);

// The pid a file's name carries, or nothing when the name is not one of ours.
using FileOwnerOfName = std::function<std::optional<std::int64_t>(std::string_view name)>;

// Removes the regular files directly in `dir` whose owner, read by `owner_of`, `gone` says no
// longer runs. Errors are ignored. The number removed.
std::size_t remove_files_of_gone_owners(const std::filesystem::path& dir, const FileOwnerOfName& owner_of,
                                        const std::function<bool(std::int64_t)>& gone);

}  // namespace tavik
