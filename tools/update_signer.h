// Signing of Desktop release archives in the minisign format (Ed25519 over the BLAKE2b-512 digest
// of the file, with a signed trusted comment), for scripts/package and the tests. The secret key
// is one base64 line: "Ed", the 8-byte key id and libsodium's 64-byte secret key; it comes from a
// file or the environment, never from the repository.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavik::signer {

struct KeyPair {
  std::string secret_line;  // base64("Ed" + key id + secret key)
  std::string public_file;  // "untrusted comment: ...\n" + base64("Ed" + key id + public key) + "\n"
  std::string public_line;  // the second line alone
};

KeyPair generate_key_pair();

// The .minisig text for `data` signed with the secret line; the error is a sentence.
std::expected<std::string, std::string> sign(std::string_view secret_line, std::string_view data,
                                             std::string_view trusted_comment);

std::string base64(std::string_view bytes);

}  // namespace tavik::signer
