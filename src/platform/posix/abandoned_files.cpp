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
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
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

std::size_t remove_files_of_gone_owners_in_subfolders(const fs::path& parent, const FileOwnerOfName& owner_of,
                                                      const std::function<bool(std::int64_t)>& gone) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(parent, ec))) return 0;
  std::size_t removed = 0;
  // Each entry's own check leaves out a link and anything but a folder.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    removed += remove_files_of_gone_owners(it->path(), owner_of, gone);
  }
  return removed;
}

}  // namespace tavik
