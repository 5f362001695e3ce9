// Whole-file writes: the bytes go to a sibling temporary file that is then renamed over the
// target, so a reader sees the old file or the new one, never a mix; the bytes are synced to
// storage before the rename. Writers of the same
// temporary path inside this process are serialised by a per-path lock, so two threads never
// interleave their bytes in one temporary file. Callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik {

enum class WriteStep { CreateParent, WriteTemporary, Rename };

struct FileWriteError {
  WriteStep step;
  std::string message;  // the system's description and number, e.g. "Permission denied (os error 13)"
};

struct AtomicWriteOptions {
  std::string temporary_extension = "tmp";  // the target's extension is replaced by this
  std::string temporary_name;               // when set, the temporary's own name beside the target
  unsigned mode = 0666;                     // for a newly created temporary file, before the umask
  bool create_parent = true;                // create missing ancestors of the target
};

// The temporary sibling: the target with its extension replaced (desktop-preferences.json with
// "json.tmp" gives desktop-preferences.json.tmp).
std::filesystem::path sibling_temporary_path(const std::filesystem::path& target, std::string_view extension);

std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options = {});

// Writes every byte to the descriptor, retrying short writes and interruptions: 0 or the errno.
int write_fully(int fd, std::string_view bytes);

// "<strerror text> (os error <n>)".
std::string describe_os_error(int error_number);

}  // namespace tavik
