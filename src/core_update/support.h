// Small shared helpers of the managed-runtime and update code: lossy UTF-8, hex checks, a strict
// JSON reader that refuses repeated keys, SHA-256 of a file, the synced temporary-file-and-rename
// write, and the RFC 3339 form of an instant. No state; safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik {

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Exactly `length` hexadecimal digits, either letter case.
bool is_hex_of_length(std::string_view text, std::size_t length);

// One JSON value, optional surrounding white space, nothing else; an object key given twice, a
// byte-order mark or any syntax error gives nothing.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// A whole file, at most `cap` bytes (more: nothing), only when it is a regular file; opening does
// not block on a FIFO.
std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap);

// SHA-256 of a file as 64 lower-case digits, read 65,536 bytes at a time; the text is the error.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Writes `text` to ".<name>.<pid>.tmp" beside `path` ("state" for a missing or non-UTF-8 name),
// syncs it to storage and renames it over `path`. The parent must exist. Errors: the system's text.
std::expected<void, std::string> write_synced_then_rename(const std::filesystem::path& path, std::string_view text);

// RFC 3339 in UTC with "+00:00" and the shortest of 0, 3, 6 or 9 fraction digits that is exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The text of errno `err` in the system's words.
std::string system_error_text(int err);

}  // namespace tavik
