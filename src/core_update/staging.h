// Staging a found Core release: the release manifest and its rules, the candidate checks (digest,
// minisign code signature of the trusted Core's signing team, the version it reports), and the
// download into cache/ (the signature first, then the artifact) followed by the move to
// versions/<V>/qen-tavik with its signature beside it. cache/ holds only downloads in progress.
// Staging never writes the pointer and never stops or starts a daemon. Blocking; background
// threads only. Shared state is reached only through the services handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/process.h"
#include "core_update/errors.h"
#include "core_update/managed.h"
#include "core_update/release_lookup.h"
#include "core_update/types.h"
#include "core_update/update_session.h"
#include "platform/posix/signature.h"
#include "support/clock.h"

namespace tavik {

inline constexpr std::uint64_t kMaxArtifactSize = 314'572'800;
inline constexpr const char* kManifestFieldsMismatch = "release fields do not match the selected Core channel";

struct CoreUpdateManifest {
  std::string schema;
  std::string channel;
  std::string version;
  std::string source_commit;
  std::string source_tag;
  std::string target;
  std::string artifact;
  std::string sha256;
  std::uint64_t size = 0;
  std::string bootstrap_schema;
  std::string minimum_desktop_version;
  std::string published_at;
};

// The 12 keys, as an object or an array in their order; a key twice, a missing key or trailing
// text refuses it with the reader's message.
std::expected<CoreUpdateManifest, std::string> read_core_update_manifest(std::string_view bytes);
// Every rule but the minimum Desktop version.
bool manifest_matches_release(const CoreUpdateManifest& manifest, const CoreReleaseCandidate& release, bool stable,
                              std::string_view target);
std::expected<void, CoreUpdateError> check_minimum_desktop_version(const CoreUpdateManifest& manifest,
                                                                   std::string_view app_version);

// ---- Candidate checks ----

struct CandidateCheckServices {
  const SignatureVerifier* verifier = &system_signature_verifier();
  CoreReadSettings read;
};

// Checks the signature and reads its team in one pass over the file.
std::expected<std::string, CoreUpdateError> read_core_team_identifier(const std::filesystem::path& path,
                                                                      const CandidateCheckServices& services = {});
std::expected<void, CoreUpdateError> check_candidate_signing_team(const std::filesystem::path& path,
                                                                  std::string_view trusted_team,
                                                                  const CandidateCheckServices& services = {});
// Digest and size, then signature and team, and only then the candidate's --version.
std::expected<void, CoreUpdateError> check_candidate_version(const std::filesystem::path& path,
                                                             const CoreUpdateManifest& manifest,
                                                             std::string_view trusted_team,
                                                             const CandidateCheckServices& services = {});
// The same without the digest, for a file whose digest was checked as it was written.
std::expected<void, CoreUpdateError> check_candidate_identity(const std::filesystem::path& path,
                                                              const CoreUpdateManifest& manifest,
                                                              std::string_view trusted_team,
                                                              const CandidateCheckServices& services = {});

// ---- Staging ----

struct StagedCoreRelease {
  CoreUpdateManifest manifest;
  std::filesystem::path executable;
  std::vector<std::string> harnesses;
  std::optional<ManagedCorePointer> previous_pointer;
};

struct StageUpToDate {
  std::string version;
};

using StageOutcome = std::variant<StageUpToDate, StagedCoreRelease>;

// What staging reaches of the application, each optional, handed in explicitly.
struct StageServices {
  std::string app_version = TAVIK_APP_VERSION;
  UpdateSessionSink sessions;
  CoreUpdateController* updates = nullptr;
  // The warmup's bootstrap when one is ready; unset or empty: the trusted Core is probed.
  std::function<std::optional<CoreBootstrap>()> warmup_bootstrap;
  ReleaseLookupSettings lookup = default_release_lookup_settings();
  CandidateCheckServices checks;
  const WallClock* clock = &system_wall_clock();
};

// cache/qen-tavik-<V>-<pid>-<unix ms>.partial
std::filesystem::path staging_temp_path(const ManagedRuntimeLayout& layout, std::string_view version,
                                        const WallClock& clock);

// Ids of the protected apps ("protected" or "needs_repair"), sorted, without repeats.
std::vector<std::string> needs_hook_rebind(const CoreBootstrap& bootstrap);

// The short bootstrap probe (5 s).
std::expected<CoreBootstrap, CoreError> probe_core_bootstrap(const std::filesystem::path& core,
                                                             const CoreReadSettings& settings = {});

std::expected<StageOutcome, CoreUpdateError> stage_core_release(const ManagedRuntimeLayout& layout,
                                                                const std::filesystem::path& trusted_core,
                                                                const std::optional<std::string>& current_version,
                                                                bool stable, const StageServices& services);

}  // namespace tavik
