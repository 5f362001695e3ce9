/*
 * Turns gzip bytes into files in one pass: the entry points differ in the read callback they give
 * inflate_into, which inflates each piece into a 64 KiB buffer and feeds it to a TarWriter. The
 * writer is a state machine that goes from header to data to padding for each entry; begin_entry
 * creates the target and end_entry completes it. A refusal travels straight back as the error and
 * leaves what was written so far in the destination. Only finish, called once the gzip stream has
 * ended, turns the run into a success.
 */
#include "desktop_update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "desktop_update/folder_swap.h"
#include "support/atomic_file.h"
#include "support/unique_fd.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kBufferBytes = 64 << 10;
constexpr int kMaxLinkHops = 40;

using Step = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Cuts the field at its first NUL. A value that fills the field has no NUL, so a 100-byte name
// comes back whole.
std::string field(std::string_view header, std::size_t offset, std::size_t length) {
  std::string_view f = header.substr(offset, length);
  auto nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

// Reads a number field written as octal digits, with spaces around them allowed: "0000644" gives
// 420. A blank field counts as 0, while any other character gives nothing, which the callers treat
// as a corrupt archive.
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

// The sum covers the whole header with its own eight checksum bytes counted as spaces, since the
// sum was taken before they were filled in.
bool checksum_ok(std::string_view header) {
  auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// Empty parts are kept in the middle but not at the end: "a//b" gives "a", "", "b", and "a/" gives
// just "a". Both callers skip empty parts themselves.
std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    auto slash = text.find('/');
    parts.emplace_back(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
  }
  return parts;
}

// The entry's name as relative components, or nothing when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split_path(name)) {
    if (part.empty() || part == ".") continue;
    // Refused even where the path would end up inside, as in "a/../b": with no ".." left, joining
    // the parts to the root cannot climb.
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

// With an empty root the result is a relative path, which is how begin_entry gets the form that
// links_ holds.
fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path at = root;
  for (const auto& part : parts) at /= part;
  return at;
}

// The tar stream, fed in pieces of any size: headers are collected in a 512-byte block, file
// contents go straight to their file, long names and extended headers are held up to a cap.
class TarWriter {
 public:
  TarWriter(fs::path root, const ArchiveLimits& limits, const UnpackControl& control)
      : root_(std::move(root)), limits_(limits), control_(control) {}

