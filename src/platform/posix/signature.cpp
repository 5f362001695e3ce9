/*
 * Checks a file against its detached signature and names the team whose key made it. Both entry
 * points first parse the signature text and pick the key by its id, then hand the result and an
 * open descriptor to one shared check. That check builds the signed message, either a digest or
 * the whole file, and verifies two signatures with the same key: one over the message, the other
 * over the first signature plus the trusted comment. The verifier class wraps this, its methods
 * differing in how they report the outcome.
 */
#include "platform/posix/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <span>

#include "support/atomic_file.h"
#include "support/capped_read.h"
#include "support/unique_fd.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// The decoded bytes are fewer than the characters, so a buffer of the text's length is enough and
// is cut to `len` afterwards. With no ignore set and no end pointer, libsodium rejects the text on
// one stray character, even a trailing '\r', so callers trim first.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two entries.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads the open file from its start in fixed blocks (its own offset is left alone), handing each
// block on; `stop` is looked at before every block.
std::expected<void, SignatureFailure> read_blocks(int fd, std::stop_token stop,
                                                  const std::function<void(std::span<const char>)>& take) {
  std::vector<char> block(1 << 16);
  off_t at = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(SignatureFailure::Stopped);
    const ssize_t got = ::pread(fd, block.data(), block.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SignatureFailure::Unreadable);
    if (got == 0) return {};
    take(std::span<const char>(block.data(), static_cast<std::size_t>(got)));
    // A read may return less than a block, so the position moves by what arrived, not by the block
    // size.
    at += got;
  }
}

