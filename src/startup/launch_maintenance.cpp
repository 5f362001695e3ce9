/*
 * Keeps the daemon, the user's terminal command and the Core's hooks in step with the Core that
 * discovery finds, through three entry points that hold no state here. Each first looks for
 * reasons to do nothing and then returns quietly; what it records goes through record_launch_step.
 * The shim step is split into a decision that only reads and a write that goes through a temporary
 * file. The rebind step alone touches the controller and the saved update state, and it clears the
 * list of leftover harnesses only after the rebind succeeded.
 */
#include "startup/launch_maintenance.h"

#include <system_error>

#include "core/discovery.h"
#include "core_update/managed.h"
#include "core_update/state_file.h"
#include "core_update/support.h"
#include "records/diagnostics.h"
#include "hook_proxy/daemon_state.h"
#include "support/atomic_file.h"
#include "support/utf8.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Write covers a free path, a shim of ours that is out of date and a package manager's command;
// Current is our shim with the right launcher; Leave is whatever else stands there.
enum class ShimDecision { Write, Current, Leave };

ShimDecision decide_user_shim(const fs::path& target, const std::string& launcher_text) {
  std::error_code ec;
  // symlink_status looks at the link itself and status below follows it, so an empty path and a
  // link to nothing are told apart from a real file.
  const auto link = fs::symlink_status(target, ec);
  if (link.type() == fs::file_type::not_found) return ShimDecision::Write;
  const auto followed = fs::status(target, ec);
  if (followed.type() == fs::file_type::not_found) return ShimDecision::Write;  // a dangling link

  // Only a regular file of bounded size is read: a FIFO or a device there must not stall the launch.
  const auto text = read_regular_file_capped(target, kUserShimInspectLimit);
  // The marker proves the file is ours, so it may be replaced. If it names the present launcher
  // nothing is written; if the managed root has moved, the old path no longer matches and the shim
  // is written again.
  if (text && contains(*text, kUserShimMarker)) {
    return contains(*text, forward_slashes(launcher_text)) ? ShimDecision::Current : ShimDecision::Write;
  }
  // The link's own destination is checked as well as the text, because the file behind it may be
  // over the size limit or not name the package manager's directory.
  if (link.type() == fs::file_type::symlink) {
    auto points_to = fs::read_symlink(target, ec);
    if (!ec && contains(forward_slashes(points_to.string()), kPackageManagerMark)) return ShimDecision::Write;
  }
  if (text && is_valid_utf8(*text) && contains(*text, kPackageManagerMark)) return ShimDecision::Write;
  // An unreadable or oversized file without a matching link also ends here, so a command that
  // cannot be identified is kept.
  return ShimDecision::Leave;
}

