/*
 * Derives a stable device id from the machine's own files and signs request texts with the
 * compiled-in key. The id goes into the texts built here, and sign_attestation then signs the
 * finished text. Nothing is cached, so each call reads the files again. Changing the sources, the
 * trimming, the prefix or the line order changes ids or signatures.
 */
#include "site/identity.h"

#include <optional>

#include "support/capped_read.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace tavik {
namespace {

constexpr std::size_t kMachineFileLimit = 4096;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  return read_regular_file_capped(path, kMachineFileLimit);
}

// The separator depends on the output so far, so an empty first line would vanish. Both callers
// start with "v1", which keeps later empty fields in place: an empty version shows as two adjacent
// line feeds.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// An unreadable or blank file just passes the turn to the next one. Trimming keeps a final line
// feed from mattering: "abc\n" and "abc" give the same id.
std::string device_machine_value(const DeviceIdSources& sources) {
  for (const auto& path : sources.machine_id_files) {
    auto bytes = read_small_file(path);
    if (!bytes) continue;
    auto trimmed = trim_white_space(*bytes);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  for (const auto& path : sources.host_name_files) {
    auto bytes = read_small_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    auto trimmed = trim_white_space(*bytes);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unknown-host";
}

std::string device_id_for(std::string_view machine_value) {
  std::string input(kDeviceIdPrefix);
  input += machine_value;
  return sha256_hex(input);
}

std::string compute_device_id(const DeviceIdSources& sources) { return device_id_for(device_machine_value(sources)); }

// A key of white space only counts as missing.
std::expected<std::string, std::string> attestation_key(std::string_view compiled) {
  auto trimmed = trim_white_space(compiled);
  if (trimmed.empty()) return std::unexpected(std::string(kMissingAttestationKey));
  return std::string(trimmed);
}

std::string hmac_sha256(std::string_view message, std::string_view key) { return hmac_sha256_hex(message, key); }

std::string claim_attestation_text(std::string_view nonce, std::string_view device_id, std::string_view app_version) {
  return join_lines({"v1", nonce, device_id, app_version, kSitePlatform, "1"});
}

std::string first_launch_attestation_text(std::string_view device_id, std::string_view app_version,
                                          std::uint64_t launched_at) {
  std::string when = std::to_string(launched_at);
  return join_lines({"v1", "first-launch", device_id, app_version, kSitePlatform, when});
}

// The signature uses the trimmed key, so a line feed around the build setting does not alter it.
std::expected<std::string, std::string> sign_attestation(std::string_view text, std::string_view compiled_key) {
  auto key = attestation_key(compiled_key);
  if (!key) return std::unexpected(key.error());
  return hmac_sha256(text, *key);
}

}  // namespace tavik