  // Consumes all the bytes, whatever their cut: header_, remaining_ and padding_ carry a half-read
  // block or entry over to the next call. Each turn of the loop handles one stretch of header,
  // data or padding, so a requested stop is noticed between stretches.
  Step feed(std::string_view bytes) {
    while (!bytes.empty() && !ended_) {
      if (control_.stop.stop_requested()) return refuse(kUnpackStopped);
      if (remaining_ == 0 && padding_ == 0) {
        const std::size_t n = std::min(kBlock - header_.size(), bytes.size());
        header_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (header_.size() == kBlock) {
          if (auto h = begin_entry(); !h) return h;
          header_.clear();
          // An entry without data never reaches the data branch below, so it is ended here;
          // otherwise an empty file would stay open without its mode or its sync.
          if (remaining_ == 0) {
            if (auto e = end_entry(); !e) return e;
          }
        }
      } else if (remaining_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        if (auto w = entry_data(bytes.substr(0, n)); !w) return w;
        bytes.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          if (auto e = end_entry(); !e) return e;
        }
      } else {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, bytes.size()));
        bytes.remove_prefix(n);
        padding_ -= n;
      }
    }
    return {};
  }

  // After the last byte: the end marker was seen, something was written, every link stays
  // inside now that all exist, and everything is on storage.
  Step finish() {
    // Without this, a tar cut off at an entry's edge but wrapped in a complete gzip stream would
    // pass as a smaller, whole update.
    if (!ended_) return refuse("The archive is truncated.");
    if (!wrote_something_) return refuse("The archive is empty.");
    for (const auto& link : links_) {
      if (!link_resolves_inside(root_, link)) return refuse("The archive has a link that leaves its folder.");
    }
    // Deepest folders first, the destination itself last.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      if (int rc = sync_folder(*it); rc != 0) {
        return refuse("The update could not be written to storage: " + describe_os_error(rc));
      }
    }
    if (int rc = sync_folder(root_); rc != 0) {
      return refuse("The update could not be written to storage: " + describe_os_error(rc));
    }
    return {};
  }

 private:
  enum class Kind { Skip, Meta, File };

  // Checks one full header, sets up the counters for its data and creates the entry on disk.
  // Returning early with Kind::Skip makes feed pass over the data without storing it.
  Step begin_entry() {
    const std::string_view header = header_;
    // One zero block is enough to end the archive. feed then ignores the rest, but inflate_into
    // still runs to the end of the gzip stream, so its trailer gets checked as well.
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended_ = true;
      return {};
    }
    if (!checksum_ok(header)) return refuse("The archive is corrupt.");
    if (++entries_ > limits_.max_entries) return refuse("The archive has too many entries.");
    auto size = octal(header, 124, 12);
    auto mode = octal(header, 100, 8);
    if (!size || !mode) return refuse("The archive is corrupt.");
    // Counted from the announced sizes, extended headers included, so an oversized archive is
    // refused before the data of the entry that crosses the limit is written.
    unpacked_ += *size;
    if (unpacked_ > limits_.max_unpacked_bytes) return refuse("The archive is larger than an application can be.");
    remaining_ = *size;
    // Fills the last block: 1000 bytes leave 488 in their second block, so 24 follow as padding.
    // The outer remainder turns 512 into 0 for sizes that are already whole blocks.
    padding_ = (kBlock - *size % kBlock) % kBlock;
    type_ = header[156];
    kind_ = Kind::Skip;
    meta_.clear();

    if (type_ == 'x' || type_ == 'L' || type_ == 'K') {
      if (*size > limits_.max_header_bytes) return refuse("The archive has a header too large to read.");
      kind_ = Kind::Meta;
      return {};
    }
    // A global header's records are passed over unread. It returns before the next_ values are
    // used, so those still reach the entry they were meant for.
    if (type_ == 'g') return {};
    // remaining_ already follows the header's size. Going on with a different one would take file
    // data for headers, or headers for data.
    if (next_size_ && *next_size_ != *size) {
      return refuse("The archive gives an entry a size in its extended header that this reader does not use.");
    }
    next_size_.reset();

    std::string name = field(header, 0, 100);
    if (header.substr(257, 5) == "ustar") {
      std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A name from an extended header replaces the one in the fixed fields, and the exchange
    // empties it so that it applies to this entry alone.
    if (next_path_) name = *std::exchange(next_path_, std::nullopt);
    std::string link = field(header, 157, 100);
    if (next_link_) link = *std::exchange(next_link_, std::nullopt);
    if (sparse_) {
      // Its data blocks are only the parts that are not holes, and its name may be a stand-in.
      return refuse("The archive has a sparse file (" + (sparse_name_.empty() ? name : sparse_name_) +
                    "), which updates never carry.");
    }

    auto parts = safe_components(name);
    if (!parts) return refuse("The archive names a file outside its folder.");
    if (parts->empty()) return {};  // "./" itself
    if (auto p = ensure_parents(*parts); !p) return p;
    const fs::path target = join(root_, *parts);

    switch (type_) {
      case '0':
      case '\0':
      case '7': {
        // O_EXCL makes a second entry of the same name an error instead of an overwrite, and a
        // link already at that name is not followed. The file stays private to its owner until
        // end_entry sets the final mode.
        file_.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_.valid()) return refuse("A file of the update could not be written: " + describe_os_error(errno));
        // Keeps at most owner write and drops the set-id bits: 0666 becomes 0644 and 04777 becomes
        // 0755.
        file_mode_ = static_cast<unsigned>(*mode) & 0755;
        kind_ = Kind::File;
        break;
      }
      case '5': {
        if (Step made = make_folder(target); !made) return made;
        break;
      }
      case '2': {
        if (link.empty() || link.front() == '/') return refuse("The archive has a link that leaves its folder.");
        if (::symlink(link.c_str(), target.c_str()) != 0) {
          return refuse("A link of the update could not be created: " + describe_os_error(errno));
        }
        fs::path relative = join({}, *parts);
        // Followed through the links unpacked so far; checked again at the end, once all exist.
        if (!link_resolves_inside(root_, relative)) return refuse("The archive has a link that leaves its folder.");
        links_.push_back(std::move(relative));
        break;
      }
      case '1':
        return refuse("The archive has a hard link, which updates never carry.");
      case '3':
      case '4':
      case '6':
        return refuse("The archive has a device file or another special entry.");
      case 'S':
        return refuse("The archive has a sparse file (" + name + "), which updates never carry.");
      default:
        return refuse("The archive has an entry of a kind this reader does not unpack (type '" +
                      std::string(1, type_ == '\0' ? '0' : type_) + "', " + name + ").");
    }
    wrote_something_ = true;
    if (control_.on_entry) control_.on_entry(name);
    return {};
  }

  Step entry_data(std::string_view data) {
    if (kind_ == Kind::Meta) {
      meta_.append(data);
    } else if (kind_ == Kind::File) {
      if (int rc = write_fully(file_.get(), data); rc != 0) {
        return refuse("A file of the update could not be written: " + describe_os_error(rc));
      }
    }
    return {};
  }

  // Runs once for each entry, after its last data byte. Extended headers become values for the
  // entry that follows; a file gets its mode and is synced and closed.
  Step end_entry() {
    if (kind_ == Kind::Meta) {
      if (type_ == 'x') {
        read_pax(meta_);
      } else {
        std::string text = meta_.substr(0, meta_.find('\0'));
        (type_ == 'L' ? next_path_ : next_link_) = std::move(text);
      }
      meta_.clear();
    } else if (kind_ == Kind::File) {
      int rc = ::fchmod(file_.get(), file_mode_) != 0 ? errno : 0;
      if (rc == 0 && ::fsync(file_.get()) != 0) rc = errno;
      // The close happens even after an earlier failure, but the first error is the one reported.
      // release() gives up ownership first, so the descriptor is not closed twice.
      if (const int closed = ::close(file_.release()) != 0 ? errno : 0; rc == 0) rc = closed;
      if (rc != 0) return refuse("A file of the update could not be written: " + describe_os_error(rc));
    }
    kind_ = Kind::Skip;
    return {};
  }

  // The pax records we use ("path", "linkpath", "size" when it repeats the header's); a sparse
  // file's records make the next entry a refusal, others are ignored (times, owners, attributes).
  void read_pax(std::string_view data) {
    while (!data.empty()) {
      auto space = data.find(' ');
      if (space == std::string_view::npos) return;
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(data.data(), data.data() + space, length);
      if (ec != std::errc() || length <= space + 1 || length > data.size()) return;
      // The length counts the whole record, its own digits and the line feed included: in "12
      // path=abc" plus line feed, the space is at 2 and 12 - 2 - 2 leaves the 8 characters
      // "path=abc". The check above keeps this subtraction from going below zero.
      std::string_view record = data.substr(space + 1, length - space - 2);  // without the final line feed
      auto eq = record.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") next_path_ = std::string(value);
        if (key == "linkpath") next_link_ = std::string(value);
        if (key == "size") {
          std::uint64_t n = 0;
          auto [at, err] = std::from_chars(value.data(), value.data() + value.size(), n);
          // An unreadable size becomes the largest value, which twelve octal digits cannot reach,
          // so the next entry is refused instead of the record being ignored.
          next_size_ = err == std::errc() && at == value.data() + value.size() ? n : ~std::uint64_t{0};
        }
        if (key.starts_with("GNU.sparse.")) sparse_ = true;
        if (key == "GNU.sparse.name") sparse_name_ = std::string(value);
      }
      data.remove_prefix(length);
    }
  }

  // A real directory at `at` (never a link we wrote), made if missing; made ones are synced at the end.
  Step make_folder(const fs::path& at) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the test below like a file does. A
    // folder that is already there is fine: entries may repeat it or have implied it as a parent.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return refuse("The archive writes through a link or a file.");
      return {};
    }
    if (::mkdir(at.c_str(), 0755) != 0) {
      return refuse("A folder of the update could not be created: " + describe_os_error(errno));
    }
    folders_.push_back(at);
    return {};
  }

  // Every parent below the destination must be a real directory.
  Step ensure_parents(const std::vector<std::string>& parts) {
    // Works from the top down, so folders_ holds each parent before its children and the reverse
    // walk in finish syncs children first.
    fs::path at = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      if (Step made = make_folder(at); !made) return made;
    }
    return {};
  }

  fs::path root_;
  ArchiveLimits limits_;
  UnpackControl control_;
  std::string header_;
  // Data bytes, then fill bytes, still to come for the current entry. A new header starts only
  // when both are 0.
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t unpacked_ = 0;
  char type_ = 0;
  Kind kind_ = Kind::Skip;
  std::string meta_;
  UniqueFd file_;
  unsigned file_mode_ = 0644;
  // Values from extended headers, waiting for the next ordinary entry.
  std::optional<std::string> next_path_, next_link_;
  std::optional<std::uint64_t> next_size_;
  bool sparse_ = false;
  std::string sparse_name_;
  std::vector<fs::path> folders_;
  std::vector<fs::path> links_;
  bool ended_ = false;
  bool wrote_something_ = false;
};

