// SHA-256 of a file. Built into the desktop library only (it needs OpenSSL's libcrypto), never
// into the hook proxy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavik {

// 64 lower-case digits, read 65,536 bytes at a time; the text is the system's error.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tavik
