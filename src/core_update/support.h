// Small shared helpers of the managed-runtime and update code: hex checks, a capped read of a
// regular file, SHA-256 of a file and the synced temporary-file-and-rename write with the process
// id in the temporary name. No state; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

// Exactly `length` hexadecimal digits, either letter case.
bool is_hex_of_length(std::string_view text, std::size_t length);

// A whole file, at most `cap` bytes (more: nothing), only when it is a regular file; opening does
// not block on a FIFO.
std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap);

// SHA-256 of a file as 64 lower-case digits, read 65,536 bytes at a time; the text is the error.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Writes `text` to ".<name>.<pid>.tmp" beside `path` ("state" for a missing or non-UTF-8 name),
// syncs it to storage and renames it over `path`. The parent must exist. Errors: the system's text.
std::expected<void, std::string> write_synced_then_rename(const std::filesystem::path& path, std::string_view text);

}  // namespace tavik