// The signed message of the prehashed form: the file's BLAKE2b-512 digest, read in blocks so
// that a file of any size passes through a fixed buffer.
std::expected<std::vector<std::uint8_t>, SignatureFailure> prehashed_message(int fd, std::stop_token stop) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) {
    return std::unexpected(SignatureFailure::Unreadable);
  }
  auto read = read_blocks(fd, stop, [&](std::span<const char> block) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  });
  // After a stop or a read error the state is dropped unfinished, so a digest of part of the file
  // is not returned.
  if (!read) return std::unexpected(read.error());
  std::vector<std::uint8_t> digest(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// The signed message of the legacy form is the file itself; only files up to the cap are read.
std::expected<std::vector<std::uint8_t>, SignatureFailure> legacy_message(int fd, std::stop_token stop) {
  struct stat st {};
  // The size test below means something only for a regular file; st_size does not tell how much a
  // pipe or device will deliver.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(SignatureFailure::Unreadable);
  if (static_cast<std::uintmax_t>(st.st_size) > kLegacySignedFileCap) {
    return std::unexpected(SignatureFailure::LegacyTooLarge);
  }
  std::vector<std::uint8_t> data;
  // A file that grows while it is read stops growing the copy past the cap.
  auto read = read_blocks(fd, stop, [&](std::span<const char> block) {
    // The test is <= so that growth shows. With a 1 MiB cap and full 64 KiB blocks, 16 blocks
    // reach the cap exactly; a 17th is still added and trips the check after the loop, while later
    // ones are discarded. With < the copy would stop at the cap and look complete.
    if (data.size() <= kLegacySignedFileCap) data.insert(data.end(), block.begin(), block.end());
  });
  if (!read) return std::unexpected(read.error());
  // The file grew while it was read: it is not the file that was measured.
  if (data.size() > kLegacySignedFileCap) return std::unexpected(SignatureFailure::LegacyTooLarge);
  return data;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, which also counts as ready. The
  // static keeps the first result for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<TrustedKey> parse_minisign_public_key(std::string_view team, std::string_view base64) {
  if (!sodium_ready()) return std::nullopt;
  auto bytes = base64_decode(trim_line(base64));
  // The 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key. The length is tested first
  // because the indexing and the copies below rely on it.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  TrustedKey key;
  key.team = std::string(team);
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

std::vector<TrustedKey> parse_trusted_keys(std::string_view setting) {
  std::vector<TrustedKey> keys;
  while (!setting.empty()) {
    auto semi = setting.find(';');
    std::string_view entry = trim_line(setting.substr(0, semi));
    // Moves past this entry before anything can skip it, so a malformed entry cannot stall the
    // loop. `entry` stays valid because it views the caller's text, not this variable.
    setting = semi == std::string_view::npos ? std::string_view{} : setting.substr(semi + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (auto key = parse_minisign_public_key(trim_line(entry.substr(0, eq)), entry.substr(eq + 1))) {
      keys.push_back(std::move(*key));
    }
  }
  return keys;
}

namespace {

// The four lines of a signature, read, and the trusted key that made it.
struct ParsedSignature {
  // All 74 decoded bytes: the 2-byte tag, the 8-byte key id, then the 64-byte signature at offset
  // 10.
  std::vector<std::uint8_t> signature;
  // The signature over the file's signature followed by the trusted comment.
  std::vector<std::uint8_t> global;
  std::string trusted_comment;
  bool prehashed = false;
  // A copy, so the parsed result does not depend on the caller's key list.
  TrustedKey key;
};

std::expected<ParsedSignature, SignatureFailure> parse_signature(std::string_view text,
                                                                 const std::vector<TrustedKey>& keys) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(SignatureFailure::Malformed);
  }
  constexpr std::string_view kTrustedPrefix = "trusted comment: ";
  // The comment's bytes are part of a signed message, so only a line-ending '\r' is removed.
  // Trimming spaces, as is done for the base64 lines, would make a comment that ends in a space
  // fail verification.
  std::string_view trusted_line = lines[2];
  if (trusted_line.ends_with('\r')) trusted_line.remove_suffix(1);
  if (!trusted_line.starts_with(kTrustedPrefix)) return std::unexpected(SignatureFailure::Malformed);
  auto sig = base64_decode(trim_line(lines[1]));
  auto global = base64_decode(trim_line(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(SignatureFailure::Malformed);
  }
  // Only the case of the second letter tells the forms apart: "Ed" signs the file itself, "ED" its
  // digest.
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!plain && !prehashed) return std::unexpected(SignatureFailure::Malformed);

  const TrustedKey* key = nullptr;
  for (const auto& k : keys) {
    // The loop does not stop at a match, so if two keys share an id the last one listed is used.
    if (std::memcmp(k.key_id.data(), sig->data() + 2, 8) == 0) key = &k;
  }
  if (!key) return std::unexpected(SignatureFailure::UnknownKey);
  return ParsedSignature{std::move(*sig), std::move(*global), std::string(trusted_line.substr(kTrustedPrefix.size())),
                         prehashed, *key};
}

std::expected<TrustedKey, SignatureFailure> check_signed_file(const ParsedSignature& parsed, int fd,
                                                              std::stop_token stop) {
  auto message = parsed.prehashed ? prehashed_message(fd, stop) : legacy_message(fd, stop);
  if (!message) return std::unexpected(message.error());
  const TrustedKey& key = parsed.key;
  const unsigned char* signature = parsed.signature.data() + 10;
  if (crypto_sign_verify_detached(signature, message->data(), message->size(), key.public_key.data()) != 0) {
    return std::unexpected(SignatureFailure::BadSignature);
  }
  // Binds the comment to this file's signature: the message is the 64 raw signature bytes, without
  // tag or key id, then the comment text without its prefix.
  std::vector<std::uint8_t> global_message(signature, signature + crypto_sign_BYTES);
  global_message.insert(global_message.end(), parsed.trusted_comment.begin(), parsed.trusted_comment.end());
  if (crypto_sign_verify_detached(parsed.global.data(), global_message.data(), global_message.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(SignatureFailure::BadSignature);
  }
  return key;
}

}  // namespace

std::expected<TrustedKey, SignatureFailure> verify_minisign_file(const fs::path& file,
                                                                 const std::vector<TrustedKey>& keys) {
  if (!sodium_ready()) return std::unexpected(SignatureFailure::Unreadable);
  fs::path sig_path = file;
  // Appends to the file name, so "core.bin" gives "core.bin.minisig"; the / operator would add a
  // path component instead.
  sig_path += ".minisig";
  std::error_code ec;
  if (!fs::is_regular_file(sig_path, ec)) return std::unexpected(SignatureFailure::Missing);
  // A signature file is four short lines; anything big is not one.
  auto text = read_regular_file_capped(sig_path, 16384);
  if (!text) return std::unexpected(SignatureFailure::Unreadable);
  auto parsed = parse_signature(*text, keys);
  if (!parsed) return std::unexpected(parsed.error());
  // Opened only once the signature has parsed and its key is known, so a malformed signature costs
  // no read of the file.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SignatureFailure::Unreadable);
  return check_signed_file(*parsed, fd.get(), {});
}

std::expected<TrustedKey, SignatureFailure> verify_minisign_descriptor(int fd, std::string_view signature_text,
                                                                       const std::vector<TrustedKey>& keys,
                                                                       std::stop_token stop) {
  if (!sodium_ready()) return std::unexpected(SignatureFailure::Unreadable);
  auto parsed = parse_signature(signature_text, keys);
  if (!parsed) return std::unexpected(parsed.error());
  return check_signed_file(*parsed, fd, stop);
}

bool MinisignVerifier::verify(const fs::path& file) const { return verify_minisign_file(file, keys_).has_value(); }

// The fallback for verifiers that do not override it makes two separate calls, and a failed verify
// is reported as BadSignature whatever the cause. The minisign override does one pass and keeps
// the exact reason.
std::expected<std::string, SignatureFailure> SignatureVerifier::verified_team(const fs::path& file) const {
  if (!verify(file)) return std::unexpected(SignatureFailure::BadSignature);
  auto team = signing_team(file);
  if (!team) return std::unexpected(team.error());
  return team->value_or(std::string());
}

std::expected<std::string, SignatureFailure> MinisignVerifier::verified_team(const fs::path& file) const {
  auto key = verify_minisign_file(file, keys_);
  if (!key) return std::unexpected(key.error());
  return key->team;
}

std::expected<std::optional<std::string>, SignatureFailure> MinisignVerifier::signing_team(const fs::path& file) const {
  auto key = verify_minisign_file(file, keys_);
  if (key) return key->team.empty() ? std::nullopt : std::optional<std::string>(key->team);
  // An unsigned file is an answer here, not a failure; the other errors are passed on.
  if (key.error() == SignatureFailure::Missing) return std::nullopt;
  return std::unexpected(key.error());
}

const SignatureVerifier& system_signature_verifier() {
  // Built on the first call and shared afterwards. If the setting holds no usable entry the key
  // list is empty and no signature can pass.
  static const MinisignVerifier verifier(parse_trusted_keys(TAVIK_TRUSTED_KEYS));
  return verifier;
}

}  // namespace tavik
