/*
 * Builds release archives in memory and runs a local HTTPS update feed for them. Lists of entries
 * are the common form: they become a tar or gzip stream, an install manifest, or a folder on disk,
 * with names normalised the same way for the last two. The server is a child Python process over a
 * root folder. It reports its port once through a pipe, and after that the object steers it
 * through files written into that folder.
 */
#include "support/update_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "desktop_update/install_manifest.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/test_ca.h"

namespace tavik::testing {

namespace fs = std::filesystem;

namespace {

// Writes width - 1 zero-padded octal digits and leaves the field's last byte as it was: 0644 in a
// field of 8 becomes 0000644 before a NUL. The value must fit in those digits.
void put_octal(std::string& header, std::size_t offset, std::size_t width, std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  while (digits.size() < width - 1) digits.insert(digits.begin(), '0');
  std::memcpy(header.data() + offset, digits.data(), width - 1);
}

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Files, and the long names and extended headers that precede an entry, carry data.
    const bool carries_data = e.type == '0' || e.type == 'x' || e.type == 'L' || e.type == 'K';
    std::string header(512, '\0');
    // Names are cut at 100 bytes, the size of the field; a longer one needs an 'L' or 'x' entry
    // ahead of it in the list.
    std::memcpy(header.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    put_octal(header, 100, 8, e.mode);
    put_octal(header, 108, 8, 0);
    put_octal(header, 116, 8, 0);
    put_octal(header, 124, 12, carries_data ? e.data.size() : 0);
    put_octal(header, 136, 12, 1'700'000'000);
    header[156] = e.type;
    std::memcpy(header.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // The literal is split because \0 followed by 00 would be read as the single octal escape
    // \000.
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so they go in
    // before the sum. Six digits then replace the first six, and two spaces remain.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put_octal(header, 148, 7, sum);
    out += header;
    if (carries_data) {
      out += e.data;
      // Data is padded to whole 512-byte blocks: 5 bytes get 507 zeros, and the outer modulo gives
      // 512 bytes none.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper in place of the zlib one.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer has room for the worst case, so one deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) { return gzip(make_tar(entries)); }

namespace {

// "./share/" becomes "share", and the root entry "./" becomes empty, which install_manifest_of
// skips.
std::string entry_path(const std::string& name) {
  std::string path = name;
  while (path.starts_with("./")) path.erase(0, 2);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string install_manifest_of(const std::vector<TarEntry>& entries) {
  std::vector<InstallManifestEntry> listed;
  for (const auto& e : entries) {
    const std::string path = entry_path(e.name);
    // The manifest cannot list itself, since its hash would have to be part of the text being
    // hashed.
    if (path.empty() || path == kInstallManifestPath) continue;
    if (e.type == '0') listed.push_back({path, false, e.data.size(), tavik::sha256_hex(e.data)});
    if (e.type == '2') listed.push_back({path, true, 0, ""});
  }
  return format_install_manifest(listed);
}

std::vector<TarEntry> with_install_manifest(std::vector<TarEntry> entries) {
  const std::string manifest = install_manifest_of(entries);
  entries.push_back({"./share/", '5', "", 0755, ""});
  entries.push_back({"./share/qen-tavik-desktop/", '5', "", 0755, ""});
  entries.push_back({std::string("./") + kInstallManifestPath, '0', manifest, 0644, ""});
  return entries;
}

std::vector<TarEntry> application_entries(const std::string& front, const std::string& library,
                                          const std::string& companion) {
  return {{"./", '5', "", 0755, ""},
          {"./qen-tavik-desktop", '0', front, 0755, ""},
          {"./libqen-tavik-desktop.so", '0', library, 0644, ""},
          {"./libexec/", '5', "", 0755, ""},
          {"./libexec/qen-tavik-desktop-gui", '0', companion, 0755, ""}};
}

void write_installed_folder(const std::filesystem::path& dir, const std::vector<TarEntry>& entries) {
  for (const auto& e : entries) {
    const std::filesystem::path at = dir / entry_path(e.name);
    if (e.type == '5') std::filesystem::create_directories(at);
    if (e.type == '0') {
      std::filesystem::create_directories(at.parent_path());
      write_file(at, e.data, e.mode);
    }
    if (e.type == '2') {
      std::filesystem::create_directories(at.parent_path());
      std::filesystem::create_symlink(e.link, at);
    }
  }
  // Written last, so it replaces a manifest that came with the entries.
  const std::filesystem::path manifest = dir / kInstallManifestPath;
  std::filesystem::create_directories(manifest.parent_path());
  write_file(manifest, install_manifest_of(entries), 0644);
}

// An early return leaves port_ at 0, so running() is false; callers must check it before using
// origin().
UpdateFeedServer::UpdateFeedServer(const fs::path& dir) : root_(dir / "root"), ca_(dir / "ca.pem") {
  fs::create_directories(root_ / "artifacts");
  const auto certificates = make_test_certificates(dir);
  if (!certificates) return;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string script = (source_dir() / "tests/fixtures/update-feed/feed_server.py").string();
  const std::string cert = certificates->cert.string(), key = certificates->key.string(), root = root_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // The system's interpreter when there is one: version-manager shims start slowly.
    if (::access("/usr/bin/python3", X_OK) == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), nullptr);
    }
    ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The output must begin with the port line, as in PORT=8443. The 10 s limit applies to each
  // wait. A child that exits early ends the loop through end of file, which needs the parent's
  // write end closed first.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.starts_with("PORT=")) port_ = std::stoi(line.substr(5));
}

UpdateFeedServer::~UpdateFeedServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string UpdateFeedServer::stable_feed_url() const {
  return origin() + "/api/tavik/desktop/updater/latest.json?channel=stable";
}

// Only the feed is written; the artifact's bytes go in through put_artifact, and the signature is
// neither made nor checked here.
void UpdateFeedServer::publish(const std::string& channel, const std::string& version, const std::string& artifact_name,
                               const std::string& signature_base64, const std::string& platform_key) {
  nlohmann::ordered_json feed;
  feed["version"] = version;
  feed["notes"] = "Test release " + version;
  feed["pub_date"] = "2026-12-01T10:00:00+00:00";
  feed["platforms"][platform_key] = {{"url", origin() + "/artifacts/" + artifact_name}, {"signature", signature_base64}};
  set_feed_text(channel, feed.dump());
}

void UpdateFeedServer::set_feed_text(const std::string& channel, const std::string& text) {
  std::error_code ec;
  // Setting a text undoes an earlier set_feed_status for the channel; a status file that is not
  // there is no error.
  fs::remove(root_ / ("feed-" + channel + ".json.status"), ec);
  write_file(root_ / ("feed-" + channel + ".json"), text, 0644);
}

void UpdateFeedServer::set_feed_status(const std::string& channel, int status) {
  write_file(root_ / ("feed-" + channel + ".json.status"), std::to_string(status), 0644);
}

void UpdateFeedServer::put_artifact(const std::string& name, const std::string& bytes) {
  write_file(root_ / "artifacts" / name, bytes, 0644);
}

void UpdateFeedServer::shape_artifact(const std::string& name, std::size_t size, double delay_s, bool no_length) {
  write_file(root_ / "artifacts" / (name + ".chunk"), std::to_string(size) + " " + std::to_string(delay_s), 0644);
  if (no_length) write_file(root_ / "artifacts" / (name + ".nolength"), "", 0644);
}

}  // namespace tavik::testing