// The finished file is renamed over the target, so a terminal finds either the old command or the
// complete new one. The rename also replaces a symlink itself, where opening the target for
// writing would change the file the link points to.
std::expected<void, std::string> write_user_shim(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // In the target's own directory, because a rename cannot cross file systems.
  const fs::path tmp = target.parent_path() / "qen-tavik.desktop-shim.tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return std::unexpected(describe_os_error(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose may change errno, so the reason for a short write is kept first. Closing also flushes
  // the buffer, so its result counts as part of the write.
  const int saved = errno;
  if (std::fclose(f) != 0 || !wrote) return std::unexpected(describe_os_error(wrote ? errno : saved));
  // Set before the rename, so the command does not appear at its final path without the execute
  // bit.
  fs::permissions(tmp, fs::perms(0755), ec);
  if (ec) return std::unexpected(ec.message());
  fs::rename(tmp, target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

void record_launch_step(const AppHandle& app, std::string_view event, std::string_view outcome, std::string_view code,
                        std::optional<std::string> core_version, std::string detail) {
  append_diagnostic_event(app, diagnostic_event(std::string(event), std::string(outcome),
                                                {.code = std::string(code), .core_version = std::move(core_version),
                                                 .detail = std::move(detail)}));
}

// Only the managed runtime is compared with the daemon: an override or a bundled Core returns
// false at once, as does a missing or unreadable pointer, because then there is no selected
// version to compare with.
bool retire_stale_core_daemon(const AppHandle& app, const DaemonControl& control) {
  auto core = discover_core(app);
  if (!core || core->source != CoreSource::SelectedRuntime) return false;
  const fs::path home = tavik_home_dir(app.environment());
  auto layout = managed_runtime_layout(app);
  if (!layout) return false;
  auto pointer = read_installed_pointer(layout->pointer_path);
  if (!pointer || !pointer->has_value()) return false;
  const std::string& selected = (*pointer)->version;

  // Only a readable, non-empty record equal to the selected version ends the work here. With 1.4.0
  // selected, a record of 1.4.0 returns false, while 1.3.0, an empty record or no file at all goes
  // on to look for a running daemon.
  if (auto text = read_small_file(home / kDaemonStateFileName)) {
    auto recorded = deserialize_daemon_version_record(*text);
    if (recorded && *recorded && !(*recorded)->empty() && **recorded == selected) return false;
  }
  if (!find_running_core_daemon(home, control).running) return false;
  // A failed stop returns false without an event, so callers do not treat the old daemon as gone.
  if (!stop_current_core_daemon(core->path, control)) return false;
  record_launch_step(app, "launch_update", "completed", "stale_daemon_retired", selected,
                     "A background QEN Tavik running a different version was stopped so the selected version can "
                     "start.");
  return true;
}

std::string user_path_shim_text(const fs::path& launcher) {
  std::string quoted;
  for (char c : decode_utf8_lossy(launcher.native())) {
    // Inside single quotes the shell knows no escape, so the quoted text is closed, an escaped
    // quote added and the text opened again: /a/it's/b ends up as '/a/it'\''s/b'. Every other
    // character, spaces and dollar signs included, stands for itself.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "#!/bin/sh\n# " + std::string(kUserShimMarker) + "\nset -eu\nexec '" + quoted + "' \"$@\"\n";
}

void install_user_path_shim(const AppHandle& app) {
  auto home = app.environment().get("HOME");
  if (!home) return;
  auto layout = managed_runtime_layout(app);
  if (!layout) return;
  const fs::path launcher = managed_shim_path(layout->root);
  std::error_code ec;
  // Without this check the user's command could be replaced by one whose exec has nothing to run.
  if (!fs::exists(launcher, ec)) return;

  const fs::path target = fs::path(*home) / ".local" / "bin" / "qen-tavik";
  if (decide_user_shim(target, decode_utf8_lossy(launcher.native())) != ShimDecision::Write) return;
  if (auto written = write_user_shim(target, user_path_shim_text(launcher)); !written) {
    record_launch_step(app, "user_path_shim", "failed", "desktop_cli_path_failed", std::nullopt, written.error());
    return;
  }
  record_launch_step(app, "user_path_shim", "completed", "desktop_cli_path_installed", std::nullopt,
                     "Terminal qen-tavik now follows the Desktop-managed Tavik CLI.");
}

void run_launch_hook_rebind(const AppHandle& app, CoreUpdateController& controller, const CoreRunSettings& run) {
  const bool requested = controller.take_hook_rebind_pending();
  // Hooks an earlier rollback could not point back, from this session or one before it.
  std::vector<std::string> left = controller.deferred_rebind_harnesses();
  auto layout = managed_runtime_layout(app);
  // The controller's list wins; the state file is read only when that list is empty, which picks
  // up leftovers of an earlier session.
  if (left.empty() && layout) left = load_core_update_state_or_empty(layout->update_state_path).pending_hook_rebind;
  if (!requested && left.empty()) return;
  auto core = discover_core(app);
  // Hooks are not pointed at a Core chosen by an override.
  if (!core || core->source == CoreSource::Override) return;
  const auto harnesses = hook_rebind_harnesses(left);
  const auto version = core_update_status(controller).current_version;
  // On failure the function returns before the leftovers are cleared, so both the controller and
  // the state file keep them for a later attempt.
  if (auto rebound = rebind_core_hooks(core->path, harnesses, std::nullopt, version, run); !rebound) {
    record_launch_step(app, "hook_rebind", "failed", "bundled_fallback_rebind_failed", std::nullopt,
                       describe_core_update_error(rebound.error()));
    return;
  }
  if (left.empty()) return;
  // Cleared before the lock is tried, so that an update run which holds it finds the empty list.
  controller.set_deferred_rebind_harnesses({});
  // An update run that holds the lock records the controller's (now empty) list when it ends.
  auto lock = controller.try_lock_update();
  if (!lock.owns_lock() || !layout) return;
  // Loaded again under the lock, because the copy read above may be out of date and saving it
  // would undo newer fields.
  PersistentUpdateState state = load_core_update_state_or_empty(layout->update_state_path);
  if (state.pending_hook_rebind.empty()) return;
  state.pending_hook_rebind.clear();
  (void)save_core_update_state(layout->update_state_path, state);
}

}  // namespace tavik
