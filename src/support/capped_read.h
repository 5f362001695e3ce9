// Bounded reads: a descriptor read to its end under a byte cap, and a whole regular file read
// the same way. Interrupted reads are retried. No state; callable from any thread. Part of the
// support library, so the hook proxy may use it without adding a library.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavik {

enum class CappedReadError { ReadFailed, TooLarge };

// What happens when more than the cap is available: the read fails, or stops at the cap.
enum class CapOverflow { Fail, Truncate };

// Reads `fd` until end of file. Never reads more than `limit` + 1 bytes. The descriptor stays
// open; the caller owns it.
std::expected<std::string, CappedReadError> read_fd_capped(int fd, std::size_t limit,
                                                           CapOverflow overflow = CapOverflow::Fail);

// A whole file, at most `cap` bytes (more: nothing), only when it is a regular file; opening does
// not block on a FIFO.
std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap);

}  // namespace tavik
