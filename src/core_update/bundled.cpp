/*
 * Works out which Core release and commit the build carries, checks whether the bundled Core may
 * serve a repair, and copies it into the managed runtime. Promotion is a chain:
 * promote_bundled_core calls install_bundled_core, which stages the copy and then writes the
 * pointer, so the pointer is written only after the file it names has passed its digest check.
 * stage_bundled_core hashes the source once, and that digest drives the copy, its checks and the
 * pointer's record. Failures travel back as CoreUpdateError until promote_bundled_core reduces
 * them to false. verify_bundled_core stands apart: it copies nothing and answers with a path or a
 * CoreRepairError.
 */
#include "core_update/bundled.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "core/discovery.h"
#include "core_update/release_fetch.h"
#include "core_update/support.h"
#include "platform/posix/abandoned_files.h"
#include "support/ascii.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"


namespace tavik {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) {
  // The characters are compared directly, so the result does not depend on the locale and a
  // negative char never reaches isspace.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // Text made only of whitespace comes out empty, which compute_bundled_core_release takes as "no
  // version set".
  return std::string(s);
}

std::optional<std::string> manifest_string(std::string_view manifest, const char* key) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next test covers both bad JSON and a root of another type.
  auto doc = nlohmann::json::parse(manifest.begin(), manifest.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  // A number or null under the key counts as absent; without the type test, get<std::string> would
  // throw.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void report_e2e_repair_status(const Environment& env, std::string_view word) {
  if (env.get("QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS")) {
    std::cerr << "QEN_TAVIK_DESKTOP_E2E_REPAIR_STATUS=" << word << std::endl;
  }
}

std::expected<std::string, CoreUpdateError> choose_source_commit(const BundledBuildInfo& build) {
  const std::string commit = trimmed(build.core_commit);
  // The compiled-in commit wins when it has 40 hexadecimal digits after trimming. A shortened one,
  // say 12 digits, falls through to the manifest, whose value is not trimmed and must match
  // exactly.
  if (is_hex_of_length(commit, 40)) return commit;
  if (auto from_manifest = manifest_string(build.manifest_json, "coreCommit");
      from_manifest && is_hex_of_length(*from_manifest, 40)) {
    return *from_manifest;
  }
  return std::unexpected(CoreUpdateError::invalid_manifest("reviewed bundled Core commit is unavailable"));
}

// Executable makes place_verified_copy set the execute permission before the rename; Data leaves
// the permissions as the copy made them.
enum class CopyKind : std::uint8_t { Executable, Data };

constexpr std::string_view kPromotionPrefix = ".qen-tavik-";
// The order matters: install_core_file picks index 0 for the Core and index 1 for its signature.
// The sweep recognises leftovers by the same list, so a suffix used for a copy has to be in it.
constexpr std::string_view kPromotionSuffixes[] = {".partial", ".minisig.partial"};

// The partial file sits in the destination's own folder because a rename cannot cross file
// systems. For pid 4321 and the first suffix the name is ".qen-tavik-4321.partial".
fs::path promotion_partial(const fs::path& dir, std::int64_t pid, std::string_view suffix) {
  return dir / (std::string(kPromotionPrefix) + std::to_string(pid) + std::string(suffix));
}

// The pid in the name of a promotion's partial copy (promotion_partial), or nothing for any other
// name (a staging's copies carry a version and a time as well, and are its own to sweep).
std::optional<std::int64_t> promotion_partial_owner(std::string_view name) {
  return pid_in_name<std::int64_t>(name, kPromotionPrefix, kPromotionSuffixes);
}

// Removes, in every version folder of `versions_dir`, the partial copies of promotions whose
// process no longer runs (a crash or a kill during the copy); a running process's stay, and so
// does anything else, a link among them. Errors are ignored. stage_bundled_core calls it before its copy.
void clear_stale_promotion_copies(const fs::path& versions_dir) {
  (void)remove_files_of_gone_owners_in_subfolders(versions_dir, promotion_partial_owner, [](std::int64_t pid) {
    return !process_running(system_process_table(), pid);
  });
}

