/*
 * Creates the parent folder, fills a temporary file, syncs it and renames it over the target, in
 * that order, with the writing and renaming under a lock chosen by the temporary path. The first
 * failing step ends the write and is reported as its WriteStep with the system's error text.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace tavik {
namespace {

// One mutex per temporary path, kept for the life of the process (the set of paths is small).
std::mutex& temporary_path_lock(const std::filesystem::path& temporary) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_lock);
  // Normalising lets a/./b.tmp and a/b.tmp share one mutex. The registry lock covers only this
  // lookup; the caller locks the returned mutex itself.
  auto& slot = locks[temporary.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::unexpected<FileWriteError> fail(WriteStep step, int error_number) {
  return std::unexpected(FileWriteError{step, describe_os_error(error_number)});
}

int write_temporary(const std::filesystem::path& temporary, std::string_view bytes, unsigned mode) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  int error = write_fully(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes even after an error, so the descriptor is not leaked, but an earlier error wins over
  // one from close.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write of 3 bytes out of 10, the remaining 7 go into the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string describe_os_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::filesystem::path sibling_temporary_path(const std::filesystem::path& target, std::string_view extension) {
  std::filesystem::path temporary = target;
  // Only the last extension is replaced: a.tar.gz with "tmp" becomes a.tar.tmp.
  temporary.replace_extension(std::string(extension));
  return temporary;
}

std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent, which means the current folder and needs no creating.
  if (options.create_parent && !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(WriteStep::CreateParent, error.value());
  }
  // Both forms stay in the target's folder, since rename cannot cross file systems.
  const std::filesystem::path temporary = options.temporary_name.empty()
                                              ? sibling_temporary_path(target, options.temporary_extension)
                                              : parent / options.temporary_name;
  std::lock_guard guard(temporary_path_lock(temporary));
  if (const int error = write_temporary(temporary, bytes, options.mode); error != 0) {
    return fail(WriteStep::WriteTemporary, error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(WriteStep::Rename, errno);
  return {};
}

}  // namespace tavik
