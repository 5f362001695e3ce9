/*
 * Keeps the shared Core update status and brings it in line with the installed managed Core, then
 * runs Core commands that may need an approval. The controller's accessors copy values in and out
 * under their locks, so callers work on their own copy and store it back whole. Reconciling checks
 * the installed pointer against the discovered Core and the file's digest before it selects
 * anything, and then asks for a hook rebind. A rebind turns the approval proof into environment
 * pairs for each command and wipes them once the command returns.
 */
#include "core_update/types.h"

#include <algorithm>

#include "core/discovery.h"
#include "core_update/bundled.h"
#include "core_update/managed.h"
#include "core_update/state_file.h"
#include "core/version.h"
#include "support/secret.h"
#include "support/utf8.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// Path components with repeated and trailing separators and "." left out; a leading "/" kept.
std::vector<std::string> path_components(const std::string& path) {
  // The comparison is by text alone: "/a//b/./c/" gives "/", "a", "b", "c", while ".." stays a
  // component and links are not followed.
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // The last part ends at the path's size, which puts start one past it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}


}  // namespace

CoreUpdateStatus CoreUpdateController::status() const {
  std::shared_lock guard(status_lock_);
  return status_;
}

void CoreUpdateController::set_status(CoreUpdateStatus status) {
  std::unique_lock guard(status_lock_);
  status_ = std::move(status);
}

std::vector<std::string> CoreUpdateController::deferred_rebind_harnesses() const {
  std::lock_guard guard(deferred_lock_);
  return deferred_;
}

void CoreUpdateController::set_deferred_rebind_harnesses(std::vector<std::string> harnesses) {
  std::lock_guard guard(deferred_lock_);
  deferred_ = std::move(harnesses);
}

CoreUpdateStatus core_update_status(const CoreUpdateController& controller) { return controller.status(); }

void set_core_update_status(CoreUpdateController& controller, CoreUpdateStatus status) {
  controller.set_status(std::move(status));
}

CoreUpdateStatus clone_core_update_status(const CoreUpdateStatus& status) { return status; }

std::optional<std::string> installed_managed_core_version(const AppHandle& app) {
  auto layout = managed_runtime_layout(app);
  if (!layout) return std::nullopt;
  auto pointer = read_installed_pointer(layout->pointer_path);
  // A read can succeed and still hold no pointer; both cases give no version.
  if (!pointer || !pointer->has_value()) return std::nullopt;
  return (*pointer)->version;
}

bool is_stable_core_version(std::optional<std::string_view> version) {
  if (!version) return true;
  auto parsed = parse_core_version(*version);
  // An absent or unparsable version counts as stable, so only a recognised alpha leaves the stable
  // side: "alpha.2" does, "beta.1" does not.
  if (!parsed) return true;
  const std::string pre = parsed->pre_release_text();
  return !(pre == "alpha" || (pre.size() > 5 && pre.starts_with("alpha.")));
}

bool is_stable_version_text(std::string_view version) {
  // Stricter than is_stable_core_version: text that does not parse is not stable, and neither is a
  // beta.
  auto parsed = parse_semver(version);
  return parsed && parsed->pre_release.empty();
}

bool is_stable_app_version(const AppHandle& app) { return is_stable_version_text(app.version); }

bool uses_stable_desktop_channel(std::string_view channel, const AppHandle& app) {
  if (channel == "stable") return true;
  if (channel == "beta") return false;
  return is_stable_app_version(app);
}

bool reconcile_needed(const std::optional<std::string>& current_version, const std::optional<fs::path>& discovered,
                      std::string_view pointer_version, const fs::path& installed) {
  // An empty pointer version skips this test, so the paths alone decide. A status without a
  // version differs from a named pointer version.
  if (!pointer_version.empty() && (!current_version || *current_version != pointer_version)) return true;
  if (!discovered) return true;
  // Equal text settles it without splitting; otherwise "/r//core" and "/r/core" still count as the
  // same place.
  if (discovered->native() == installed.native()) return false;
  return path_components(discovered->native()) != path_components(installed.native());
}

// Each early return leaves the status, the selected path and the state file untouched. The cheap
// comparisons come first, so the installed file is hashed only when something differs.
void reconcile_core_update_status(const AppHandle& app, CoreUpdateController& controller) {
  if (app.environment().get(kCoreOverrideVariable)) return;
  auto layout = managed_runtime_layout(app);
  if (!layout) return;
  auto read = read_installed_pointer(layout->pointer_path);
  if (!read || !read->has_value()) return;
  const ManagedCorePointer& pointer = **read;
  auto installed = resolve_installed_core_path(layout->root, pointer.relative_path);
  if (!installed) return;
  std::optional<fs::path> discovered_path;
  if (auto discovered = discover_core(app)) {
    // A Core chosen by override wins over the managed pointer, so the status must not be moved to
    // the pointer's version.
    if (discovered->source == CoreSource::Override) return;
    discovered_path = discovered->path;
  }
  CoreUpdateStatus status = core_update_status(controller);
  // A running check publishes its own result at the end, and an externally managed Core does not
  // follow the pointer.
  if (status.status == "checking" || status.status == "managed_externally") return;
  if (!reconcile_needed(status.current_version, discovered_path, pointer.version, *installed)) return;
  // This has to pass before the path is selected: a file that does not match the pointer's digest
  // must not become the Core in use.
  if (!verify_file_digest(*installed, pointer.sha256)) return;

  set_selected_core_path(*installed);
  status.current_version = pointer.version;
  // The status becomes "current" only when the known latest version is the installed one;
  // otherwise the earlier status word and message stay, with just the version corrected.
  if (status.latest_version && *status.latest_version == pointer.version) {
    status.status = "current";
    status.message = "QEN Tavik is ready.";
  }
  set_core_update_status(controller, std::move(status));
  controller.request_hook_rebind();

  // Loading the whole record first keeps its other members, such as the check times and the
  // pending rebind, when only the last version changes.
  PersistentUpdateState state = load_core_update_state_or_empty(layout->update_state_path);
  if (replace_text_if_changed(state.last_version, pointer.version)) {
    (void)save_core_update_state(layout->update_state_path, state);
  }
}