// Copies `source` to `partial`, checks the copy, renames it onto `destination` and checks it there.
// A copy that fails (a full disk) is removed at once: the next start promotes again under another
// pid, and each leftover would hold the space the user has just freed.
std::expected<void, CoreUpdateError> place_verified_copy(const fs::path& source, const fs::path& partial,
                                                         const fs::path& destination, std::string_view sha256_hex,
                                                         CopyKind kind) {
  // The removal has its own error code, so a failed clean-up cannot replace the failure being
  // reported.
  const auto give_up = [&partial](std::expected<void, CoreUpdateError> failure) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return failure;
  };
  std::error_code ec;
  // Overwriting is needed because a leftover may carry this process's own pid from an earlier
  // process; the sweep sees that pid as running and leaves the file.
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return give_up(std::unexpected(CoreUpdateError::stage_failed(ec)));
  if (kind == CopyKind::Executable) {
    // Done on the partial file, so the destination name never shows a Core that lacks the
    // permission.
    if (auto r = make_executable(partial); !r) return give_up(r);
  }
  // Checked before the rename, so a damaged copy cannot replace a good file already at the
  // destination.
  if (auto r = verify_file_digest(partial, sha256_hex); !r) return give_up(r);
  fs::rename(partial, destination, ec);
  if (ec) return give_up(std::unexpected(CoreUpdateError::stage_failed(ec)));
  // The partial name no longer exists here, so there is nothing for give_up to remove. On a
  // mismatch the file stays at the destination, and the next install_core_file finds the digest
  // wrong and copies again.
  return verify_file_digest(destination, sha256_hex);
}

}  // namespace

const BundledBuildInfo& bundled_build_info() {
  // Built on the first call, which C++ makes thread-safe for a local static. The commit field and
  // the manifest's coreCommit come from the same macro, so they carry the same text.
  static const BundledBuildInfo info{
      TAVIK_BUNDLED_CORE_VERSION,
      TAVIK_BUNDLED_CORE_COMMIT,
      std::string(R"({"schema":"qen-tavik-desktop-release.v1","desktopVersion":"3.0.96","releaseChannel":"stable",)") +
          R"("coreChannel":"stable","coreVersion":"3.0.181","coreCommit":")" + TAVIK_BUNDLED_CORE_COMMIT + "\"}",
  };
  return info;
}

std::optional<BundledCoreRelease> compute_bundled_core_release(const BundledBuildInfo& build) {
  const std::string text = trimmed(build.core_version);
  // The manifest is asked only when the constant is blank. A constant that is set but does not
  // parse gives no release at all rather than falling back. For example, " 3.0.181 " is kept as
  // the text "3.0.181".
  if (!text.empty()) {
    auto version = parse_core_version(text);
    if (!version) return std::nullopt;
    return BundledCoreRelease{text, *version};
  }
  auto from_manifest = manifest_string(build.manifest_json, "coreVersion");
  if (!from_manifest) return std::nullopt;
  auto version = parse_core_version(*from_manifest);
  if (!version) return std::nullopt;
  return BundledCoreRelease{*from_manifest, *version};
}

std::optional<BundledCoreRelease> bundled_core_release() {
  // A missing release is remembered too: the computation is not tried again in this process.
  static const std::optional<BundledCoreRelease> release = compute_bundled_core_release(bundled_build_info());
  return release;
}

std::expected<fs::path, CoreRepairError> verify_bundled_core(const AppHandle& app, const BundledIdentity& identity) {
  const Environment& env = app.environment();
  report_e2e_repair_status(env, "started");
  // Tested before the Core is looked for, so an override is reported as such even when no bundled
  // Core exists.
  if (env.get(kCoreOverrideVariable)) {
    report_e2e_repair_status(env, "external-override");
    return std::unexpected(CoreRepairError::ExternalOverride);
  }
  auto core = locate_bundled_core(app);
  if (!core) return std::unexpected(CoreRepairError::BundledMissing);
  // The application is the running executable; its signing identity is the build's team.
  if (app.executable.empty()) return std::unexpected(CoreRepairError::BundledIdentity);
  auto core_team = identity.verifier->verified_team(*core);  // one pass over the Core
  if (!core_team || core_team->empty()) return std::unexpected(CoreRepairError::BundledIdentity);
  // The variable stands in only for a missing application team. The Core must already have passed
  // the verifier with a team of its own, and when the application has a team the variable has no
  // effect.
  if (identity.app_team.empty()) {
    if (!env.get(kAllowAdhocSignatureVariable)) return std::unexpected(CoreRepairError::BundledIdentity);
  } else if (identity.app_team != *core_team) {
    return std::unexpected(CoreRepairError::BundledIdentity);
  }
  return *core;
}

