/*
 * Keeps on disk which installed Core is in use, as a small JSON pointer, and turns that record
 * into a path that must lie inside the runtime directory. Reading goes in stages: parse the
 * record, check its fixed fields, then resolve its relative path, and a caller must take the last
 * step separately. Writing puts the pointer and then the launcher shim in place by rename. Repairs
 * and switches keep the previous record under another name in the same directory, so it can be
 * brought back.
 */
#include "core_update/managed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/discovery.h"
#include "core_update/support.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// The script finds its own directory from $0 and reads the pointer on each start, so its text is
// the same for every version and a switch only has to replace current.json. It exits with 127, the
// shell's status for a command not found, when the pointer, its path or the executable is missing.
// The final exec replaces the shell, so the caller gets the Core's own exit status.
constexpr std::string_view kShimText =
    "#!/bin/sh\n"
    "set -eu\n"
    "ROOT=\"$(CDPATH= cd -- \"$(dirname \"$0\")\" && pwd)\"\n"
    "POINTER=\"$ROOT/current.json\"\n"
    "if [ ! -f \"$POINTER\" ]; then\n"
    "  exit 127\n"
    "fi\n"
    "REL=\"$(grep '\"relativePath\"' \"$POINTER\" | sed -n "
    "'s/.*\"relativePath\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p' | head -1)\"\n"
    "if [ -z \"$REL\" ]; then\n"
    "  exit 127\n"
    "fi\n"
    "TARGET=\"$ROOT/$REL\"\n"
    "if [ ! -x \"$TARGET\" ]; then\n"
    "  exit 127\n"
    "fi\n"
    "exec \"$TARGET\" \"$@\"\n";

// The order is shared with pointer_field and is also the order in which the keys are written.
// Changing one list alone would put values under the wrong keys.
constexpr std::string_view kPointerKeys[7] = {"schema",   "version", "sourceCommit", "target",
                                         "relativePath", "sha256", "installedAt"};

// A directory that already exists is no error, so callers can run this before every write.
std::expected<void, CoreUpdateError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  return {};
}

// Maps a key position to its member, so that reading and writing share one mapping. The index is
// not checked and must be 0 to 6.
std::string* pointer_field(ManagedCorePointer& p, std::size_t i) {
  std::string* fields[7] = {&p.schema,        &p.version, &p.source_commit, &p.target,
                            &p.relative_path, &p.sha256,  &p.installed_at};
  return fields[i];
}

CoreUpdateError unsafe_path() { return CoreUpdateError::invalid_manifest("installed Core path is unsafe"); }

}  // namespace

// Fixed when Desktop is compiled. A pointer must name the same word, so a data directory carried
// over from a machine with the other architecture fails the pointer check.
std::string_view managed_core_target() {
#if defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "x86_64-unknown-linux-gnu";
#endif
}

// Only joins paths and has no failing case; the expected type matches the variant that needs the
// application's data directory.
std::expected<ManagedRuntimeLayout, CoreUpdateError> managed_runtime_layout_at(const fs::path& data_dir) {
  ManagedRuntimeLayout layout;
  layout.root = data_dir / "core";
  layout.versions_dir = layout.root / "versions";
  layout.cache_dir = layout.root / "cache";
  layout.pointer_path = layout.root / "current.json";
  layout.update_state_path = layout.root / "update-state.json";
  return layout;
}

std::expected<ManagedRuntimeLayout, CoreUpdateError> managed_runtime_layout(const AppHandle& app) {
  if (!app.data_dir) {
    return std::unexpected(CoreUpdateError::stage_failed("the application data directory is unknown"));
  }
  return managed_runtime_layout_at(*app.data_dir);
}

std::expected<void, CoreUpdateError> ensure_managed_runtime_dirs(const ManagedRuntimeLayout& layout) {
  if (auto r = create_dirs(layout.versions_dir); !r) return r;
  return create_dirs(layout.cache_dir);
}

// For version "1.4.0" this gives "versions/1.4.0/qen-tavik". The version goes in as it is, and the
// result is relative to the runtime root, the form that resolve_installed_core_path takes.
std::string managed_core_relative_path(std::string_view version) {
  return "versions/" + std::string(version) + "/qen-tavik";
}

fs::path managed_shim_path(const fs::path& dir) { return dir / kManagedShimName; }

std::string_view managed_shim_text() { return kShimText; }

