#include "core_update/staging.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/version.h"
#include "core_update/bundled.h"
#include "core_update/staging_cache.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::array<FieldSpec, 12> kManifestFields{{
    {"schema", Presence::Required},        {"channel", Presence::Required},
    {"version", Presence::Required},       {"sourceCommit", Presence::Required},
    {"sourceTag", Presence::Required},     {"target", Presence::Required},
    {"artifact", Presence::Required},      {"sha256", Presence::Required},
    {"size", Presence::Required},          {"bootstrapSchema", Presence::Required},
    {"minimumDesktopVersion", Presence::Required}, {"publishedAt", Presence::Required},
}};

bool all_hex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A strict semantic version: no leading "v".
std::optional<CoreVersion> strict_semver(std::string_view text) {
  if (text.empty() || text.front() == 'v' || text.front() == 'V') return std::nullopt;
  return parse_semver(text);
}

void report(const StageServices& s, std::uint8_t percent, const char* title, const char* detail) {
  report_core_update_progress(s.sessions, percent, title, detail);
}

// Moves `from` over nothing to `to`; the system's text on failure. A cache/ the user moved to
// another disk cannot be renamed out of: the file is then copied beside `to`, checked against
// `sha256_hex` when one is given, renamed into place, and the cache's copy removed, as a rename
// would have left it. The copy is named after the cache's file, which is this staging's own
// (its pid and time), and created only when nothing holds that name: two stagings of one version
// never write into one file, and the cache clean-up removes a copy whose process has ended.
std::expected<void, CoreUpdateError> rename_into_place(const fs::path& from, const fs::path& to,
                                                       std::string_view sha256_hex = {}) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) return stage_error_from_io(ec);
  const fs::path partial = version_copy_path(from, to.parent_path());
  const auto give_up = [&](std::expected<void, CoreUpdateError> failure) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return failure;
  };
  // Without overwriting, the copy is created exclusively: a name already taken is not ours to remove.
  fs::copy_file(from, partial, fs::copy_options::none, ec);
  if (ec == std::errc::file_exists) return stage_error_from_io(ec);
  if (ec) return give_up(stage_error_from_io(ec));
  if (!sha256_hex.empty()) {
    if (auto same = verify_file_digest(partial, sha256_hex); !same) return give_up(same);
  }
  fs::rename(partial, to, ec);
  if (ec) return give_up(stage_error_from_io(ec));
  fs::remove(from, ec);
  return {};
}

}  // namespace

std::expected<CoreUpdateManifest, std::string> read_core_update_manifest(std::string_view bytes) {
  auto doc = read_json_document(bytes);
  if (!doc) return std::unexpected(doc.error().description);
  auto fields = read_record_fields(*doc, kManifestFields);
  if (!fields) return std::unexpected(fields.error().description);
  const auto& f = *fields;
  CoreUpdateManifest m;
  std::string* texts[] = {&m.schema, &m.channel,  &m.version,  &m.source_commit, &m.source_tag, &m.target,
                          &m.artifact, &m.sha256, nullptr,     &m.bootstrap_schema, &m.minimum_desktop_version,
                          &m.published_at};
  for (std::size_t i = 0; i < kManifestFields.size(); ++i) {
    if (i == 8) {
      if (f[i]->kind != JsonNode::Kind::Unsigned) return std::unexpected("size is not an unsigned integer");
      m.size = f[i]->unsigned_value;
      continue;
    }
    if (f[i]->kind != JsonNode::Kind::String) {
      return std::unexpected(std::string(kManifestFields[i].key) + " is not a text");
    }
    *texts[i] = f[i]->text;
  }
  return m;
}

bool manifest_matches_release(const CoreUpdateManifest& m, const CoreReleaseCandidate& r, bool stable,
                              std::string_view target) {
  return m.schema == "qen-tavik-core-update.v1" && m.channel == (stable ? "stable" : "alpha") &&
         m.version == r.version && all_hex(m.source_commit, 40) && m.source_tag == r.tag && m.target == target &&
         m.artifact == r.artifact.name && all_hex(m.sha256, 64) && m.size >= 1 && m.size <= kMaxArtifactSize &&
         (r.artifact.size == 0 || r.artifact.size == m.size) && m.bootstrap_schema == "tavik-desktop-bootstrap.v1" &&
         parse_rfc3339(m.published_at, DateTimeSeparator::TOrSpace).has_value();
}

