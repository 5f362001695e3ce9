/*
 * Decides which Core executable the Desktop runs. Discovery tries the sources in a fixed order and
 * puts each candidate through one shared test, which yields a canonical path to an executable
 * regular file or an error. A process-wide slot, guarded by a reader-writer lock, holds the
 * selected runtime and is emptied when its path no longer passes. A separate pass over the same
 * search folders explains in words why the files found there were rejected.
 */
#include "core/discovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "support/atomic_file.h"

namespace tavik {
namespace {

constexpr std::size_t kNamedUnusableCores = 3;

struct SelectedSlot {
  std::shared_mutex lock;
  std::optional<std::filesystem::path> path;
};

// A function-local static is built once, on first use, even when several threads arrive together,
// and every caller gets the same slot.
SelectedSlot& selected_slot() {
  static SelectedSlot slot;
  return slot;
}

// Why the file at `path` cannot be run as the Core; nothing when nothing is there or it can.
std::optional<std::string> why_unusable(const std::filesystem::path& path) {
  // Nothing seen there (a folder of PATH this user cannot search included): nothing to say.
  struct stat own {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as present and
  // gets explained.
  if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
  if (resolve_executable_file(path)) return std::nullopt;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    // errno is copied at once, because later library calls may overwrite it.
    const int error = errno;
    // Only a link with a missing target gets the wording about links. Other failures, such as a
    // refused permission or a loop of links, are reported with the system's own error text.
    if (!S_ISLNK(own.st_mode) || (error != ENOENT && error != ENOTDIR)) {
      return "it cannot be read (" + describe_os_error(error) + ")";
    }
    std::error_code ec;
    const auto to = std::filesystem::read_symlink(path, ec);
    return "it is a link to " + (ec ? std::string("a file") : to.string()) + ", which does not exist";
  }
  if (S_ISDIR(target.st_mode)) return "it is a folder";
  if (!S_ISREG(target.st_mode)) return "it is not a regular file";
  if ((target.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "it is not executable";
  return std::nullopt;
}

}  // namespace

std::string_view core_source_word(CoreSource source) {
  switch (source) {
    case CoreSource::Override: return "override";
    case CoreSource::SelectedRuntime: return "managed";
    case CoreSource::Bundled: return "bundled";
    case CoreSource::SearchPath: return "external";
  }
  return "external";
}

std::optional<std::filesystem::path> selected_core_path() {
  auto& slot = selected_slot();
  std::shared_lock guard(slot.lock);
  return slot.path;
}

// The path is taken by value and moved in, so the copying is done before the exclusive lock is
// taken.
void set_selected_core_path(std::optional<std::filesystem::path> path) {
  auto& slot = selected_slot();
  std::unique_lock guard(slot.lock);
  slot.path = std::move(path);
}

void reset_selected_core_path_for_tests() { set_selected_core_path(std::nullopt); }

std::expected<std::filesystem::path, CoreError> resolve_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical() fails when the path does not exist and resolves every link, so the checks below
  // and the caller both deal with the real file.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(CoreError::invalid_executable());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(CoreError::invalid_executable());
  // Any one execute bit is enough: mode 0644 fails, while 0744 and 0610 pass. Whether this user
  // may run the file is not tested.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(CoreError::invalid_executable());
  }
  return canonical;
}

std::expected<std::filesystem::path, CoreError> locate_bundled_core(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::unexpected(CoreError::not_found());
  const auto root = executable.parent_path();
  for (const char* name : {"qen-tavik", "qen-tavik.exe", "resources/qen-tavik", "resources/qen-tavik.exe"}) {
    // A candidate that fails the test is passed over, so an unusable first name does not hide a
    // usable later one.
    if (auto found = resolve_executable_file(root / name)) return found;
  }
  return std::unexpected(CoreError::not_found());
}

std::expected<std::filesystem::path, CoreError> locate_bundled_core(const AppHandle& app) {
  return locate_bundled_core(app.executable);
}

std::vector<std::filesystem::path> core_search_path(const Environment& env) {
  std::vector<std::filesystem::path> entries;
  if (auto search = env.get("PATH")) {
    std::string_view rest = *search;
    for (;;) {
      auto colon = rest.find(':');
      // Empty entries are kept: "/usr/bin::/bin" gives "/usr/bin", "" and "/bin". At the last
      // entry `colon` is npos and substr takes all that remains.
      entries.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // A command-line tool's own per-user install puts its command in ~/.local/bin, which a login
  // session's PATH (the launcher's, the autostart's) often lacks: it is looked at last, also when
  // PATH lists it (the second look finds what the first did).
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    entries.push_back(std::filesystem::path(*home) / ".local" / "bin");
  }
  return entries;
}

std::string describe_unusable_search_path_cores(const Environment& env) {
  const std::string name(kCoreExecutableName);
  std::string said;
  std::size_t named = 0;
  std::size_t more = 0;
  std::set<std::filesystem::path> seen;  // ~/.local/bin may be on PATH as well
  for (const auto& entry : core_search_path(env)) {
    // Normalising is purely textual, so "/home/u/.local/./bin" and "/home/u/.local/bin" are
    // reported once, but a folder reached through a link under another name counts separately.
    const auto path = (entry / kCoreExecutableName).lexically_normal();
    if (!seen.insert(path).second) continue;
    auto why = why_unusable(path);
    if (!why) continue;
    // A message that names every one of a long PATH's leftovers is one nobody reads to the end.
    if (named == kNamedUnusableCores) {
      ++more;
      continue;
    }
    ++named;
    if (!said.empty()) said += ' ';
    said += "The " + name + " at " + path.string() + " cannot be used: " + *why + ".";
  }
  // With five unusable files, three get a sentence each and this tail says "2 more"; the singular
  // has its own wording.
  if (more == 1) said += " 1 more " + name + " on the search path cannot be used either.";
  if (more > 1) said += " " + std::to_string(more) + " more " + name + " programs on the search path cannot be used either.";
  return said;
}

std::expected<CoreDiscovery, CoreError> discover_core(const Environment& env, const std::filesystem::path& executable) {
  if (auto override_path = env.get(kCoreOverrideVariable)) {
    auto resolved = resolve_executable_file(*override_path);
    // An override that does not resolve ends the search with an error; falling through would
    // quietly run a different Core from the one asked for.
    if (!resolved) return std::unexpected(CoreError::invalid_executable());
    return CoreDiscovery{*resolved, CoreSource::Override};
  }
  if (auto selected = selected_core_path()) {
    if (auto resolved = resolve_executable_file(*selected)) return CoreDiscovery{*resolved, CoreSource::SelectedRuntime};
    // Emptying the slot makes later calls go straight to the bundled copy until a new runtime is
    // selected.
    set_selected_core_path(std::nullopt);
  }
  if (auto bundled = locate_bundled_core(executable)) return CoreDiscovery{*bundled, CoreSource::Bundled};
  for (const auto& entry : core_search_path(env)) {
    if (auto resolved = resolve_executable_file(entry / kCoreExecutableName)) {
      return CoreDiscovery{*resolved, CoreSource::SearchPath};
    }
  }
  return std::unexpected(CoreError::not_found());
}

std::expected<CoreDiscovery, CoreError> discover_core(const AppHandle& app) {
  return discover_core(app.environment(), app.executable);
}

}  // namespace tavik
