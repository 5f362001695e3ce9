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
#include "support/install_layout.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<void, std::string> write_record(const FolderSwap& swap) {
  const std::string text = swap_record_text(swap.folder.string(), swap.staging.string(), swap.previous.string());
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
  if (!std::getline(in, first) || first != kSwapRecordFirstLine || !std::getline(in, folder) ||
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

std::string kept_in_use(const fs::path& folder) {
  return "The folder " + folder.string() + " was left: a program started from it still runs.";
}

FolderRenames system_folder_renames() {
  FolderRenames r;
  r.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  r.rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; };
  r.sync = [](const fs::path& folder) { return sync_folder(folder); };
  return r;
}

fs::path update_sibling(const fs::path& folder, std::string_view what, pid_t pid) {
  return folder.parent_path() /
         ("." + folder.filename().string() + "." + std::string(what) + "-" + std::to_string(pid));
}

fs::path swap_record_path(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + std::string(kSwapRecordSuffix));
}

int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

namespace {

// The renames are done: the new version is in place whatever the sync says.
SwapDone done_after_sync(const fs::path& parent, const FolderRenames& renames) {
  SwapDone done;
  if (int rc = renames.sync(parent); rc != 0) {
    done.unsynced = "The new version is in place, but its folder could not be synced to storage: " + describe_os_error(rc);
  }
  return done;
}

}  // namespace

std::expected<SwapDone, std::string> swap_in_folder(const FolderSwap& swap, const FolderRenames& renames) {
  const fs::path parent = swap.folder.parent_path();
  const int exchanged = renames.exchange(swap.staging, swap.folder);
  if (exchanged == 0) {
    // The old version now sits at the staging name; give it its own.
    if (int rc = renames.rename(swap.staging, swap.previous); rc != 0) {
      // Both versions are whole; only the names are off. Put the old one back.
      (void)renames.exchange(swap.staging, swap.folder);
      return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
    }
    return done_after_sync(parent, renames);
  }
  if (!is_exchange_unsupported(exchanged)) {
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(exchanged));
  }
  // This file system cannot exchange: two renames, with the record that lets a later start
  // finish or undo them should the process end between the two.
  if (auto r = write_record(swap); !r) return std::unexpected(r.error());
  const fs::path record = swap_record_path(swap.folder);
  if (int rc = renames.rename(swap.folder, swap.previous); rc != 0) {
    drop_record(record);
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
  }
  if (int rc = renames.rename(swap.staging, swap.folder); rc != 0) {
    if (renames.rename(swap.previous, swap.folder) == 0) drop_record(record);
    return std::unexpected("The application folder could not be replaced: " + describe_os_error(rc));
  }
  SwapDone done = done_after_sync(parent, renames);
  // Unsynced, the record stays: a start after a power loss reads it and completes the swap.
  if (done.unsynced.empty()) drop_record(record);
  return done;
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
    if (!name.starts_with(".") || !name.ends_with(kSwapRecordSuffix)) continue;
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

bool folder_runs_a_process(const fs::path& folder) {
  const std::string inside = folder.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel gives a program's path as it is now, after any rename of its folder. Another
    // user's processes cannot be read here, and none of them runs from this user's folders.
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe.string().starts_with(inside)) return true;
  }
  return false;
}

FolderCleanup remove_stale_update_folders(const fs::path& folder, pid_t self, const std::function<bool(pid_t)>& alive,
                                          const std::function<bool(const fs::path&)>& runs_a_process) {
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
    stale.push_back(entry.path());
  }
  FolderCleanup cleanup;
  for (const auto& path : stale) {
    // Exactly an install at this moment, or left: a file the user put there is never deleted.
    if (auto exact = check_application_folder(path); !exact) {
      cleanup.kept.push_back(exact.error());
      continue;
    }
    // A second instance, or the version a failed start of another launch put aside, may still
    // run from it: its pid says whose update made it, not who runs from it.
    if (runs_a_process(path)) {
      cleanup.kept.push_back(kept_in_use(path));
      continue;
    }
    if (fs::remove_all(path, ec) > 0 && !ec) ++cleanup.removed;
  }
  return cleanup;
}