std::expected<void, CoreUpdateError> check_minimum_desktop_version(const CoreUpdateManifest& m,
                                                                   std::string_view app_version) {
  auto minimum = strict_semver(m.minimum_desktop_version);
  if (!minimum) return std::unexpected(CoreUpdateError::invalid_manifest("invalid minimum Desktop version"));
  auto app = strict_semver(app_version);
  if (!app) return std::unexpected(CoreUpdateError::invalid_manifest("invalid Desktop version"));
  if (*minimum > *app) {
    return std::unexpected(
        CoreUpdateError::invalid_manifest("Desktop " + m.minimum_desktop_version + " or newer is required"));
  }
  return {};
}

std::expected<std::string, CoreUpdateError> read_core_team_identifier(const fs::path& path,
                                                                      const CandidateCheckServices& s) {
  // One pass over the signature and the file: a team is only ever read from a signature that holds.
  auto team = s.verifier->verified_team(path);
  if (!team) return std::unexpected(CoreUpdateError::candidate_preflight(kInvalidCodeSignature));
  if (team->empty()) return std::unexpected(CoreUpdateError::candidate_preflight("Core is missing a signing team identifier"));
  return std::move(*team);
}

std::expected<void, CoreUpdateError> check_candidate_signing_team(const fs::path& path, std::string_view trusted_team,
                                                                  const CandidateCheckServices& s) {
  auto team = read_core_team_identifier(path, s);
  if (!team) return std::unexpected(team.error());
  if (*team != trusted_team) {
    return std::unexpected(
        CoreUpdateError::candidate_preflight("candidate signing team does not match the trusted Core"));
  }
  return {};
}

std::expected<void, CoreUpdateError> check_candidate_version(const fs::path& path, const CoreUpdateManifest& m,
                                                             std::string_view trusted_team,
                                                             const CandidateCheckServices& s) {
  if (auto ok = verify_file_digest(path, m.sha256, m.size); !ok) return ok;
  return check_candidate_identity(path, m, trusted_team, s);
}

std::expected<void, CoreUpdateError> check_candidate_identity(const fs::path& path, const CoreUpdateManifest& m,
                                                              std::string_view trusted_team,
                                                              const CandidateCheckServices& s) {
  if (auto ok = check_candidate_signing_team(path, trusted_team, s); !ok) return ok;
  auto version = probe_core_version(path, s.read);
  if (!version) return std::unexpected(CoreUpdateError::candidate_preflight(describe_core_error(version.error())));
  if (*version != m.version) {
    return std::unexpected(CoreUpdateError::invalid_manifest("candidate version does not match the release manifest"));
  }
  return {};
}

fs::path staging_temp_path(const ManagedRuntimeLayout& layout, std::string_view version, const WallClock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return layout.cache_dir /
         ("qen-tavik-" + std::string(version) + "-" + std::to_string(::getpid()) + "-" + std::to_string(ms) + ".partial");
}

