// The install unit of the Desktop's self-update: a gzip'd tar of the application directory,
// unpacked into a fresh directory. Only regular files, directories and symbolic links whose
// target stays inside are written; absolute names, "..", device files, FIFOs, hard links and links
// that leave the directory refuse the whole archive. Nothing is written through a link, files are
// created exclusively, and set-id bits are dropped. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik {

struct ArchiveLimits {
  std::uint64_t max_unpacked_bytes = 2ull << 30;  // a gzip bomb ends here
  std::uint64_t max_entries = 100'000;
};

// Unpacks `gzip_tar` into `destination`, which must exist and be empty. The error is one sentence.
std::expected<void, std::string> unpack_tar_gz(std::string_view gzip_tar, const std::filesystem::path& destination,
                                               const ArchiveLimits& limits = {});

// Gzip decoding with a cap on the output; exposed for the tests.
std::expected<std::string, std::string> gunzip_capped(std::string_view data, std::uint64_t max_bytes);

}  // namespace tavik