// All seven fields must be present and be strings; one missing field or a number in place of a
// text rejects the whole record. The values themselves are judged later by check_managed_pointer.
std::optional<ManagedCorePointer> parse_managed_pointer(std::string_view bytes) {
  static constexpr FieldSpec kFields[7] = {
      {kPointerKeys[0], Presence::Required}, {kPointerKeys[1], Presence::Required},
      {kPointerKeys[2], Presence::Required}, {kPointerKeys[3], Presence::Required},
      {kPointerKeys[4], Presence::Required}, {kPointerKeys[5], Presence::Required},
      {kPointerKeys[6], Presence::Required},
  };
  auto doc = read_json_document(bytes);
  if (!doc) return std::nullopt;
  auto fields = read_record_fields(*doc, kFields);
  if (!fields) return std::nullopt;
  ManagedCorePointer p;
  for (std::size_t i = 0; i < 7; ++i) {
    const JsonNode* node = (*fields)[i];
    if (node == nullptr || node->kind != JsonNode::Kind::String) return std::nullopt;
    *pointer_field(p, i) = node->text;
  }
  return p;
}

std::string serialize_managed_pointer(const ManagedCorePointer& pointer) {
  // A copy is needed because pointer_field hands out pointers to mutable members.
  ManagedCorePointer copy = pointer;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < 7; ++i) doc[kPointerKeys[i]] = *pointer_field(copy, i);
  return write_json_pretty(doc);
}

// Covers the fields with a fixed form: 64 hex digits for a SHA-256 digest and 40 for a commit id.
// Version, install time and relative path are not looked at here; the path has its own check when
// it is resolved.
std::expected<void, CoreUpdateError> check_managed_pointer(const ManagedCorePointer& p) {
  const bool ok = p.schema == kManagedPointerSchema && p.target == managed_core_target() &&
                  is_hex_of_length(p.sha256, 64) && is_hex_of_length(p.source_commit, 40);
  if (!ok) return std::unexpected(CoreUpdateError::invalid_manifest("installed Core pointer is invalid"));
  return {};
}

std::optional<ManagedCorePointer> read_managed_pointer_file(const fs::path& pointer_path) {
  // The pointer is tiny; the cap only keeps a stray huge file from being read whole.
  auto bytes = read_regular_file_capped(pointer_path, 1 << 20);
  if (!bytes) return std::nullopt;
  return parse_managed_pointer(*bytes);
}

// Keeps two cases apart: the outer optional is empty when no record could be read, while the inner
// error means there is a record but it does not fit this Desktop or machine.
std::optional<std::expected<ManagedCorePointer, CoreUpdateError>> read_installed_pointer(const fs::path& pointer_path) {
  auto pointer = read_managed_pointer_file(pointer_path);
  if (!pointer) return std::nullopt;
  if (auto checked = check_managed_pointer(*pointer); !checked) {
    return std::expected<ManagedCorePointer, CoreUpdateError>(std::unexpected(checked.error()));
  }
  return std::expected<ManagedCorePointer, CoreUpdateError>(std::move(*pointer));
}

// Writes the pointer first and the shim second. When a shim step fails, the error is returned but
// the new pointer is already in force, so a caller that wants the old Core must put the old record
// back.
std::expected<void, CoreUpdateError> write_managed_pointer(const ManagedRuntimeLayout& layout,
                                                           const ManagedCorePointer& pointer) {
  const fs::path parent = layout.pointer_path.parent_path();
  if (parent.empty()) return std::unexpected(CoreUpdateError::stage_failed("missing parent directory"));
  if (auto r = create_dirs(parent); !r) return r;
  if (auto w = write_synced_then_rename(layout.pointer_path, serialize_managed_pointer(pointer) + "\n"); !w) {
    return std::unexpected(CoreUpdateError::stage_failed(w.error()));
  }

  const fs::path shim = managed_shim_path(layout.root);
  const fs::path shim_parent = shim.parent_path();
  if (shim_parent.empty()) return std::unexpected(CoreUpdateError::stage_failed("missing shim parent directory"));
  if (auto r = create_dirs(shim_parent); !r) return r;
  // In the same directory as the shim, because a rename is atomic only within one file system. The
  // process id keeps two processes from writing the same temporary file.
  const fs::path tmp = shim_parent / ("." + std::string(kManagedShimName) + "." + std::to_string(::getpid()) + ".tmp");
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return std::unexpected(CoreUpdateError::stage_failed(describe_os_error(errno)));
    const bool wrote = std::fwrite(kShimText.data(), 1, kShimText.size(), f) == kShimText.size();
    // Saved before fclose, which can change errno; the failed write is the error worth reporting.
    const int saved = errno;
    // Buffered data may reach the file only at close, so a full disk can show up here even though
    // fwrite succeeded.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return std::unexpected(CoreUpdateError::stage_failed(describe_os_error(wrote ? errno : saved)));
  }
  // Done before the rename, so the shim never appears under its real name without its execute
  // bits.
  if (auto r = make_executable(tmp); !r) return r;
  std::error_code ec;
  fs::rename(tmp, shim, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  return make_executable(shim);
}

