/*
 * Finds the Core release to offer on a channel and returns it together with its manifest text. Two
 * sources are combined: the release list, whose entries may name their assets, and the package
 * index feed, which yields bare versions for which download addresses are built. Both pass the
 * same channel and minor-version filter, and candidates are then tried from the highest version
 * down until a manifest loads. An answer also records a higher version that was listed but not
 * chosen, and the retrying entry point uses this to decide whether to pause and look again. No
 * state is kept between calls.
 */
#include "core_update/release_lookup.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tavik {

namespace {

// read_release addresses these by position, f[0] to f[3], so the order here and the indexes there
// must change together.
constexpr std::array<FieldSpec, 4> kReleaseFields{{{"tag_name", Presence::Required},
                                                   {"draft", Presence::Optional},
                                                   {"prerelease", Presence::Optional},
                                                   {"assets", Presence::Optional}}};
// The same positional rule holds between this table and read_asset.
constexpr std::array<FieldSpec, 3> kAssetFields{{{"name", Presence::Required},
                                                 {"browser_download_url", Presence::Required},
                                                 {"size", Presence::Required}}};

std::expected<GitHubAsset, std::string> read_asset(const JsonNode& node) {
  auto fields = read_record_fields(node, kAssetFields);
  if (!fields) return std::unexpected(fields.error().description);
  const auto& f = *fields;
  if (f[0]->kind != JsonNode::Kind::String) return std::unexpected("asset name is not a text");
  if (f[1]->kind != JsonNode::Kind::String) return std::unexpected("asset browser_download_url is not a text");
  if (f[2]->kind != JsonNode::Kind::Unsigned) return std::unexpected("asset size is not an unsigned integer");
  return GitHubAsset{f[0]->text, f[1]->text, f[2]->unsigned_value};
}

// A missing field arrives as a null node and counts as false; a present one of another kind is an
// error.
std::expected<bool, std::string> optional_bool(const JsonNode* node, std::string_view key) {
  if (!node) return false;
  if (node->kind != JsonNode::Kind::Bool) return std::unexpected(std::string(key) + " is not a boolean");
  return node->boolean;
}

std::expected<GitHubRelease, std::string> read_release(const JsonNode& node) {
  auto fields = read_record_fields(node, kReleaseFields);
  if (!fields) return std::unexpected(fields.error().description);
  const auto& f = *fields;
  GitHubRelease r;
  if (f[0]->kind != JsonNode::Kind::String) return std::unexpected("tag_name is not a text");
  r.tag_name = f[0]->text;
  auto draft = optional_bool(f[1], "draft");
  if (!draft) return std::unexpected(draft.error());
  auto pre = optional_bool(f[2], "prerelease");
  if (!pre) return std::unexpected(pre.error());
  r.draft = *draft;
  r.prerelease = *pre;
  // A release without an assets field gets an empty list. It then cannot be complete, but
  // find_core_release may still try it with built addresses.
  if (f[3]) {
    if (f[3]->kind != JsonNode::Kind::Array) return std::unexpected("assets is not an array");
    for (const auto& item : f[3]->items) {
      auto asset = read_asset(item);
      if (!asset) return std::unexpected(asset.error());
      r.assets.push_back(std::move(*asset));
    }
  }
  return r;
}

// The pointer refers into `release`, so it is good only while that release's asset list stays
// unchanged. With duplicate names the first one wins.
const GitHubAsset* asset_named(const GitHubRelease& release, std::string_view name) {
  for (const auto& a : release.assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// An alpha tag contains a slash that has to stay one path segment in the address:
// alpha/v3.2.0-alpha.1 becomes alpha%2Fv3.2.0-alpha.1. Other characters pass through unchanged.
std::string replace_slashes(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

std::string trimmed_text(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string target_of(const ReleaseLookupSettings& s) {
  return s.target.empty() ? std::string(managed_core_target()) : s.target;
}

// An entry with the download addresses built from the tag and the sizes unknown.
std::optional<CoreReleaseCandidate> constructed_entry(const std::string& version, const CoreVersion& parsed,
                                                      bool stable, const ReleaseLookupSettings& s) {
  CoreReleaseCandidate c;
  c.version = version;
  // The feed gives only a version, so the tag is rebuilt from the channel: 3.2.0-alpha.1 becomes
  // alpha/v3.2.0-alpha.1.
  c.tag = std::string(release_channel_prefix(stable)) + version;
  c.parsed_version = parsed;
  const std::string target = target_of(s);
  c.artifact.name = core_artifact_name(version, target);
  c.manifest.name = core_manifest_name(version, target);
  c.artifact.browser_download_url = release_download_url(c.tag, c.artifact.name, s.fetch.endpoints);
  c.manifest.browser_download_url = release_download_url(c.tag, c.manifest.name, s.fetch.endpoints);
  if (!check_release_asset_url(c.tag, c.artifact, s.fetch.endpoints) ||
      !check_release_asset_url(c.tag, c.manifest, s.fetch.endpoints)) {
    return std::nullopt;
  }
  return c;
}

// The sort is stable, so equal versions keep the order in which they were added.
void sort_highest_first(std::vector<CoreReleaseCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.parsed_version > b.parsed_version; });
}

// Strictly higher, so the best release itself is not queued a second time. Without a best, every
// version counts as above.
bool above(const CoreVersion& v, const std::optional<CoreReleaseCandidate>& best) {
  return !best || v > best->parsed_version;
}

std::expected<FoundCoreRelease, CoreUpdateError> answer(CoreReleaseCandidate c, std::string manifest,
                                                        const std::optional<std::vector<GitHubRelease>>& releases,
                                                        const std::vector<CoreReleaseCandidate>& feed, bool stable,
                                                        const ReleaseLookupSettings& s, bool with_listing) {
  // Must come before the candidate is moved into the result, since it compares against the
  // candidate's version.
  if (with_listing) c.newer_listing = find_newer_listing(releases, feed, stable, c.parsed_version, s.bundled_version);
  return FoundCoreRelease{std::move(c), std::move(manifest)};
}

}  // namespace

// The bundled version ties lookups to its minor version; without one, any minor is accepted.
ReleaseLookupSettings default_release_lookup_settings() {
  ReleaseLookupSettings s;
  if (auto bundled = bundled_core_release()) s.bundled_version = bundled->version;
  return s;
}

// Tags are both matched and built with this prefix. A stable lookup rejects alpha tags here
// already, as they do not start with "v".
std::string_view release_channel_prefix(bool stable) { return stable ? "v" : "alpha/v"; }

std::string core_artifact_name(std::string_view version, std::string_view target) {
  return "qen-tavik-core-" + std::string(version) + "-" + std::string(target);
}
std::string core_manifest_name(std::string_view version, std::string_view target) {
  return core_artifact_name(version, target) + ".json";
}

std::string release_download_url(std::string_view tag, std::string_view name, const ReleaseEndpoints& e) {
  return e.release_download_base() + replace_slashes(tag) + "/" + std::string(name);
}

// Accepts exactly two spellings of the address, with the tag's slash as written or as %2F. For a
// stable tag without a slash the two are the same.
std::expected<void, CoreUpdateError> check_release_asset_url(std::string_view tag, const GitHubAsset& asset,
                                                             const ReleaseEndpoints& e) {
  const std::string as_written = e.release_download_base() + std::string(tag) + "/" + asset.name;
  if (asset.browser_download_url == as_written || asset.browser_download_url == release_download_url(tag, asset.name, e)) {
    return {};
  }
  return std::unexpected(CoreUpdateError::untrusted_asset_url());
}

bool matches_core_channel(const CoreVersion& v, bool stable) {
  if (v.major != 3) return false;
  if (stable) return v.pre_release.empty();
  const std::string pre = v.pre_release_text();
  return pre == "alpha" || pre.starts_with("alpha.");
}

// Equality, not a lower bound: with 3.2.5 bundled, 3.2.1 and 3.2.9 pass while 3.3.0 does not.
// Whether a version is newer than the bundled one is not tested here.
bool matches_bundled_minor(std::uint64_t minor, const std::optional<CoreVersion>& bundled) {
  return !bundled || bundled->minor == minor;
}

std::optional<CoreVersion> filter_release_version(std::string_view text, bool stable,
                                                  const std::optional<CoreVersion>& bundled) {
  auto v = parse_core_version(text);
  if (!v || !matches_core_channel(*v, stable) || !matches_bundled_minor(v->minor, bundled)) return std::nullopt;
  return v;
}

// Returns the version text after the prefix along with its parsed form; the text is kept because
// the asset names are built from it.
std::optional<std::pair<std::string, CoreVersion>> parse_release_tag(const GitHubRelease& r, bool stable,
                                                                     const std::optional<CoreVersion>& bundled) {
  // The prerelease flag must agree with the channel: false for stable, true for alpha. Drafts are
  // skipped on both.
  if (r.draft || r.prerelease != !stable) return std::nullopt;
  const std::string_view prefix = release_channel_prefix(stable);
  if (!r.tag_name.starts_with(prefix)) return std::nullopt;
  std::string version = r.tag_name.substr(prefix.size());
  auto parsed = filter_release_version(version, stable, bundled);
  if (!parsed) return std::nullopt;
  return std::pair{std::move(version), std::move(*parsed)};
}

// All or nothing: one malformed release or asset fails the whole list, and find_core_release then
// goes on with the feed alone.
std::expected<std::vector<GitHubRelease>, std::string> read_release_list(std::string_view bytes) {
  auto doc = read_json_document(bytes);
  if (!doc) return std::unexpected(doc.error().description);
  if (doc->kind != JsonNode::Kind::Array) return std::unexpected("the release list is not an array");
  std::vector<GitHubRelease> out;
  for (const auto& item : doc->items) {
    auto r = read_release(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Searches the feed as plain text instead of parsing XML. Each occurrence of the prefix starts a
// piece that runs to the next occurrence, and the version is what precedes the first delimiter: a
// link ending in /project/qen-tavik/3.2.1/ yields 3.2.1.
std::vector<std::pair<std::string, CoreVersion>> scrape_package_index_feed(std::string_view feed, std::string_view prefix,
                                                                           bool stable,
                                                                           const std::optional<CoreVersion>& bundled) {
  std::vector<std::pair<std::string, CoreVersion>> out;
  // An empty prefix would be found at the same position on every turn, and the loop would not end.
  if (prefix.empty()) return out;
  std::size_t at = feed.find(prefix);
  while (at != std::string_view::npos) {
    const std::size_t start = at + prefix.size();
    const std::size_t next = feed.find(prefix, start);
    std::string_view piece = feed.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::size_t stop = piece.find_first_of("/<\"'?#");
    std::string text = trimmed_text(piece.substr(0, stop));
    // A version can be linked more than once in the feed; repeats are dropped by their text.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == text; });
    if (!text.empty() && !seen) {
      if (auto v = filter_release_version(text, stable, bundled)) out.emplace_back(std::move(text), std::move(*v));
    }
    at = next;
  }
  return out;
}

// Gives the highest version above the answer that either source lists, whether or not its assets
// exist. With 3.2.1 as the answer, 3.2.3 in the list and 3.2.2 in the feed, the result is 3.2.3.
std::optional<std::string> find_newer_listing(const std::optional<std::vector<GitHubRelease>>& releases,
                                              const std::vector<CoreReleaseCandidate>& feed, bool stable,
                                              const CoreVersion& answer_version,
                                              const std::optional<CoreVersion>& bundled) {
  std::optional<std::pair<std::string, CoreVersion>> best;
  auto consider = [&](const std::string& text, const CoreVersion& v) {
    if (v > answer_version && (!best || v > best->second)) best = std::pair{text, v};
  };
  if (releases) {
    for (const auto& r : *releases) {
      if (auto tag = parse_release_tag(r, stable, bundled)) consider(tag->first, tag->second);
    }
  }
  for (const auto& e : feed) consider(e.version, e.parsed_version);
  if (!best) return std::nullopt;
  return best->first;
}

// Picks the best complete release first, then looks for anything higher that is listed without its
// assets or appears only in the feed. Say 3.2.1 is complete, the list has 3.2.3 without assets and
// the feed has 3.2.2: manifests are requested for 3.2.3, then 3.2.2, and 3.2.1 is the fallback. If
// 3.2.2 loads, it is returned with 3.2.3 as its newer listing.
std::expected<FoundCoreRelease, CoreUpdateError> find_core_release(bool stable, const ReleaseLookupSettings& s) {
  const ReleaseEndpoints& endpoints = s.fetch.endpoints;
  const std::string target = target_of(s);

  // Phase 1: the release list and its best complete release.
  std::optional<std::vector<GitHubRelease>> releases;
  std::optional<CoreUpdateError> list_error;
  std::optional<CoreReleaseCandidate> best;
  if (auto body = curl_get(endpoints.release_list_url(), kReleaseListCap, s.fetch); !body) {
    // Kept, not returned, because the feed may still give an answer. It is reported only if
    // nothing is found.
    list_error = body.error();
  } else if (auto list = read_release_list(*body); !list) {
    list_error = CoreUpdateError::release_feed(list.error());
  } else {
    releases = std::move(*list);
    std::vector<CoreReleaseCandidate> complete;
    bool untrusted = false;
    for (const auto& r : *releases) {
      auto tag = parse_release_tag(r, stable, s.bundled_version);
      if (!tag) continue;
      const GitHubAsset* artifact = asset_named(r, core_artifact_name(tag->first, target));
      const GitHubAsset* manifest = asset_named(r, core_manifest_name(tag->first, target));
      // An incomplete release is passed over here and gets another chance in phase 3 with built
      // addresses.
      if (!artifact || !manifest) continue;
      // One address that does not match its tag and name discards every complete release gathered
      // so far and leaves `best` empty. The lookup then relies on addresses built from the
      // version.
      if (!check_release_asset_url(r.tag_name, *artifact, endpoints) ||
          !check_release_asset_url(r.tag_name, *manifest, endpoints)) {
        untrusted = true;
        break;
      }
      complete.push_back({tag->first, r.tag_name, *artifact, *manifest, std::nullopt, tag->second});
    }
    if (!untrusted) {
      // Highest version; among equals the later one in the list.
      for (auto& c : complete) {
        if (!best || c.parsed_version >= best->parsed_version) best = c;
      }
    }
  }

  // Phase 2: the package index feed; any failure leaves it empty.
  std::vector<CoreReleaseCandidate> feed;
  if (auto body = curl_get(endpoints.package_index_feed_url(), kReleaseListCap, s.fetch);
      body && is_valid_utf8(*body)) {
    bool ok = true;
    for (const auto& [text, v] : scrape_package_index_feed(*body, endpoints.package_index_project_prefix(), stable,
                                                           s.bundled_version)) {
      auto entry = constructed_entry(text, v, stable, s);
      if (!entry) {
        ok = false;
        break;
      }
      feed.push_back(std::move(*entry));
    }
    if (!ok) feed.clear();
    // The last loop of the function walks this list directly, so it needs the order as well.
    sort_highest_first(feed);
  }

  // Phase 3: everything above the best complete release.
  std::vector<CoreReleaseCandidate> above_best;
  if (releases) {
    for (const auto& r : *releases) {
      auto tag = parse_release_tag(r, stable, s.bundled_version);
      if (!tag || !above(tag->second, best)) continue;
      // A release with both assets was already judged in phase 1 and is not queued again from the
      // list.
      if (asset_named(r, core_artifact_name(tag->first, target)) && asset_named(r, core_manifest_name(tag->first, target))) {
        continue;
      }
      // Its addresses are built, not listed, so only the manifest request in phase 4 shows whether
      // the files are there.
      if (auto entry = constructed_entry(tag->first, tag->second, stable, s)) above_best.push_back(std::move(*entry));
    }
  }
  for (const auto& e : feed) {
    if (!above(e.parsed_version, best)) continue;
    // A version from the release list takes precedence over the same version text from the feed,
    // which saves a second request.
    const bool listed = std::any_of(above_best.begin(), above_best.end(), [&](const auto& x) { return x.version == e.version; });
    if (!listed) above_best.push_back(e);
  }
  sort_highest_first(above_best);

  // Phase 4: the first whose manifest loads.
  for (auto& entry : above_best) {
    // A manifest that does not load just moves the search to the next lower version, and its error
    // is dropped.
    if (auto manifest = curl_get(entry.manifest.browser_download_url, kManifestCap, s.fetch)) {
      return answer(std::move(entry), std::move(*manifest), releases, feed, stable, s, true);
    }
  }
  // Once a complete release exists, its manifest decides: a failure here is returned as the
  // result, and the feed loop below is not reached.
  if (best) {
    auto manifest = curl_get(best->manifest.browser_download_url, kManifestCap, s.fetch);
    if (!manifest) return std::unexpected(manifest.error());
    return answer(std::move(*best), std::move(*manifest), releases, feed, stable, s, true);
  }
  // Reached only without a best, when phase 4 has already tried each of these versions, so this is
  // a second request for their manifests. The entry is moved out of `feed` while `feed` is passed
  // along too; that works because with_listing is false and answer does not read the list. Such an
  // answer carries no newer listing and so causes no retry.
  for (auto& entry : feed) {
    if (auto manifest = curl_get(entry.manifest.browser_download_url, kManifestCap, s.fetch)) {
      return answer(std::move(entry), std::move(*manifest), releases, feed, stable, s, false);
    }
  }
  // A list that was read but led nowhere means missing assets; otherwise the reason the list
  // failed is the more useful error.
  if (releases) return std::unexpected(CoreUpdateError::missing_assets());
  return std::unexpected(list_error.value_or(CoreUpdateError::missing_assets()));
}

// Looks a second time, once, when the first lookup failed or a higher version was listed than the
// one it could return.
std::expected<FoundCoreRelease, CoreUpdateError> find_core_release_with_retry(bool stable,
                                                                              const ReleaseLookupSettings& s) {
  auto first = find_core_release(stable, s);
  if (first && !first->release.newer_listing) return first;
  // A caller-supplied sleep replaces the wait entirely, including its early end on a stop request.
  if (s.sleep) {
    s.sleep(s.retry_pause);
  } else {
    // The pause ends early at Quit.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a stray wake-up does not end the pause; only the
    // timeout or the stop token does.
    cv.wait_for(lock, s.fetch.stop, s.retry_pause, [] { return false; });
  }
  // After a stop this still runs, but run_curl checks the token before reading anything, so its
  // requests fail and the first result is returned. A second success replaces the first even if it
  // still has a newer listing.
  auto second = find_core_release(stable, s);
  if (second) return second;
  return first;
}

}  // namespace tavik
