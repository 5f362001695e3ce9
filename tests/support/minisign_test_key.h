// A minisign signing key made for one test run, so no key pair ever lives in the tree; it signs
// files in the minisign format the verifier reads (<file>.minisig).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/signature.h"
#include "support/test_support.h"

namespace tavik::testing {

inline std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A signing key made for the test run; nothing secret lives in the tree.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  explicit TestKey(unsigned char tag) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(tag + i);
  }
  std::string public_base64() const {
    unsigned char blob[42] = {'E', 'd'};
    std::memcpy(blob + 2, id, 8);
    std::memcpy(blob + 10, pk, 32);
    return b64(blob, 42);
  }
  TrustedKey trusted(std::string team) const { return *parse_minisign_public_key(team, public_base64()); }

  // The prehashed form reads the file in blocks, so a benchmark can sign a large file without
  // holding it.
  void sign(const std::filesystem::path& file, bool prehash = false, std::string comment = "timestamp:1") const {
    std::vector<unsigned char> message;
    if (prehash) {
      message.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash_state state;
      crypto_generichash_init(&state, nullptr, 0, message.size());
      std::ifstream in(file, std::ios::binary);
      std::vector<char> block(1 << 16);
      while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                  static_cast<unsigned long long>(in.gcount()));
      }
      crypto_generichash_final(&state, message.data(), message.size());
    } else {
      const std::string data = read_file(file);
      message.assign(data.begin(), data.end());
    }
    unsigned char blob[74] = {'E', static_cast<unsigned char>(prehash ? 'D' : 'd')};
    std::memcpy(blob + 2, id, 8);
    crypto_sign_detached(blob + 10, nullptr, message.data(), message.size(), sk);
    std::vector<unsigned char> global(blob + 10, blob + 74);
    global.insert(global.end(), comment.begin(), comment.end());
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, global.data(), global.size(), sk);
    write_file(std::filesystem::path(file.string() + ".minisig"), "untrusted comment: signature from a test key\n" + b64(blob, 74) +
                                                         "\ntrusted comment: " + comment + "\n" + b64(gsig, 64) + "\n");
  }
};

}  // namespace tavik::testing
