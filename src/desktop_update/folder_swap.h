// Putting a staged application folder in the place of the running one so that the path always
// holds a complete version: renameat2(RENAME_EXCHANGE) swaps the two folders in one step and the
// parent is synced after it. Where the file system cannot exchange, two renames are done with a
// recovery record written (and synced) first; the next start of either version reads the record
// and completes or undoes the swap. The folders of an update are hidden siblings of the
// application folder: ".<name>.staging-<pid>", ".<name>.previous-<pid>", ".<name>.failed-<pid>".
// Renames go through FolderRenames, so tests can make the exchange unavailable or a rename fail.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// Each returns 0 or the errno.
struct FolderRenames {
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Syncs a folder's entries to storage.
  std::function<int(const std::filesystem::path& folder)> sync;
};
// renameat2(RENAME_EXCHANGE), rename(2) and sync_folder.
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

// A swap that was done. `unsynced` is empty, or says why the parent could not be synced after the
// renames: the new version is in place, but a power loss may still undo the swap.
struct SwapDone {
  std::string unsynced;
};

// Swaps the staged folder in; afterwards `folder` holds the new version and `previous` the old.
// On failure the old version is in place and the text says why.
std::expected<SwapDone, std::string> swap_in_folder(const FolderSwap& swap, const FolderRenames& renames);

// The reverse, after the new version could not be started: the old version back at `folder`,
// the new one moved to `failed` (the caller removes it).
std::expected<void, std::string> swap_back_folder(const FolderSwap& swap, const std::filesystem::path& failed,
                                                  const FolderRenames& renames);

enum class SwapRecovery { Nothing, Completed, Undone, Failed };

// At start-up: a recovery record beside `folder` that names it (as the application folder, the
// staged or the previous one) is completed when the new version is complete and only its last
// rename is missing, else undone; the record goes once the path holds a version again.
SwapRecovery recover_interrupted_swap(const std::filesystem::path& folder, const FolderRenames& renames);

// Whether a running process of this user was started from a program inside `folder` (an instance
// of the application runs from it): such a folder is never removed.
bool folder_runs_a_process(const std::filesystem::path& folder);
// The sentence a clean-up logs for such a folder.
std::string kept_in_use(const std::filesystem::path& folder);

struct FolderCleanup {
  std::size_t removed = 0;
  std::vector<std::string> kept;  // why a folder that looked like a leftover was left, one sentence each
};

// Removes the staging, previous and failed siblings of `folder` whose process is gone (not
// `self`, `alive` false) and that are exactly an install (check_application_folder); anything
// else is left alone, a leftover that is not exactly ours with its reason in `kept`.
// A folder some running program was started from is left too (see folder_runs_a_process).
FolderCleanup remove_stale_update_folders(const std::filesystem::path& folder, pid_t self,
                                          const std::function<bool(pid_t)>& alive,
                                          const std::function<bool(const std::filesystem::path&)>& runs_a_process =
                                              folder_runs_a_process);

// A process as the kernel knows it: a pid is reused, the pid with its boot and start time is not.
struct ProcessIdentity {
  pid_t pid = 0;
  std::string boot_id;           // /proc/sys/kernel/random/boot_id
  std::uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat
};
// The identity of a running process, when /proc shows it.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);
// Whether that very process still runs.
bool process_identity_alive(const ProcessIdentity& identity);

// The owner record of a folder an install makes: "<made>.owner" beside it. Written (and synced)
// before the folder is made and removed once the folder is handed on, it lets the next start
// remove the folder of an install that was cut short (killed, logged out, power lost) whatever the
// folder holds by then.
std::filesystem::path owner_record_path(const std::filesystem::path& made);
std::expected<void, std::string> write_owner_record(const std::filesystem::path& made, const ProcessIdentity& owner);
void remove_owner_record(const std::filesystem::path& made);
// The owner the record beside `made` names, when it is a file (never a link) in that form.
std::optional<ProcessIdentity> read_folder_owner(const std::filesystem::path& made);

// Removes the update siblings of `folder` whose owner record names a process for which `alive` is
// false, whatever they hold, with their records; a record whose folder is gone goes too. Folders
// without a record are not touched. The number of folders removed.
std::size_t remove_abandoned_update_folders(const std::filesystem::path& folder,
                                            const std::function<bool(const ProcessIdentity&)>& alive);

// Syncs a folder's entries to storage: 0 or the errno.
int sync_folder(const std::filesystem::path& folder);

}  // namespace tavik
