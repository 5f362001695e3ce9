// The managed runtime: the "core" directory under the application data directory with its
// versions, the install pointer current.json, the /bin/sh launcher shim beside it and the set-aside
// pointers. Owns the pointer format, its reading, checks and atomic writing, and the path rule that
// keeps the pointer inside the runtime. Callers serialise writers (start-up, or the Core update lock).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "core/errors.h"
#include "core_update/errors.h"

namespace tavik {

inline constexpr std::string_view kManagedPointerSchema = "qen-tavik-core-install.v1";
inline constexpr std::string_view kManagedShimName = "current-qen-tavik";
inline constexpr std::string_view kRepairBackupName = "current.before-desktop-repair.json";
// The record in force before a Core switch, kept until the switch or its rollback has finished.
inline constexpr std::string_view kSwitchBackupName = "current.before-core-switch.json";

// The platform word of a Core build for this machine.
std::string_view managed_core_target();

struct ManagedRuntimeLayout {
  std::filesystem::path root;
  std::filesystem::path versions_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path pointer_path;
  std::filesystem::path update_state_path;
};

struct ManagedCorePointer {
  std::string schema;
  std::string version;
  std::string source_commit;
  std::string target;
  std::string relative_path;
  std::string sha256;
  std::string installed_at;
  bool operator==(const ManagedCorePointer&) const = default;
};

// Touches no file. Staging kind when the data directory is unknown.
std::expected<ManagedRuntimeLayout, CoreUpdateError> managed_runtime_layout(const AppHandle& app);
std::expected<ManagedRuntimeLayout, CoreUpdateError> managed_runtime_layout_at(const std::filesystem::path& data_dir);
std::expected<void, CoreUpdateError> ensure_managed_runtime_dirs(const ManagedRuntimeLayout& layout);

std::string managed_core_relative_path(std::string_view version);
std::filesystem::path managed_shim_path(const std::filesystem::path& dir);
// The exact text of the launcher shim.
std::string_view managed_shim_text();

// Reads an object (unknown keys ignored) or an array of the seven texts; nothing otherwise.
std::optional<ManagedCorePointer> parse_managed_pointer(std::string_view bytes);
// The pretty-printed form written to current.json (without the extra final line feed).
std::string serialize_managed_pointer(const ManagedCorePointer& pointer);
// The schema, target, digest and commit checks; the invalid-manifest kind on the first failure.
std::expected<void, CoreUpdateError> check_managed_pointer(const ManagedCorePointer& pointer);

// The record the file holds, unchecked; nothing when it is missing, unreadable or not a pointer.
std::optional<ManagedCorePointer> read_managed_pointer_file(const std::filesystem::path& pointer_path);
// Nothing: unreadable or not a pointer. Error: read but a check failed. Else the pointer.
std::optional<std::expected<ManagedCorePointer, CoreUpdateError>> read_installed_pointer(
    const std::filesystem::path& pointer_path);

std::expected<void, CoreUpdateError> write_managed_pointer(const ManagedRuntimeLayout& layout,
                                                           const ManagedCorePointer& pointer);

// The canonical executable inside `root`, or why the relative path is refused.
std::expected<std::filesystem::path, CoreUpdateError> resolve_installed_core_path(
    const std::filesystem::path& root, std::string_view relative_path);

// Moves current.json to current.<reason>.json; false when there was none.
std::expected<bool, CoreUpdateError> quarantine_managed_pointer(const ManagedRuntimeLayout& layout,
                                                                std::string_view reason);

// Puts back the selection and the pointer a failed repair set aside.
std::expected<void, CoreRepairError> restore_pointer_after_failed_repair(
    const std::filesystem::path& root, std::optional<std::filesystem::path> selection, bool backup_made);

// The switch's copy of the previous record: written only when none is there (one left by a
// restore that failed still names the Core that ran), read back by the next launch, removed once
// a switch or its rollback has finished. True when this call wrote it.
bool write_switch_backup(const ManagedRuntimeLayout& layout, const ManagedCorePointer& pointer);
std::optional<ManagedCorePointer> read_switch_backup(const ManagedRuntimeLayout& layout);
void remove_switch_backup(const ManagedRuntimeLayout& layout);

std::expected<void, CoreUpdateError> make_executable(const std::filesystem::path& path);

}  // namespace tavik
