// SHA-256 of a file or of bytes, and HMAC-SHA-256. Built into the desktop library only (it needs OpenSSL's libcrypto), never
// into the hook proxy.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace tavik {

// 64 lower-case digits, read 65,536 bytes at a time; the text is the system's error.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// The same, looking at `stop` before each block: a requested stop ends it with kSha256Stopped.
inline constexpr const char* kSha256Stopped = "stopped";
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, std::stop_token stop);

// 64 lower-case digits of the bytes' digest.
std::string sha256_hex(std::string_view bytes);

// RFC 2104 HMAC-SHA-256 as 64 lower-case digits: a key longer than the 64-byte block is first
// replaced by its digest, a shorter one is zero-padded.
std::string hmac_sha256_hex(std::string_view message, std::string_view key);

// Compares without an early exit, so the time taken does not tell where two texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavik
