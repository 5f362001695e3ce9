#include "core_update/support.h"

#include "support/atomic_file.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

namespace tavik {


bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap) {
  // O_NONBLOCK keeps a FIFO from stalling the open; the type is checked on the opened descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= cap) {
    std::string data;
    char buf[65536];
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { failed = true; break; }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > cap) { failed = true; break; }
    }
    if (!failed) result = std::move(data);
  }
  ::close(fd);
  return result;
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(describe_os_error(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  std::optional<std::string> error;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { error = describe_os_error(errno); break; }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (error) return std::unexpected(*error);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

std::expected<void, std::string> write_synced_then_rename(const std::filesystem::path& path, std::string_view text) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "state";
  const auto tmp = path.parent_path() / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(describe_os_error(errno));
  std::optional<std::string> error;
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { error = describe_os_error(errno); break; }
    off += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = describe_os_error(errno);
  ::close(fd);
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = describe_os_error(errno);
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace tavik