// Inflates what `read` hands over (an empty piece ends the input) into the tar writer.
Step inflate_into(TarWriter& tar, const std::function<std::expected<std::string_view, std::string>()>& read) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return refuse("The archive could not be opened.");
  // Frees zlib's state on every way out, the early refusals included.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<char> out(kBufferBytes);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The piece must stay valid until the next read, because zlib keeps pointing into it; a new
    // one is asked for only when the old one is used up.
    if (zs.avail_in == 0) {
      auto piece = read();
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) return refuse("The archive is truncated.");
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
      zs.avail_in = static_cast<uInt>(piece->size());
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible this time; the next turn brings fresh
    // output space and, if needed, more input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return refuse("The archive is corrupt.");
    const std::size_t produced = out.size() - zs.avail_out;
    if (auto fed = tar.feed(std::string_view(out.data(), produced)); !fed) return fed;
  }
  return tar.finish();
}

}  // namespace

// Walks the target one component at a time, keeping in `at` where it has got to. For a link in
// a/b, "../../x" ends at x and is inside, while "../../../x" needs a third step up from an empty
// `at` and is refused. Components that do not exist are accepted, so the answer can change as more
// is unpacked.
bool link_resolves_inside(const fs::path& root, const fs::path& link) {
  std::vector<std::string> at;  // the resolved components so far, below root
  // The link's own folders are taken as they stand, without following them; for unpacked entries
  // ensure_parents has made sure they are real directories.
  for (const auto& part : link.parent_path()) {
    if (part != "." && !part.empty()) at.push_back(part.string());
  }
  std::error_code ec;
  const fs::path first_target = fs::read_symlink(root / link, ec);
  if (ec) return false;
  std::deque<std::string> pending;
  auto push_target = [&](const fs::path& target) {
    auto parts = split_path(target.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  if (first_target.is_absolute()) return false;
  push_target(first_target);
  int hops = 1;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const fs::path here = join(root, at);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // a folder, a file, or not there yet
    // Links that point at each other would otherwise be followed forever.
    if (++hops > kMaxLinkHops) return false;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || target.is_absolute()) return false;
    // The link's name gives way to its target, whose parts go ahead of those still pending: with l
    // pointing to b/c, a/l/d continues as a/b/c/d.
    at.pop_back();
    push_target(target);
  }
  return true;
}

