// Putting a staged application folder in the place of the running one so that the path always
// holds a complete version: renameat2(RENAME_EXCHANGE) swaps the two folders in one step and the
// parent is synced after it. Where the file system cannot exchange, two renames are done with a
// recovery record written (and synced) first; the next start of either version reads the record
// and completes or undoes the swap. The folders of an update are hidden siblings of the
// application folder: ".<name>.staging-<pid>", ".<name>.previous-<pid>", ".<name>.failed-<pid>".
// Renames go through FolderRenames, so tests can make the exchange unavailable or a rename fail.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavik {

// Each returns 0 or the errno.
struct FolderRenames {
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
// renameat2(RENAME_EXCHANGE) and rename(2).
FolderRenames system_folder_renames();

// ".<name>.<what>-<pid>" beside `folder`.
std::filesystem::path update_sibling(const std::filesystem::path& folder, std::string_view what, pid_t pid);
// The recovery record of a swap into `folder`: ".<name>.update-record" beside it.
std::filesystem::path swap_record_path(const std::filesystem::path& folder);

struct FolderSwap {
  std::filesystem::path folder;    // the application folder
  std::filesystem::path staging;   // the complete, synced new version
  std::filesystem::path previous;  // where the old version ends
};

// Swaps the staged folder in; afterwards `folder` holds the new version and `previous` the old.
// On failure the old version is in place and the text says why.
std::expected<void, std::string> swap_in_folder(const FolderSwap& swap, const FolderRenames& renames);

// The reverse, after the new version could not be started: the old version back at `folder`,
// the new one moved to `failed` (the caller removes it).
std::expected<void, std::string> swap_back_folder(const FolderSwap& swap, const std::filesystem::path& failed,
                                                  const FolderRenames& renames);

enum class SwapRecovery { Nothing, Completed, Undone, Failed };

// At start-up: a recovery record beside `folder` that names it (as the application folder, the
// staged or the previous one) is completed when the new version is complete and only its last
// rename is missing, else undone; the record goes once the path holds a version again.
SwapRecovery recover_interrupted_swap(const std::filesystem::path& folder, const FolderRenames& renames);

// Removes the staging, previous and failed siblings of `folder` whose process is gone (not
// `self`, `alive` false) and that carry our install manifest; anything else is left alone.
// The number removed.
std::size_t remove_stale_update_folders(const std::filesystem::path& folder, pid_t self,
                                        const std::function<bool(pid_t)>& alive);

// Syncs a folder's entries to storage: 0 or the errno.
int sync_folder(const std::filesystem::path& folder);

}  // namespace tavik
