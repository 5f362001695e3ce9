/*
 * Computes plain and keyed SHA-256 digests through OpenSSL as lower-case hex, and compares texts
 * of equal length in constant time. A file is hashed block by block, so memory use does not grow
 * with its size, and a failed open or read comes back as text. The functions that work on bytes in
 * memory have no error result.
 */
#include "support/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/atomic_file.h"
#include "support/hex.h"
#include "support/unique_fd.h"

namespace tavik {

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  // A default stop_token has no stop state, so this read is never cut short.
  return sha256_file_hex(path, std::stop_token{});
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, std::stop_token stop) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(describe_os_error(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  std::optional<std::string> error;
  for (;;) {
    if (stop.stop_requested()) {
      // Leaves the loop instead of returning, so the context is freed in one place below; the
      // digest finished there is dropped when an error is set.
      error = kSha256Stopped;
      break;
    }
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = describe_os_error(errno);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (error) return std::unexpected(*error);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256_hex(std::string_view message, std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL hashes keys longer than the block and pads shorter ones, as RFC 2104 prescribes.
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, so an empty key is passed as a valid address with
  // length 0.
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one size for both texts, so different lengths are answered here at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavik
