#include "core_update/staging_cache.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "core_update/release_fetch.h"
#include "platform/posix/abandoned_files.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kSignatureSuffix = ".minisig";

struct InFlight {
  std::mutex lock;
  std::set<fs::path> names;
};

InFlight& in_flight() {
  static InFlight names;
  return names;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // a link goes itself, its target stays
}

// The pid in the name of a staging's download or its signature, or nothing for another name.
std::optional<std::int64_t> staging_cache_owner(std::string_view name) {
  constexpr std::string_view prefix = "qen-tavik-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.ends_with(kSignatureSuffix)) name.remove_suffix(kSignatureSuffix.size());
  if (!name.ends_with(kPartialSuffix)) return std::nullopt;
  name.remove_suffix(kPartialSuffix.size());
  // <version>-<pid>-<ms>: the version may hold dashes itself, the two numbers never do.
  const auto last_number = [&name]() -> std::optional<std::int64_t> {
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dash + 1);
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    name = name.substr(0, dash);
    return value;
  };
  if (!last_number()) return std::nullopt;
  auto pid = last_number();
  if (!pid || name.empty()) return std::nullopt;
  return pid;
}

}  // namespace

StagingCacheEntry::StagingCacheEntry(fs::path temp)
    : artifact_(std::move(temp)), signature_(signature_path_for(artifact_)) {
  InFlight& held = in_flight();
  std::lock_guard guard(held.lock);
  held.names.insert(artifact_);
  held.names.insert(signature_);
}

StagingCacheEntry::~StagingCacheEntry() {
  remove_quietly(artifact_);
  remove_quietly(signature_);
  InFlight& held = in_flight();
  std::lock_guard guard(held.lock);
  held.names.erase(artifact_);
  held.names.erase(signature_);
}

namespace {

using StaleFileSweep = std::size_t (*)(const fs::path&, const FileOwnerOfName&,
                                       const std::function<bool(std::int64_t)>&);

// Removes, by `sweep` from `dir`, the files that `cached_name` maps to the name of a staging's
// download in `cache_dir` whose process is gone (or is this one, and no staging holds that name).
void remove_stale_staging_files(StaleFileSweep sweep, const fs::path& dir, const fs::path& cache_dir,
                                const ProcessTable& processes,
                                const std::function<std::optional<std::string_view>(std::string_view)>& cached_name) {
  const std::int64_t self = processes.own_pid();
  InFlight& held = in_flight();
  // Held while removing: a staging claims its names before it creates the files, so a file of
  // this process that no staging holds is a leftover of an earlier image of this pid (an exec).
  std::lock_guard guard(held.lock);
  const auto owner_of = [&](std::string_view name) -> std::optional<std::int64_t> {
    const auto cached = cached_name(name);
    if (!cached || held.names.contains(cache_dir / *cached)) return std::nullopt;
    return staging_cache_owner(*cached);
  };
  (void)sweep(dir, owner_of, [&](std::int64_t pid) { return pid == self || !process_running(processes, pid); });
}

}  // namespace

void clear_stale_staging_cache(const fs::path& cache_dir, const ProcessTable& processes) {
  // A cache/ the user made a link to a folder elsewhere is theirs: nothing in it is swept.
  remove_stale_staging_files(remove_files_of_gone_owners, cache_dir, cache_dir, processes,
                             [](std::string_view name) { return std::optional<std::string_view>(name); });
}

fs::path version_copy_path(const fs::path& cached, const fs::path& version_dir) {
  return version_dir / ("." + cached.filename().string());
}

void clear_stale_version_copies(const fs::path& versions_dir, const fs::path& cache_dir,
                                const ProcessTable& processes) {
  remove_stale_staging_files(remove_files_of_gone_owners_in_subfolders, versions_dir, cache_dir, processes,
                             [](std::string_view name) {
                               return name.starts_with('.') ? std::optional<std::string_view>(name.substr(1))
                                                            : std::nullopt;
                             });
}

}  // namespace tavik