namespace {

constexpr std::string_view kOwnerSuffix = ".owner";
constexpr std::string_view kOwnerFirstLine = "qen-tavik-desktop update folder owner v1";

std::optional<std::string> first_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<ProcessIdentity> read_owner_record(const fs::path& record) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(record, ec))) return std::nullopt;
  std::ifstream in(record);
  std::string first, pid_line, boot_line, start_line;
  if (!std::getline(in, first) || first != kOwnerFirstLine || !std::getline(in, pid_line) ||
      !std::getline(in, boot_line) || !std::getline(in, start_line)) {
    return std::nullopt;
  }
  if (!pid_line.starts_with("pid ") || !boot_line.starts_with("boot ") || !start_line.starts_with("start ")) {
    return std::nullopt;
  }
  ProcessIdentity id;
  id.boot_id = boot_line.substr(5);
  const std::string_view pid = std::string_view(pid_line).substr(4), start = std::string_view(start_line).substr(6);
  auto [p_end, p_err] = std::from_chars(pid.data(), pid.data() + pid.size(), id.pid);
  auto [s_end, s_err] = std::from_chars(start.data(), start.data() + start.size(), id.start_ticks);
  if (p_err != std::errc() || s_err != std::errc() || id.pid <= 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto boot = first_line_of("/proc/sys/kernel/random/boot_id");
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold anything: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (!boot || close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  ProcessIdentity id;
  id.pid = pid;
  id.boot_id = *boot;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), id.start_ticks);
  if (err != std::errc()) return std::nullopt;
  return id;
}

bool process_identity_alive(const ProcessIdentity& identity) {
  auto now = read_process_identity(identity.pid);
  return now && now->boot_id == identity.boot_id && now->start_ticks == identity.start_ticks;
}

std::optional<ProcessIdentity> read_folder_owner(const fs::path& made) { return read_owner_record(owner_record_path(made)); }

fs::path owner_record_path(const fs::path& made) { return fs::path(made.string() + std::string(kOwnerSuffix)); }

std::expected<void, std::string> write_owner_record(const fs::path& made, const ProcessIdentity& owner) {
  const std::string text = std::string(kOwnerFirstLine) + "\npid " + std::to_string(owner.pid) + "\nboot " +
                           owner.boot_id + "\nstart " + std::to_string(owner.start_ticks) + "\n";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = false;
  if (auto w = write_file_atomically(owner_record_path(made), text, options); !w) {
    return std::unexpected("The update's folder could not be marked as its own: " + w.error().message);
  }
  // On storage before the folder exists, so no folder of ours is ever there without it.
  if (int rc = sync_folder(made.parent_path()); rc != 0) {
    return std::unexpected("The update's folder could not be marked as its own: " + describe_os_error(rc));
  }
  return {};
}

void remove_owner_record(const fs::path& made) {
  std::error_code ec;
  fs::remove(owner_record_path(made), ec);
}

std::size_t remove_abandoned_update_folders(const fs::path& folder,
                                            const std::function<bool(const ProcessIdentity&)>& alive) {
  std::error_code ec;
  const std::string prefix = "." + folder.filename().string() + ".";
  std::vector<std::pair<fs::path, fs::path>> abandoned;  // the record and the folder it owns
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kOwnerSuffix)) continue;
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), ec))) continue;
    auto owner = read_owner_record(entry.path());
    if (!owner || alive(*owner)) continue;
    const std::string made = name.substr(0, name.size() - kOwnerSuffix.size());
    // Only the names an install gives its folders, under the pid that made them.
    if (made != update_sibling(folder, "staging", owner->pid).filename().string()) continue;
    abandoned.emplace_back(entry.path(), folder.parent_path() / made);
  }
  std::size_t removed = 0;
  for (const auto& [record, made] : abandoned) {
    const auto status = fs::symlink_status(made, ec);
    if (fs::exists(status)) {
      // remove_all never follows a link: a link in our place goes, never what it names.
      if (fs::remove_all(made, ec) == 0 || ec) continue;
      ++removed;
    }
    fs::remove(record, ec);
  }
  if (!abandoned.empty()) (void)sync_folder(folder.parent_path());
  return removed;
}

}  // namespace tavik