std::expected<void, std::string> unpack_tar_gz_file(const fs::path& archive, const fs::path& destination,
                                                    const ArchiveLimits& limits, const UnpackControl& control) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return refuse("The update could not be read: " + describe_os_error(errno));
  return unpack_tar_gz_descriptor(fd.get(), destination, limits, control);
}

std::expected<void, std::string> unpack_tar_gz_descriptor(int fd, const fs::path& destination,
                                                          const ArchiveLimits& limits, const UnpackControl& control) {
  std::vector<char> buffer(kBufferBytes);
  off_t at = 0;
  TarWriter tar(destination, limits, control);
  return inflate_into(tar, [&]() -> std::expected<std::string_view, std::string> {
    for (;;) {
      // At the end of the file this reads 0 bytes, and the empty piece tells inflate_into that the
      // input is over.
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      if (n >= 0) {
        at += n;
        return std::string_view(buffer.data(), static_cast<std::size_t>(n));
      }
      if (errno != EINTR) return refuse("The update could not be read: " + describe_os_error(errno));
    }
  });
}

std::expected<void, std::string> unpack_tar_gz(std::string_view gzip_tar, const fs::path& destination,
                                               const ArchiveLimits& limits, const UnpackControl& control) {
  TarWriter tar(destination, limits, control);
  return inflate_into(tar, [&]() -> std::expected<std::string_view, std::string> {
    const std::string_view piece = gzip_tar.substr(0, std::min(gzip_tar.size(), kBufferBytes));
    gzip_tar.remove_prefix(piece.size());
    return piece;
  });
}

}  // namespace tavik
