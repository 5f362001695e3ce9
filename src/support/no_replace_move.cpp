#include "support/no_replace_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "support/atomic_file.h"
#include "support/unique_fd.h"

namespace tavik {
namespace {

// The filesystem does not know the call (or its flag): another way may still work.
bool refused_by_filesystem(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// link(2) is refused where the filesystem keeps no hard links (EPERM there, or for a file that
// protected_hardlinks keeps us from linking).
bool link_refused(int error) { return refused_by_filesystem(error) || error == EPERM || error == EMLINK; }

// Removes the old name; when that fails, the new one goes instead, so nothing is left twice.
int drop_old_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::unlink(from.c_str()) == 0) return 0;
  const int error = errno;
  (void)::unlink(to.c_str());
  return error;
}

int copy_bytes(int in, int out) {
  std::array<char, 65'536> buffer{};
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (const int error = write_fully(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return error;
    }
  }
}

// The bytes into a file created for them (never one already there), synced before the old name goes.
int copy_exclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return errno;
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
  if (!out.valid()) return errno;
  int error = copy_bytes(in.get(), out.get());
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (::close(out.release()) != 0 && error == 0) error = errno;
  if (error != 0) (void)::unlink(to.c_str());
  return error;
}

}  // namespace

const NoReplaceMoveCalls& system_no_replace_move_calls() {
  static const NoReplaceMoveCalls calls{
      .rename_no_replace =
          [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
          },
      .link = [](const std::filesystem::path& from,
                 const std::filesystem::path& to) { return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
  };
  return calls;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                    const NoReplaceMoveCalls& calls) {
  const int renamed = calls.rename_no_replace(from, to);
  if (!refused_by_filesystem(renamed)) return renamed;
  const int linked = calls.link(from, to);
  if (linked == 0) return drop_old_name(from, to);
  if (!link_refused(linked)) return linked;
  if (const int copied = copy_exclusively(from, to); copied != 0) return copied;
  return drop_old_name(from, to);
}

}  // namespace tavik
