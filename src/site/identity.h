// The device identity and request signing of the two requests to the maker's site: the device id
// (SHA-256 of a fixed prefix and the machine value, so the raw identifier never leaves the
// machine), the attestation key compiled in from a build setting, and the two signed texts.
// Pure apart from reading a few small files; any thread. The key is never logged or shown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

inline constexpr std::string_view kDeviceIdPrefix = "qen-tavik-desktop-device-v1";
inline constexpr std::string_view kSitePlatform = "linux";
inline constexpr std::string_view kMissingAttestationKey = "missing QEN_TAVIK_DESKTOP_ATTESTATION_SECRET";

// Where the machine value is read from: the machine-id files in order, then the host-name files.
struct DeviceIdSources {
  std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::vector<std::filesystem::path> host_name_files{"/proc/sys/kernel/hostname", "/etc/hostname"};
};

// The first machine-id file that is non-empty after trimming, else the first host-name file that
// is valid UTF-8 and non-empty after trimming, else "unknown-host". Never fails.
std::string device_machine_value(const DeviceIdSources& sources = {});
// 64 lower-case hex digits: SHA-256 of the prefix followed directly by the machine value.
std::string device_id_for(std::string_view machine_value);
std::string compute_device_id(const DeviceIdSources& sources = {});

// The compiled-in key, trimmed; empty: the missing-key error.
std::expected<std::string, std::string> attestation_key(std::string_view compiled = {});
// The key of this build (QEN_TAVIK_DESKTOP_ATTESTATION_SECRET), defined by a source generated at
// configure time.
std::string_view compiled_attestation_key();

std::string hmac_sha256(std::string_view message, std::string_view key);

// "v1", nonce, device id, version, platform, "1", joined by line feeds, no final line feed.
std::string claim_attestation_text(std::string_view nonce, std::string_view device_id, std::string_view app_version);
// "v1", "first-launch", device id, version, platform, launchedAt in decimal.
std::string first_launch_attestation_text(std::string_view device_id, std::string_view app_version,
                                          std::uint64_t launched_at);

// The signature of a text with the key, or the missing-key error.
std::expected<std::string, std::string> sign_attestation(std::string_view text, std::string_view compiled_key);

}  // namespace tavik
