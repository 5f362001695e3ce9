// The release lookup: the newest Core build of one channel that this Desktop may install, from the
// release host's list and the package index feed, proven usable by fetching its manifest. Every
// request goes through curl_get; nothing is written to disk or shared. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.h"
#include "core_update/errors.h"
#include "core_update/release_fetch.h"

namespace tavik {

struct GitHubAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
  bool operator==(const GitHubAsset&) const = default;
};

struct GitHubRelease {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<GitHubAsset> assets;
};

struct CoreReleaseCandidate {
  std::string version;
  std::string tag;
  GitHubAsset artifact;
  GitHubAsset manifest;
  std::optional<std::string> newer_listing;
  CoreVersion parsed_version;
};

struct FoundCoreRelease {
  CoreReleaseCandidate release;
  std::string manifest_json;
};

// What the lookup needs besides the fetches: the target triple of the asset names, the bundled
// Core's version (its minor bounds the updates), the pause of the retry and how to wait it.
struct ReleaseLookupSettings {
  ReleaseFetchSettings fetch;
  std::string target = "";  // empty: managed_core_target()
  std::optional<CoreVersion> bundled_version;  // filled from the bundled release by default_release_lookup_settings
  std::chrono::milliseconds retry_pause{750};
  std::function<void(std::chrono::milliseconds)> sleep;  // unset: sleep unless stopped
};
ReleaseLookupSettings default_release_lookup_settings();

std::string_view release_channel_prefix(bool stable);
std::string core_artifact_name(std::string_view version, std::string_view target);
std::string core_manifest_name(std::string_view version, std::string_view target);

std::string release_download_url(std::string_view tag, std::string_view name, const ReleaseEndpoints& endpoints);
std::expected<void, CoreUpdateError> check_release_asset_url(std::string_view tag, const GitHubAsset& asset,
                                                             const ReleaseEndpoints& endpoints);

bool matches_core_channel(const CoreVersion& version, bool stable);
bool matches_bundled_minor(std::uint64_t minor, const std::optional<CoreVersion>& bundled);
// Parses and filters a version text.
std::optional<CoreVersion> filter_release_version(std::string_view text, bool stable,
                                                  const std::optional<CoreVersion>& bundled);
std::optional<std::pair<std::string, CoreVersion>> parse_release_tag(const GitHubRelease& release, bool stable,
                                                                     const std::optional<CoreVersion>& bundled);

// The release list: a JSON array of release objects (or arrays), nothing but white space after it.
std::expected<std::vector<GitHubRelease>, std::string> read_release_list(std::string_view bytes);

// The feed's version texts after every occurrence of the project prefix, filtered, first seen kept.
std::vector<std::pair<std::string, CoreVersion>> scrape_package_index_feed(std::string_view feed, std::string_view prefix,
                                                                           bool stable,
                                                                           const std::optional<CoreVersion>& bundled);


std::optional<std::string> find_newer_listing(const std::optional<std::vector<GitHubRelease>>& releases,
                                              const std::vector<CoreReleaseCandidate>& feed, bool stable,
                                              const CoreVersion& answer, const std::optional<CoreVersion>& bundled);

std::expected<FoundCoreRelease, CoreUpdateError> find_core_release(bool stable, const ReleaseLookupSettings& settings);
std::expected<FoundCoreRelease, CoreUpdateError> find_core_release_with_retry(bool stable,
                                                                              const ReleaseLookupSettings& settings);

}  // namespace tavik
