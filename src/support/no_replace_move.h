// Gives a file a new name without ever taking the place of a file already there: the new name is
// refused (EEXIST) when something holds it, on every filesystem. renameat2(RENAME_NOREPLACE) does
// it in one step where the filesystem knows the flag; NFS and several FUSE filesystems refuse it,
// and then a hard link to the new name followed by removing the old one does the same, or, where
// hard links are refused too, a copy into a newly created file (O_EXCL) followed by removing the
// old one. Either way the move happens whole or not at all: a failure after the new name was made
// takes the new name away again. Any thread.
#pragma once

#include <filesystem>
#include <functional>

namespace tavik {

// The system calls the move makes, each answering 0 or the errno: the seam tests answer through.
struct NoReplaceMoveCalls {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename_no_replace;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> link;
};

// renameat2(RENAME_NOREPLACE) and link(2).
const NoReplaceMoveCalls& system_no_replace_move_calls();

// 0 when `from` now lies at `to` and no longer at `from`; EEXIST when `to` is taken; else the
// errno of the step that failed, with `from` left where it was.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                    const NoReplaceMoveCalls& calls = system_no_replace_move_calls());

}  // namespace tavik
