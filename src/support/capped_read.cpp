#include "support/capped_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/unique_fd.h"

namespace tavik {

std::expected<std::string, CappedReadError> read_fd_capped(int fd, std::size_t limit, CapOverflow overflow) {
  std::string data;
  char buf[16384];
  // One byte past the cap tells "exactly the cap" from "more".
  const std::size_t want_total = overflow == CapOverflow::Fail ? limit + 1 : limit;
  while (data.size() < want_total) {
    const std::size_t want = std::min(sizeof buf, want_total - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CappedReadError::ReadFailed);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (overflow == CapOverflow::Fail) return std::unexpected(CappedReadError::TooLarge);
  return data;
}

std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap) {
  // O_NONBLOCK keeps a FIFO from stalling the open; the type is checked on the opened descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > cap) {
    return std::nullopt;
  }
  auto data = read_fd_capped(fd.get(), cap);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace tavik