// Checks the path twice: first as text, then after symbolic links are resolved.
// "versions/1.4.0/qen-tavik" passes the first stage as three parts, while "/bin/sh", "../x" and
// "./x" are refused there. Both the root and the target must exist, because canonical fails
// otherwise; that gives the staging kind, not the invalid-manifest kind.
std::expected<fs::path, CoreUpdateError> resolve_installed_core_path(const fs::path& root,
                                                                     std::string_view relative_path) {
  if (relative_path.empty() || relative_path.front() == '/') return std::unexpected(unsafe_path());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs up to and including the end position, so a trailing slash yields one last empty part.
  // Empty parts and a later "." are dropped: "a//./b/" becomes "a" and "b".
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    std::string_view part = relative_path.substr(start, end - start);
    const bool first = parts.empty() && start == 0;
    if (part == "." && first) return std::unexpected(unsafe_path());
    if (part == "..") return std::unexpected(unsafe_path());
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // Left with no parts, the path would name the root itself.
  if (parts.empty()) return std::unexpected(unsafe_path());

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  fs::path joined = root;
  for (auto part : parts) joined /= fs::path(std::string(part));
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));

  // Compares whole path components, not characters: with the root "/data/core", a target in
  // "/data/core2" shares the text prefix but differs in its second name. Since links are already
  // resolved, one inside the root that leads outside is caught here too.
  auto r = canonical_root.begin();
  auto t = target.begin();
  for (; r != canonical_root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) {
      return std::unexpected(
          CoreUpdateError::invalid_manifest("installed Core path escapes the managed runtime root"));
    }
  }
  return target;
}

// The record is renamed rather than deleted, so its content stays available. With the reason
// "invalid" it becomes current.invalid.json, and an earlier file of that name is replaced, so only
// the latest one per reason is kept.
std::expected<bool, CoreUpdateError> quarantine_managed_pointer(const ManagedRuntimeLayout& layout,
                                                                std::string_view reason) {
  std::error_code ec;
  // Does not follow links, so a symbolic link in place of the pointer is refused below as not a
  // regular file, even if its target is one.
  const auto st = fs::symlink_status(layout.pointer_path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(CoreUpdateError::stage_failed(ec));
  }
  if (st.type() == fs::file_type::not_found) return false;
  if (st.type() != fs::file_type::regular) {
    return std::unexpected(CoreUpdateError::invalid_manifest("installed Core pointer is not a regular file"));
  }
  const fs::path target = layout.root / ("current." + std::string(reason) + ".json");
  // Removing a file that is not there is no error, so the first quarantine for a reason passes
  // through here as well.
  fs::remove(target, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  fs::rename(layout.pointer_path, target, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  return true;
}

std::expected<void, CoreRepairError> restore_pointer_after_failed_repair(const fs::path& root,
                                                                        std::optional<fs::path> selection,
                                                                        bool backup_made) {
  // Comes before the early return and the file checks, so the selection is back even when there is
  // no backup or the pointer cannot be restored.
  set_selected_core_path(std::move(selection));
  if (!backup_made) return {};
  std::error_code ec;
  // The repair removed current.json; one that came back meanwhile must not be overwritten.
  if (fs::symlink_status(root / "current.json", ec).type() != fs::file_type::not_found) {
    return std::unexpected(CoreRepairError::StateUnavailable);
  }
  fs::rename(root / kRepairBackupName, root / "current.json", ec);
  if (ec) return std::unexpected(CoreRepairError::StateUnavailable);
  return {};
}

bool write_switch_backup(const ManagedRuntimeLayout& layout, const ManagedCorePointer& pointer) {
  const fs::path backup = layout.root / kSwitchBackupName;
  std::error_code ec;
  // Only a definite "not found" lets the write go on. A status that cannot be read has another
  // type and also counts as occupied, so an existing backup is not overwritten by mistake.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) return false;
  return write_synced_then_rename(backup, serialize_managed_pointer(pointer) + "\n").has_value();
}

std::optional<ManagedCorePointer> read_switch_backup(const ManagedRuntimeLayout& layout) {
  return read_managed_pointer_file(layout.root / kSwitchBackupName);
}

void remove_switch_backup(const ManagedRuntimeLayout& layout) {
  // A failed removal is not reported; the file then stays, and the next write_switch_backup
  // returns false because of it.
  std::error_code ignored;
  fs::remove(layout.root / kSwitchBackupName, ignored);
}

// Sets the mode outright instead of adding bits: the owner may write, and everyone may read and
// run the file.
std::expected<void, CoreUpdateError> make_executable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(CoreUpdateError::stage_failed(describe_os_error(errno)));
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(CoreUpdateError::stage_failed(describe_os_error(errno)));
  return {};
}

}  // namespace tavik