std::expected<std::string, CoreUpdateError> check_version_component(std::string_view version) {
  const auto unsafe = [] { return std::unexpected(CoreUpdateError::invalid_manifest("unsafe version component")); };
  // "." and ".." consist of allowed characters, so the loop below would let them through; they
  // need this test. The loop refuses a slash, so the result stays a single path component:
  // "3.0.181" passes and "3.0/181" does not.
  if (version.empty() || version.size() > 80 || version == "." || version == "..") return unsafe();
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return unsafe();
  }
  return std::string(version);
}

std::expected<void, CoreUpdateError> verify_file_digest(const fs::path& path, std::string_view sha256_hex,
                                                        std::optional<std::uint64_t> expected_size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(CoreUpdateError::stage_failed(describe_os_error(errno)));
  // Comparing sizes first spares hashing a file that cannot match. A file that cannot be read
  // gives stage_failed, while wrong content gives integrity_failed.
  if (expected_size && static_cast<std::uint64_t>(st.st_size) != *expected_size) {
    return std::unexpected(CoreUpdateError::integrity_failed());
  }
  auto digest = sha256_file_hex(path);
  if (!digest) return std::unexpected(CoreUpdateError::stage_failed(digest.error()));
  // The expected digest is lowered first, so capital letters in it do not cause a mismatch.
  if (*digest != ascii_lower(sha256_hex)) return std::unexpected(CoreUpdateError::integrity_failed());
  return {};
}

std::expected<void, CoreUpdateError> install_core_file(const fs::path& source, const fs::path& destination,
                                                       std::string_view sha256_hex) {
  // Every check of a Core reads the signature beside it, so the copy carries the source's.
  const fs::path source_signature = signature_path_for(source);
  const fs::path signature = signature_path_for(destination);
  std::error_code ec;
  std::optional<std::string> signature_digest;
  if (fs::exists(source_signature, ec)) {
    // The signature has no digest supplied by the caller, so the source's own becomes the expected
    // value for the copy.
    auto digest = sha256_file_hex(source_signature);
    if (!digest) return std::unexpected(CoreUpdateError::stage_failed(digest.error()));
    signature_digest = std::move(*digest);
  }
  // A destination with other content, or one that cannot be read, counts as not in place and is
  // replaced further down.
  const bool core_in_place = fs::exists(destination, ec) && verify_file_digest(destination, sha256_hex);
  // A source without a signature leaves signature_digest empty, and then nothing has to be copied
  // for it.
  const bool signature_in_place = !signature_digest || verify_file_digest(signature, *signature_digest);
  // The usual case on a repeated start: both files match, nothing is rewritten, and only the
  // execute permission is set again in case it was lost.
  if (core_in_place && signature_in_place) return make_executable(destination);

  const fs::path parent = destination.parent_path();
  if (parent.empty()) return std::unexpected(CoreUpdateError::stage_failed("managed Core directory is unavailable"));
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  const std::int64_t pid = ::getpid();
  // The signature lands first: an executable in place never lacks its signature.
  if (!signature_in_place) {
    // signature_in_place is true when signature_digest is empty, so the digest is present whenever
    // this branch runs.
    if (auto r = place_verified_copy(source_signature, promotion_partial(parent, pid, kPromotionSuffixes[1]),
                                     signature, *signature_digest, CopyKind::Data);
        !r) {
      return r;
    }
  }
  // Only the signature was missing or different, so the matching Core is not copied again.
  if (core_in_place) return make_executable(destination);
  return place_verified_copy(source, promotion_partial(parent, pid, kPromotionSuffixes[0]), destination, sha256_hex,
                             CopyKind::Executable);
}