// The texts are copied and the source is then wiped, because a moved-from string may still hold
// its old characters.
ApprovalProof::ApprovalProof(ApprovalProof&& other) noexcept
    : password(other.password), authenticator_code(other.authenticator_code), captured(other.captured) {
  other.wipe();
}

ApprovalProof& ApprovalProof::operator=(const ApprovalProof& other) {
  // Without this test, assigning a proof to itself would wipe the texts before they are copied.
  if (this == &other) return *this;
  wipe();
  password = other.password;
  authenticator_code = other.authenticator_code;
  captured = other.captured;
  return *this;
}

// The cast selects the copy assignment, which wipes the old texts here; without it this operator
// would call itself.
ApprovalProof& ApprovalProof::operator=(ApprovalProof&& other) noexcept {
  if (this == &other) return *this;
  *this = static_cast<const ApprovalProof&>(other);
  other.wipe();
  return *this;
}

void ApprovalProof::wipe() {
  wipe_secret(password);
  wipe_secret(authenticator_code);
  password.reset();
  authenticator_code.reset();
}

std::optional<ApprovalProof> trimmed_approval_proof(const std::optional<ApprovalProof>& proof) {
  if (!proof) return std::nullopt;
  // The capture time is carried over, so trimming does not make an old code look fresh.
  ApprovalProof copy(std::nullopt, std::nullopt, proof->captured);
  const auto keep = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  copy.password = keep(proof->password);
  copy.authenticator_code = keep(proof->authenticator_code);
  return copy;
}

EnvPairs approval_proof_env(const std::optional<ApprovalProof>& proof, std::chrono::steady_clock::time_point now) {
  EnvPairs pairs;
  if (!proof) return pairs;
  if (proof->password) pairs.emplace_back("QEN_TAVIK_APPROVAL_PASSWORD", *proof->password);
  if (proof->authenticator_code) {
    // A clock reading before the capture counts as age zero. A code aged exactly 30 s is still
    // passed on; at 31 s only the password is.
    const auto age = now > proof->captured ? now - proof->captured : std::chrono::steady_clock::duration::zero();
    if (age <= kAuthenticatorCodeLifetime) pairs.emplace_back("QEN_TAVIK_APPROVAL_TOTP_CODE", *proof->authenticator_code);
  }
  return pairs;
}

std::vector<std::string> hook_rebind_harnesses(std::vector<std::string> names) {
  for (const char* required : {"cursor", "omp"}) {
    if (std::find(names.begin(), names.end(), required) == names.end()) names.emplace_back(required);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: "omp", "b", "b"
  // ends as "b", "cursor", "omp".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<CoreCommandOutput, CoreError> run_core_command_with_approval(const fs::path& core,
                                                                           const std::vector<std::string>& args,
                                                                           const std::optional<ApprovalProof>& proof,
                                                                           const CoreRunSettings& settings,
                                                                           const MonotonicNow& now) {
  // The pairs are built anew for each command, so the code's age is judged when that command
  // starts.
  EnvPairs env = approval_proof_env(proof, now ? now() : std::chrono::steady_clock::now());
  auto out = run_core_command(core, args, core_timeouts::kLongCommand, env, settings);
  wipe_secrets(env);
  return out;
}

std::expected<void, CoreUpdateError> rebind_core_hooks(const fs::path& core, const std::vector<std::string>& harnesses,
                                                       const std::optional<ApprovalProof>& proof,
                                                       const std::optional<std::string>& core_version,
                                                       const CoreRunSettings& settings, const MonotonicNow& now) {
  static const CoreVersion kBatchedFrom = *parse_core_version("3.0.101");
  // Two failures are kept apart: a command that could not be run is described from the CoreError,
  // while a non-zero exit is parsed from the command's own output.
  const auto run_install = [&](const std::string& app, std::vector<std::string> args)
      -> std::expected<void, CoreUpdateError> {
    auto out = run_core_command_with_approval(core, args, proof, settings, now);
    if (!out) {
      return std::unexpected(CoreUpdateError::protected_app_reconnect_failed(
          app, summarize_command_output(describe_core_error(out.error()))));
    }
    if (out->status != 0) return std::unexpected(parse_core_cli_error(app, out->stdout_bytes, out->stderr_bytes));
    return {};
  };

  std::optional<CoreVersion> version;
  // An absent or unparsable version leaves this empty, which falls back to one install per
  // harness.
  if (core_version) version = parse_core_version(*core_version);
  if (version && *version >= kBatchedFrom) {
    std::vector<std::string> args{"install"};
    args.insert(args.end(), harnesses.begin(), harnesses.end());
    args.emplace_back("--json");
    // A batch has one result for all harnesses, so an error is reported under the first name, or
    // an empty one when the list is empty.
    return run_install(harnesses.empty() ? std::string() : harnesses.front(), std::move(args));
  }
  // Stops at the first failure; harnesses already installed stay so. A code can pass its lifetime
  // between two installs, and later ones then run without it.
  for (const auto& harness : harnesses) {
    if (auto r = run_install(harness, {"install", harness, "--json"}); !r) return r;
  }
  return {};
}

}  // namespace tavik
