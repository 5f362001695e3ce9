#include "desktop_update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "support/atomic_file.h"

namespace tavik {

namespace fs = std::filesystem;

std::expected<std::string, std::string> gunzip_capped(std::string_view data, std::uint64_t max_bytes) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("The archive could not be opened."));
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected(std::string("The archive is corrupt."));
    }
    const std::size_t produced = sizeof buffer - zs.avail_out;
    if (out.size() + produced > max_bytes) {
      inflateEnd(&zs);
      return std::unexpected(std::string("The archive is larger than an application can be."));
    }
    out.append(buffer, produced);
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return std::unexpected(std::string("The archive is corrupt."));
    }
  }
  inflateEnd(&zs);
  return out;
}

namespace {

constexpr std::size_t kBlock = 512;

std::string field(std::string_view header, std::size_t offset, std::size_t length) {
  std::string_view f = header.substr(offset, length);
  auto nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

std::optional<std::uint64_t> octal(std::string_view header, std::size_t offset, std::size_t length) {
  std::string text = field(header, offset, length);
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 8);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool checksum_ok(std::string_view header) {
  auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The entry's name as relative components, or nothing when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Whether a link at `parts` with `target` resolves, by its text alone, inside the directory.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = parts.size() - 1;  // the link's own directory
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Every parent below the destination must be a real directory (never a link we wrote).
std::expected<void, std::string> ensure_parents(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("The archive writes through a link or a file."));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) {
      return std::unexpected("A folder of the update could not be created: " + describe_os_error(errno));
    }
  }
  return {};
}

std::expected<void, std::string> write_regular(const fs::path& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("A file of the update could not be written: " + describe_os_error(errno));
  int rc = write_fully(fd, bytes);
  if (rc == 0 && ::fchmod(fd, mode & 0777) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) return std::unexpected("A file of the update could not be written: " + describe_os_error(rc));
  return {};
}

// The pax records we use ("path", "linkpath"); others are ignored.
void read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link) {
  while (!data.empty()) {
    auto space = data.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + space, length);
    if (ec != std::errc() || length <= space + 1 || length > data.size()) return;
    std::string_view record = data.substr(space + 1, length - space - 2);  // without the final line feed
    auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      if (record.substr(0, eq) == "path") path = std::string(record.substr(eq + 1));
      if (record.substr(0, eq) == "linkpath") link = std::string(record.substr(eq + 1));
    }
    data.remove_prefix(length);
  }
}

}  // namespace

std::expected<void, std::string> unpack_tar_gz(std::string_view gzip_tar, const fs::path& destination,
                                               const ArchiveLimits& limits) {
  auto tar = gunzip_capped(gzip_tar, limits.max_unpacked_bytes);
  if (!tar) return std::unexpected(tar.error());
  std::string_view rest = *tar;
  std::optional<std::string> next_path, next_link;
  std::uint64_t entries = 0;
  bool ended = false;
  bool wrote_something = false;
  while (rest.size() >= kBlock) {
    std::string_view header = rest.substr(0, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    if (!checksum_ok(header)) return std::unexpected(std::string("The archive is corrupt."));
    if (++entries > limits.max_entries) return std::unexpected(std::string("The archive has too many entries."));
    auto size = octal(header, 124, 12);
    auto mode = octal(header, 100, 8);
    if (!size || !mode) return std::unexpected(std::string("The archive is corrupt."));
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > rest.size() - kBlock) return std::unexpected(std::string("The archive is truncated."));
    std::string_view data = rest.substr(kBlock, *size);
    rest.remove_prefix(kBlock + padded);
    const char type = header[156];

    if (type == 'x') {
      read_pax(data, next_path, next_link);
      continue;
    }
    if (type == 'g') continue;
    if (type == 'L' || type == 'K') {
      std::string text(data.substr(0, data.find('\0')));
      (type == 'L' ? next_path : next_link) = std::move(text);
      continue;
    }

    std::string name = field(header, 0, 100);
    if (std::string_view(header.substr(257, 5)) == "ustar") {
      std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (next_path) name = *std::exchange(next_path, std::nullopt);
    std::string link = field(header, 157, 100);
    if (next_link) link = *std::exchange(next_link, std::nullopt);

    auto parts = safe_components(name);
    if (!parts) return std::unexpected(std::string("The archive names a file outside its folder."));
    if (parts->empty()) continue;  // "./" itself
    if (auto p = ensure_parents(destination, *parts); !p) return p;
    fs::path target = destination;
    for (const auto& part : *parts) target /= part;

    switch (type) {
      case '0':
      case '\0':
      case '7': {
        if (auto w = write_regular(target, data, static_cast<unsigned>(*mode) & 0755); !w) return w;
        break;
      }
      case '5': {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("The archive writes through a link or a file."));
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          return std::unexpected("A folder of the update could not be created: " + describe_os_error(errno));
        }
        break;
      }
      case '2': {
        if (!link_stays_inside(*parts, link)) {
          return std::unexpected(std::string("The archive has a link that leaves its folder."));
        }
        if (::symlink(link.c_str(), target.c_str()) != 0) {
          return std::unexpected("A link of the update could not be created: " + describe_os_error(errno));
        }
        break;
      }
      case '1':
        return std::unexpected(std::string("The archive has a hard link, which updates never carry."));
      default:
        return std::unexpected(std::string("The archive has a device file or another special entry."));
    }
    wrote_something = true;
  }
  if (!ended) return std::unexpected(std::string("The archive is truncated."));
  if (!wrote_something) return std::unexpected(std::string("The archive is empty."));
  return {};
}

}  // namespace tavik
