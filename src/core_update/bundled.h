// The reviewed Core shipped beside the executable: which release it is (build-time constants and
// the embedded release manifest, computed once per process), whether it may be used for a repair
// (a trusted minisign signature whose team matches the application's), and its promotion into the
// managed runtime (a verified copy under versions/<version>, the pointer and the shim). Promotion
// runs at start-up or under the Core update lock; the release is read-only and any thread may read it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "core/errors.h"
#include "core_update/errors.h"
#include "core_update/managed.h"
#include "core/version.h"
#include "platform/posix/signature.h"
#include "support/clock.h"

namespace tavik {

inline constexpr const char* kAllowAdhocSignatureVariable = "QEN_TAVIK_DESKTOP_E2E_ALLOW_ADHOC_SIGNATURE";

// What the release build compiles in.
struct BundledBuildInfo {
  std::string core_version;   // may be empty: the manifest decides
  std::string core_commit;    // 40 hexadecimal digits when set
  std::string manifest_json;  // the embedded release manifest
};
const BundledBuildInfo& bundled_build_info();

struct BundledCoreRelease {
  std::string text;
  CoreVersion version;
};

std::optional<BundledCoreRelease> compute_bundled_core_release(const BundledBuildInfo& build);
// The release of this build, computed once.
std::optional<BundledCoreRelease> bundled_core_release();

// The signing identity the repair check compares against.
struct BundledIdentity {
  const SignatureVerifier* verifier = &system_signature_verifier();
  std::string app_team = TAVIK_APP_TEAM;  // empty: an ad-hoc build
};

// The bundled Core's path when a repair may use it; repair_external_override, repair_bundled_missing
// or repair_bundled_identity otherwise.
std::expected<std::filesystem::path, CoreRepairError> verify_bundled_core(const AppHandle& app,
                                                                          const BundledIdentity& identity = {});

struct BundledPromotion {
  std::string version;
  std::filesystem::path executable;  // canonical
};

struct BundledInstallInputs {
  std::filesystem::path executable;  // the bundled Core is looked for beside it
  BundledBuildInfo build;
  const WallClock* clock = &system_wall_clock();
};

// The verified copy under versions/<version> and the pointer that names it, not yet written.
struct StagedBundledCore {
  BundledPromotion promotion;
  ManagedCorePointer pointer;
};
std::expected<StagedBundledCore, CoreUpdateError> stage_bundled_core(const ManagedRuntimeLayout& layout,
                                                                     const BundledInstallInputs& inputs);
// With this build's release and the application's executable.
std::expected<StagedBundledCore, CoreUpdateError> stage_bundled_core(const ManagedRuntimeLayout& layout,
                                                                     const AppHandle& app);

// The staged copy with its pointer (and shim) written.
std::expected<BundledPromotion, CoreUpdateError> install_bundled_core(const ManagedRuntimeLayout& layout,
                                                                      const BundledInstallInputs& inputs);
// With this build's release and the application's executable.
std::expected<BundledPromotion, CoreUpdateError> install_bundled_core(const ManagedRuntimeLayout& layout,
                                                                      const AppHandle& app);

// Installs and, on success, selects the installed Core. Errors are dropped.
bool promote_bundled_core(const AppHandle& app);

// 1 to 80 of [A-Za-z0-9._-], and neither "." nor "..".
std::expected<std::string, CoreUpdateError> check_version_component(std::string_view version);

std::expected<void, CoreUpdateError> verify_file_digest(const std::filesystem::path& path, std::string_view sha256_hex,
                                                        std::optional<std::uint64_t> expected_size = std::nullopt);

// Leaves a verified executable copy at `destination` and, when the source has one, its signature
// (<file>.minisig) beside it, each through a checked partial file named after this process
// (".qen-tavik-<pid>.partial", ".qen-tavik-<pid>.minisig.partial") and a rename. A copy that
// fails leaves no partial file.
std::expected<void, CoreUpdateError> install_core_file(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       std::string_view sha256_hex);

}  // namespace tavik
