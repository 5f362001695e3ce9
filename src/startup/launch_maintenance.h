// Three best-effort steps that keep the machine in line with the selected Core at every launch and
// after a second launch: retiring a daemon that runs another version than the managed runtime,
// the user command shim ~/.local/bin/qen-tavik that runs the managed launcher, and the one-time
// hook rebind after a Core change. They block on Core commands and daemon stops, so they run on
// the warmup, reporter or maintenance threads, never the main thread. Failures reach only the log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "core/daemon.h"
#include "core_update/types.h"

namespace tavik {

inline constexpr std::string_view kUserShimMarker = "QEN_TAVIK_DESKTOP_USER_PATH_SHIM";
inline constexpr std::string_view kPackageManagerMark = "pipx/venvs/qen-tavik";
inline constexpr std::size_t kUserShimInspectLimit = 16'384;

// True only when a running daemon was stopped.
bool retire_stale_core_daemon(const AppHandle& app, const DaemonControl& control = {});

void install_user_path_shim(const AppHandle& app);
// The four-line shim text that runs `launcher`.
std::string user_path_shim_text(const std::filesystem::path& launcher);

void run_launch_hook_rebind(const AppHandle& app, CoreUpdateController& controller, const CoreRunSettings& run = {});

// One diagnostic event with these fields, no duration and no context.
void record_launch_step(const AppHandle& app, std::string_view event, std::string_view outcome, std::string_view code,
                        std::optional<std::string> core_version, std::string detail);

}  // namespace tavik
