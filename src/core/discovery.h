// Which Core executable to use, and the process-wide selected runtime. Sources in order: the
// QEN_TAVIK_DESKTOP_CORE override, the selected runtime slot, the copy beside this executable,
// the search path (PATH, then ~/.local/bin). Discovery touches only the file system and caches
// nothing but the slot; any thread may call it. The slot's lock is held only to copy or replace
// the path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "core/errors.h"
#include "support/env.h"

namespace tavik {

enum class CoreSource : std::uint8_t { Override = 0, SelectedRuntime = 1, Bundled = 2, SearchPath = 3 };

struct CoreDiscovery {
  std::filesystem::path path;  // canonical, symbolic links resolved
  CoreSource source = CoreSource::Override;
  bool operator==(const CoreDiscovery&) const = default;
};

inline constexpr const char* kCoreOverrideVariable = "QEN_TAVIK_DESKTOP_CORE";
inline constexpr const char* kCoreExecutableName = "qen-tavik";

// The runtime kind word of the diagnostic log: "override", "managed", "bundled", "external".
std::string_view core_source_word(CoreSource source);

// SELECTED_CORE_PATH: empty at start, never persisted.
std::optional<std::filesystem::path> selected_core_path();
void set_selected_core_path(std::optional<std::filesystem::path> path);
void reset_selected_core_path_for_tests();

// The canonical path when `path` resolves to a regular file with any execute bit, else
// core_invalid_executable.
std::expected<std::filesystem::path, CoreError> resolve_executable_file(const std::filesystem::path& path);

// The bundled Core beside `executable` (qen-tavik, qen-tavik.exe, resources/…), or core_not_found.
std::expected<std::filesystem::path, CoreError> locate_bundled_core(const std::filesystem::path& executable);
std::expected<std::filesystem::path, CoreError> locate_bundled_core(const AppHandle& app);

// The folders the search path source looks in, in order: PATH's entries (an empty one is the
// working directory), then ~/.local/bin when HOME is absolute.
std::vector<std::filesystem::path> core_search_path(const Environment& env);

// What the search path holds under the Core's name that cannot be run (not executable, a link
// whose target is gone, a folder, …): one sentence for each of the first three, saying where it
// is and why, then how many more there are; empty when there is none. Discovery passes over these silently, so a caller that found no Core says
// them, or the user is told to install a CLI they already have.
std::string describe_unusable_search_path_cores(const Environment& env);

std::expected<CoreDiscovery, CoreError> discover_core(const AppHandle& app);
std::expected<CoreDiscovery, CoreError> discover_core(const Environment& env, const std::filesystem::path& executable);

}  // namespace tavik
