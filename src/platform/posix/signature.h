// Detached signatures in the minisign format (<file>.minisig, Ed25519 through libsodium, plain or
// BLAKE2b-prehashed), checked against trusted public keys that each name a signing team. This is
// the code-signature check and signing-team read of the bundled Core. A prehashed signature is
// checked by streaming the file through the hash in fixed blocks; the legacy form signs the whole
// file as the message, so it is accepted only for files up to kLegacySignedFileCap and refused
// (never loaded) above it. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

struct TrustedKey {
  std::string team;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// A minisign public key in its base64 form ("Ed" + key id + key); nothing when malformed.
std::optional<TrustedKey> parse_minisign_public_key(std::string_view team, std::string_view base64);
// "TEAM=BASE64KEY;TEAM=BASE64KEY", the build setting's format; malformed entries are skipped.
std::vector<TrustedKey> parse_trusted_keys(std::string_view setting);

// Stopped: the caller's stop token was set during the check.
enum class SignatureFailure : std::uint8_t { Missing, Malformed, UnknownKey, BadSignature, Unreadable, LegacyTooLarge, Stopped };

// The largest file that a legacy (non-prehashed) signature is checked over.
inline constexpr std::uintmax_t kLegacySignedFileCap = 1 << 20;

// The trusted key whose signature over the file (and over its trusted comment) holds.
std::expected<TrustedKey, SignatureFailure> verify_minisign_file(const std::filesystem::path& file,
                                                                 const std::vector<TrustedKey>& keys);

// The same check over a file already open (read from its start with pread, its offset left
// alone) and the signature's text, so that what is checked is exactly what the caller goes on to
// read. `stop` is looked at before every block read: a stop ends the check with Stopped.
std::expected<TrustedKey, SignatureFailure> verify_minisign_descriptor(int fd, std::string_view signature_text,
                                                                       const std::vector<TrustedKey>& keys,
                                                                       std::stop_token stop = {});

// The seam that the bundled-Core checks go through.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // Whether the file carries a valid signature of a trusted key.
  virtual bool verify(const std::filesystem::path& file) const = 0;
  // The team of the signing key; nothing when unsigned; Unreadable etc. when the signature is bad.
  virtual std::expected<std::optional<std::string>, SignatureFailure> signing_team(
      const std::filesystem::path& file) const = 0;
  // Both at once, reading the signature and the file a single time: the signing key's team
  // (empty when the key names none), or why the signature does not hold.
  virtual std::expected<std::string, SignatureFailure> verified_team(const std::filesystem::path& file) const;
};

class MinisignVerifier final : public SignatureVerifier {
 public:
  explicit MinisignVerifier(std::vector<TrustedKey> keys) : keys_(std::move(keys)) {}
  bool verify(const std::filesystem::path& file) const override;
  std::expected<std::optional<std::string>, SignatureFailure> signing_team(
      const std::filesystem::path& file) const override;
  std::expected<std::string, SignatureFailure> verified_team(const std::filesystem::path& file) const override;

 private:
  std::vector<TrustedKey> keys_;
};

// The verifier over the build's trusted keys.
const SignatureVerifier& system_signature_verifier();

}  // namespace tavik