// Everything that can be refused from the inputs alone is settled before the first write: a
// missing Core, an unusable version or commit, or an unreadable source leaves the managed runtime
// as it was.
std::expected<StagedBundledCore, CoreUpdateError> stage_bundled_core(const ManagedRuntimeLayout& layout,
                                                                     const BundledInstallInputs& inputs) {
  auto source = locate_bundled_core(inputs.executable);
  if (!source) return std::unexpected(CoreUpdateError::candidate_preflight(describe_core_error(source.error())));
  auto release = compute_bundled_core_release(inputs.build);
  if (!release) {
    return std::unexpected(CoreUpdateError::invalid_manifest("reviewed bundled Core version is unavailable"));
  }
  // The version becomes part of a path below, so parsing as a version is not enough; it must also
  // pass as a path component.
  auto version = check_version_component(release->text);
  if (!version) return std::unexpected(version.error());
  auto commit = choose_source_commit(inputs.build);
  if (!commit) return std::unexpected(commit.error());
  // The copy is compared with this value, so a source that changes between the hash and the copy
  // ends in integrity_failed.
  auto digest = sha256_file_hex(*source);
  if (!digest) return std::unexpected(CoreUpdateError::stage_failed(digest.error()));

  // The pointer records the path relative to layout.root; the joined path is used for the copy.
  const std::string relative = managed_core_relative_path(*version);
  const fs::path destination = layout.root / relative;
  clear_stale_promotion_copies(layout.versions_dir);
  if (auto r = install_core_file(*source, destination, *digest); !r) return std::unexpected(r.error());

  ManagedCorePointer pointer{std::string(kManagedPointerSchema), *version, *commit, std::string(managed_core_target()),
                             relative, *digest, format_rfc3339_offset(inputs.clock->now())};
  std::error_code ec;
  // Needs an existing file, so it has to follow the copy. The resolved path is what
  // promote_bundled_core later selects.
  fs::path canonical = fs::canonical(destination, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  return StagedBundledCore{BundledPromotion{*version, canonical}, std::move(pointer)};
}

std::expected<StagedBundledCore, CoreUpdateError> stage_bundled_core(const ManagedRuntimeLayout& layout,
                                                                     const AppHandle& app) {
  // Only the release is taken from the once-computed value; the rest are this build's constants.
  BundledBuildInfo build = bundled_build_info();
  // Without a release the constant stays as it is, and the overload called below reports the
  // missing version itself.
  if (auto release = bundled_core_release()) build.core_version = release->text;
  return stage_bundled_core(layout, BundledInstallInputs{app.executable, std::move(build)});
}

namespace {

std::expected<BundledPromotion, CoreUpdateError> write_staged_pointer(
    const ManagedRuntimeLayout& layout, std::expected<StagedBundledCore, CoreUpdateError> staged) {
  // When staging failed, the pointer is not touched, so an earlier one keeps naming its own Core.
  if (!staged) return std::unexpected(staged.error());
  if (auto r = write_managed_pointer(layout, staged->pointer); !r) return std::unexpected(r.error());
  return std::move(staged->promotion);
}

}  // namespace

std::expected<BundledPromotion, CoreUpdateError> install_bundled_core(const ManagedRuntimeLayout& layout,
                                                                      const BundledInstallInputs& inputs) {
  return write_staged_pointer(layout, stage_bundled_core(layout, inputs));
}

std::expected<BundledPromotion, CoreUpdateError> install_bundled_core(const ManagedRuntimeLayout& layout,
                                                                      const AppHandle& app) {
  return write_staged_pointer(layout, stage_bundled_core(layout, app));
}

bool promote_bundled_core(const AppHandle& app) {
  auto layout = managed_runtime_layout(app);
  if (!layout) return false;
  auto installed = install_bundled_core(*layout, app);
  if (!installed) return false;
  // Selection comes last, after the copy and the pointer are in place; on each earlier return the
  // selected path stays unchanged.
  set_selected_core_path(installed->executable);
  return true;
}

}  // namespace tavik
