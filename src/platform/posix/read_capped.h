// Reading an open descriptor to its end with a byte cap, retrying interrupted reads. The
// descriptor stays open; the caller owns it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavik {

// Everything up to end of file; nothing on a read error or when more than `limit` bytes arrive.
std::optional<std::string> read_capped(int fd, std::size_t limit);

}  // namespace tavik
