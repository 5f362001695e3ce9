#include "desktop_update/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>

#include "desktop_update/install_manifest.h"
#include "support/atomic_file.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".update-record";
constexpr std::string_view kRecordFirstLine = "qen-tavik-desktop folder swap v1";

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<void, std::string> write_record(const FolderSwap& swap) {
  const std::string text = std::string(kRecordFirstLine) + "\n" + swap.folder.string() + "\n" +
                           swap.staging.string() + "\n" + swap.previous.string() + "\n";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = false;
  if (auto w = write_file_atomically(swap_record_path(swap.folder), text, options); !w) {
    return std::unexpected("The update's recovery record could not be written: " + w.error().message);
  }
  if (int rc = sync_folder(swap.folder.parent_path()); rc != 0) {
    return std::unexpected("The update's recovery record could not be written: " + describe_os_error(rc));
  }
  return {};
}

void drop_record(const fs::path& record) {
  std::error_code ec;
  fs::remove(record, ec);
  (void)sync_folder(record.parent_path());
}

std::optional<FolderSwap> read_record(const fs::path& record) {
  std::ifstream in(record);
  std::string first;
  FolderSwap swap;
  std::string folder, staging, previous;
  if (!std::getline(in, first) || first != kRecordFirstLine || !std::getline(in, folder) ||
      !std::getline(in, staging) || !std::getline(in, previous)) {
    return std::nullopt;
  }
  swap.folder = folder;
  swap.staging = staging;
  swap.previous = previous;
  // A record only ever names siblings of one parent, the one it lies in.
  const fs::path parent = record.parent_path();
  if (swap.folder.parent_path() != parent || swap.staging.parent_path() != parent ||
      swap.previous.parent_path() != parent) {
    return std::nullopt;
  }
  return swap;
}

bool is_exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

FolderRenames system_folder_renames() {
  FolderRenames r;
  r.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  r.rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; };
  return r;
}

fs::path update_sibling(const fs::path& folder, std::string_view what, pid_t pid) {
  return folder.parent_path() /
         ("." + folder.filename().string() + "." + std::string(what) + "-" + std::to_string(pid));
}

fs::path swap_record_path(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + std::string(kRecordSuffix));
}

int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

std::expected<void, std::string> swap_in_folder(const FolderSwap& swap, const FolderRenames& renames) {
  const fs::path parent = swap.folder.parent_path();
  const int exchanged = renames.exchange(swap.staging, swap.folder);
  if (exchanged == 0) {
    // The old version now sits at the staging name; give it its own.
    if (int rc = renames.rename(swap.staging, swap.previous); rc != 0) {
      // Both versions are whole; only the names are off. Put the old one back.
      (void)renames.exchange(swap.staging, swap.folder);
      return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
    }
    if (int rc = sync_folder(parent); rc != 0) {
      return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
    }
    return {};
  }
  if (!is_exchange_unsupported(exchanged)) {
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(exchanged));
  }
  // This file system cannot exchange: two renames, with the record that lets a later start
  // finish or undo them should the process end between the two.
  if (auto r = write_record(swap); !r) return r;
  const fs::path record = swap_record_path(swap.folder);
  if (int rc = renames.rename(swap.folder, swap.previous); rc != 0) {
    drop_record(record);
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
  }
  if (int rc = renames.rename(swap.staging, swap.folder); rc != 0) {
    if (renames.rename(swap.previous, swap.folder) == 0) drop_record(record);
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
  }
  if (int rc = sync_folder(parent); rc != 0) {
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
  }
  drop_record(record);
  return {};
}

std::expected<void, std::string> swap_back_folder(const FolderSwap& swap, const fs::path& failed,
                                                  const FolderRenames& renames) {
  // The exchange first: the path is never empty. Then the failed version gets its own name.
  const int rc = renames.exchange(swap.previous, swap.folder);
  if (rc == 0) {
    // The old version is in place whether or not the failed one gets its own name.
    (void)renames.rename(swap.previous, failed);
    (void)sync_folder(swap.folder.parent_path());
    return {};
  }
  if (!is_exchange_unsupported(rc)) {
    return std::unexpected("The previous version could not be put back: " + describe_os_error(rc));
  }
  FolderSwap back{swap.folder, swap.previous, failed};
  if (auto r = swap_in_folder(back, renames); !r) {
    return std::unexpected("The previous version could not be put back: " + r.error());
  }
  return {};
}

SwapRecovery recover_interrupted_swap(const fs::path& folder, const FolderRenames& renames) {
  std::error_code ec;
  const fs::path parent = folder.parent_path();
  SwapRecovery result = SwapRecovery::Nothing;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") || !name.ends_with(kRecordSuffix)) continue;
    auto swap = read_record(entry.path());
    if (!swap || (swap->folder != folder && swap->staging != folder && swap->previous != folder)) continue;
    const bool has_folder = exists_no_follow(swap->folder);
    const bool has_staging = exists_no_follow(swap->staging);
    const bool has_previous = exists_no_follow(swap->previous);
    if (has_folder && !has_staging) {
      result = SwapRecovery::Completed;  // both renames were done; only the record was left
    } else if (!has_folder && has_staging && has_previous) {
      // The staged version was whole and synced before the record was written: finish.
      if (renames.rename(swap->staging, swap->folder) != 0) return SwapRecovery::Failed;
      result = SwapRecovery::Completed;
    } else if (has_folder && has_staging && !has_previous) {
      result = SwapRecovery::Undone;  // nothing was moved yet; the staging folder goes with the stale ones
    } else if (!has_folder && !has_staging && has_previous) {
      if (renames.rename(swap->previous, swap->folder) != 0) return SwapRecovery::Failed;
      result = SwapRecovery::Undone;
    } else {
      return SwapRecovery::Failed;  // not a state a swap leaves: touch nothing
    }
    (void)sync_folder(parent);
    drop_record(entry.path());
  }
  return result;
}

std::size_t remove_stale_update_folders(const fs::path& folder, pid_t self, const std::function<bool(pid_t)>& alive) {
  std::error_code ec;
  const std::string prefix = "." + folder.filename().string() + ".";
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string_view number;
    for (std::string_view what : {"staging-", "previous-", "failed-"}) {
      if (rest.starts_with(what)) number = rest.substr(what.size());
    }
    pid_t pid = 0;
    auto [end, perr] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (number.empty() || perr != std::errc() || end != number.data() + number.size() || pid <= 0) continue;
    if (pid == self || alive(pid)) continue;
    if (!fs::is_directory(fs::symlink_status(entry.path(), ec))) continue;
    if (!read_install_manifest(entry.path())) continue;
    stale.push_back(entry.path());
  }
  std::size_t removed = 0;
  for (const auto& path : stale) {
    if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace tavik
