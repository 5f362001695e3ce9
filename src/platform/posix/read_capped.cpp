/*
 * Collects a descriptor's bytes in 8 KiB reads, testing the cap after each append, so exactly
 * `limit` bytes pass and one more fails.
 */
#include "platform/posix/read_capped.h"

#include <unistd.h>

#include <cerrno>

namespace tavik {

std::optional<std::string> read_capped(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

}  // namespace tavik
