// The install unit of the Desktop's self-update: a gzip'd tar of the application directory,
// streamed into a fresh directory through fixed-size buffers, so memory stays flat whatever the
// archive's size. Only regular files, directories and symbolic links are written; absolute names,
// "..", device files, FIFOs, hard links and links whose target, followed through the links already
// unpacked, leaves the directory refuse the whole archive, and so does any entry kind or extended
// header record that changes what a file holds and that this reader does not write (a sparse
// file among them): the error names it. Nothing is written through a link,
// files are created exclusively, set-id bits are dropped, and every file and folder is synced to
// storage before the unpack reports success. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tavik {

struct ArchiveLimits {
  std::uint64_t max_unpacked_bytes = 2ull << 30;  // a gzip bomb ends here
  std::uint64_t max_entries = 100'000;
  // A long name or an extended header is held in memory while it is read: it may not exceed this.
  std::uint64_t max_header_bytes = 64 << 10;
};

// How a caller steers an unpack: `stop` is looked at before every entry and every piece of a
// file (a requested one ends the unpack with kUnpackStopped); `on_entry`, when set, is told each
// entry's name once its file, folder or link exists (before the file's contents).
inline constexpr const char* kUnpackStopped = "The unpack was stopped.";
struct UnpackControl {
  std::stop_token stop;
  std::function<void(std::string_view name)> on_entry;
};

// Unpacks the archive file into `destination`, which must exist and be empty. The error is one sentence.
std::expected<void, std::string> unpack_tar_gz_file(const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination,
                                                    const ArchiveLimits& limits = {},
                                                    const UnpackControl& control = {});

// The same from a file already open, read from its start (its offset is left alone): what was
// checked through this descriptor is what is unpacked.
std::expected<void, std::string> unpack_tar_gz_descriptor(int fd, const std::filesystem::path& destination,
                                                          const ArchiveLimits& limits = {},
                                                          const UnpackControl& control = {});

// The same from bytes already in memory.
std::expected<void, std::string> unpack_tar_gz(std::string_view gzip_tar, const std::filesystem::path& destination,
                                               const ArchiveLimits& limits = {}, const UnpackControl& control = {});

// Whether the link at `link` (relative to `root`) resolves inside `root`, following the links
// that already exist there (at most 40 of them).
bool link_resolves_inside(const std::filesystem::path& root, const std::filesystem::path& link);

}  // namespace tavik
