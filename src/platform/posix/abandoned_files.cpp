#include "platform/posix/abandoned_files.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tavik {

namespace fs = std::filesystem;

bool process_running(const ProcessTable& table, std::int64_t pid) {
  const int rc = table.send_signal(pid, 0);
  return rc == 0 || rc == EPERM;
}

std::size_t remove_files_of_gone_owners(const fs::path& dir, const FileOwnerOfName& owner_of,
                                        const std::function<bool(std::int64_t)>& gone) {
  std::error_code ec;
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A pid of 0 or below would name a process group, never a process.
    const auto owner = owner_of(name);
    if (!owner || *owner <= 0 || !gone(*owner)) continue;
    // The entry itself, not what a link names: a link's target is never ours to remove.
    std::error_code unread;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), unread))) continue;
    abandoned.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : abandoned) removed += fs::remove(path, ec) ? 1 : 0;
  return removed;
}

}  // namespace tavik