std::vector<std::string> needs_hook_rebind(const CoreBootstrap& bootstrap) {
  std::vector<std::string> ids;
  for (const auto& app : bootstrap.apps) {
    if (app.protection == "protected" || app.protection == "needs_repair") ids.push_back(app.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::expected<CoreBootstrap, CoreError> probe_core_bootstrap(const fs::path& core, const CoreReadSettings& settings) {
  return read_core_bootstrap(core, std::chrono::seconds(5), settings);
}

std::expected<StageOutcome, CoreUpdateError> stage_core_release(const ManagedRuntimeLayout& layout,
                                                                const fs::path& trusted_core,
                                                                const std::optional<std::string>& current_version,
                                                                bool stable, const StageServices& s) {
  // What a crashed or killed staging left in cache/ (and its copies into versions/) goes first: a
  // failed candidate is never kept.
  clear_stale_staging_cache(layout.cache_dir);
  clear_stale_version_copies(layout.versions_dir, layout.cache_dir);

  // 1. The Core in use fixes the trusted signing team (its signature checked on the way).
  auto trusted_team = read_core_team_identifier(trusted_core, s.checks);
  if (!trusted_team) return std::unexpected(trusted_team.error());

  // 2. The apps whose hooks follow the switch.
  std::optional<CoreBootstrap> bootstrap;
  if (s.warmup_bootstrap) bootstrap = s.warmup_bootstrap();
  if (!bootstrap) {
    if (auto probed = probe_core_bootstrap(trusted_core, s.checks.read)) bootstrap = std::move(*probed);
  }
  std::vector<std::string> harnesses = bootstrap ? needs_hook_rebind(*bootstrap) : std::vector<std::string>{};

  // 3 to 5. The release, made known to the session and the status.
  auto found = find_core_release_with_retry(stable, s.lookup);
  if (!found) return std::unexpected(found.error());
  const CoreReleaseCandidate& release = found->release;
  if (s.sessions.sessions) {
    UpdateSession session = s.sessions.sessions->current();
    if (session.phase == "preparing" || session.phase == "updating") {
      session.latest_version = release.version;
      publish_update_session(s.sessions, session);
    }
  }
  if (s.updates) {
    CoreUpdateStatus status = core_update_status(*s.updates);
    status.latest_version = release.version;
    set_core_update_status(*s.updates, std::move(status));
  }

  // 6 to 8.
  // The record as it stands, checked or not: it is what a rollback writes back.
  std::optional<ManagedCorePointer> previous = read_managed_pointer_file(layout.pointer_path);
  if (current_version) {
    auto current = parse_core_version(*current_version);
    if (current && !(release.parsed_version > *current)) return StageUpToDate{release.version};
  }
  const bool reuse = previous && previous->version == release.version;

  // 9 to 12. The manifest.
  report(s, 46, "Found a new version", "Making sure the update is genuine before switching.");
  auto manifest = read_core_update_manifest(found->manifest_json);
  if (!manifest) return std::unexpected(CoreUpdateError::invalid_manifest(manifest.error()));
  const std::string target = s.lookup.target.empty() ? std::string(managed_core_target()) : s.lookup.target;
  if (!manifest_matches_release(*manifest, release, stable, target)) {
    return std::unexpected(CoreUpdateError::invalid_manifest(kManifestFieldsMismatch));
  }
  if (auto ok = check_minimum_desktop_version(*manifest, s.app_version); !ok) return std::unexpected(ok.error());

  // 13. The same version already on this computer, when it still verifies.
  if (reuse) {
    auto installed = resolve_installed_core_path(layout.root, previous->relative_path);
    if (installed && check_candidate_version(*installed, *manifest, *trusted_team, s.checks)) {
      report(s, 68, "Using the version already downloaded",
             "The update is already on this computer. Switching to it now.");
      return StagedCoreRelease{*manifest, *installed, harnesses, previous};
    }
  }

  // 14 to 18. Signature, download, checks. The small signature comes first, so a release that
  // publishes none costs no download of the artifact. Both files leave cache/ when staging ends.
  report(s, 52, "Downloading the update", "Downloading the update and checking it before switching.");
  const StagingCacheEntry entry(staging_temp_path(layout, release.version, *s.clock));
  const fs::path& temp = entry.artifact();
  const fs::path& temp_signature = entry.signature();
  std::error_code ec;
  if (fs::exists(fs::status(temp, ec))) {
    fs::remove_all(temp, ec);
    if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  }
  fs::remove(temp_signature, ec);
  if (auto ok = download_core_signature(release.artifact.browser_download_url, temp, s.lookup.fetch); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = download_core_artifact(release.artifact.browser_download_url, temp, manifest->size, manifest->sha256,
                                       s.lookup.fetch);
      !ok) {
    return std::unexpected(ok.error());
  }
  report(s, 68, "Making sure the download is genuine",
         "Confirming the download is genuine and works with this computer before switching.");
  if (auto ok = make_executable(temp); !ok) return std::unexpected(ok.error());
  // The download's digest and size were checked once it was written; it is not read again here.
  if (auto ok = check_candidate_identity(temp, *manifest, *trusted_team, s.checks); !ok) {
    return std::unexpected(ok.error());
  }

  // 19 to 21. Into versions/<V>/, the signature beside the executable.
  if (!check_version_component(release.version)) {
    return std::unexpected(CoreUpdateError::invalid_manifest("unsafe version component"));
  }
  const fs::path dir = layout.versions_dir / release.version;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  const fs::path final_path = dir / "qen-tavik";
  if (fs::exists(fs::status(final_path, ec))) {
    if (auto ok = verify_file_digest(final_path, manifest->sha256, manifest->size); !ok) return std::unexpected(ok.error());
    if (auto ok = check_candidate_signing_team(final_path, *trusted_team, s.checks); !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    if (auto ok = rename_into_place(temp_signature, signature_path_for(final_path)); !ok) return std::unexpected(ok.error());
    if (auto ok = rename_into_place(temp, final_path, manifest->sha256); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = make_executable(final_path); !ok) return std::unexpected(ok.error());
  return StagedCoreRelease{*manifest, final_path, std::move(harnesses), std::move(previous)};
}

}  // namespace tavik
