/*
 * Makes Ed25519 key pairs as base64 lines and turns data plus a comment into signature text, all
 * in memory. Both halves of a pair carry the same random 8-byte id, and sign copies it from the
 * secret line into its output, which ties a signature to its public key. The data is hashed, the
 * digest is signed, and a second signature covers the first one together with the trusted comment.
 */
#include "update_signer.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tavik::signer {

namespace {

bool ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once and keeps the answer.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A key read from a file usually ends in a newline, which the strict decoding in sign would
// reject. Tabs are not removed.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL: 74 bytes need 100 characters plus one. The resize
  // below drops it.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

KeyPair generate_key_pair() {
  (void)ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char id[8];
  randombytes_buf(id, sizeof id);
  std::string secret = "Ed";
  secret.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(sk), sizeof sk);
  std::string pub = "Ed";
  pub.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(pk), sizeof pk);
  KeyPair pair;
  pair.secret_line = base64(secret);
  pair.public_line = base64(pub);
  pair.public_file = "untrusted comment: QEN Tavik Desktop update key\n" + pair.public_line + "\n";
  // The wipes follow the encoding, which still reads secret. A plain memset here could be
  // optimised away.
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

std::expected<std::string, std::string> sign(std::string_view secret_line, std::string_view data,
                                             std::string_view trusted_comment) {
  if (!ready()) return std::unexpected(std::string("libsodium could not start."));
  const std::string line = trim(secret_line);
  // Decoded base64 is shorter than its text, so the line's length is room enough.
  std::vector<unsigned char> secret(line.size());
  std::size_t len = 0;
  // With no ignore set and no end pointer, one foreign character fails the whole line. The length,
  // 2 + 8 + 64 = 74, is tested before the tag bytes so that a short or empty line is never
  // indexed.
  if (sodium_base642bin(secret.data(), secret.size(), line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 2 + 8 + crypto_sign_SECRETKEYBYTES || secret[0] != 'E' || secret[1] != 'd') {
    return std::unexpected(std::string("The signing key is not a valid key line."));
  }
  const unsigned char* id = secret.data() + 2;
  const unsigned char* sk = secret.data() + 10;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  // Capital "ED" marks a signature over the digest; the "Ed" in the key lines is a different tag.
  std::string blob = "ED";
  blob.append(reinterpret_cast<const char*>(id), 8);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
  blob.append(reinterpret_cast<char*>(signature), sizeof signature);
  // Holds the 64 raw signature bytes, then the comment text without its "trusted comment: " label.
  std::string global_message(reinterpret_cast<char*>(signature), sizeof signature);
  global_message.append(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk);
  // id and sk point into this buffer, so it can be cleared only after the second signature.
  sodium_memzero(secret.data(), secret.size());
  return "untrusted comment: signature from the QEN Tavik Desktop update key\n" + base64(blob) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(std::string_view(reinterpret_cast<char*>(global), sizeof global)) + "\n";
}

}  // namespace tavik::signer
