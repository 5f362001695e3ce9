// The downloads of Core releases in cache/: a staging names its temporary artifact and signature
// after its process while it runs and removes both when it ends, whatever the outcome (a
// successful staging has moved them into versions/ by then). A new staging first removes the
// downloads a crashed or killed process left behind, so a release that keeps failing its checks
// costs no disk space beyond the downloads in progress. Nothing else in cache/ is touched: another
// instance's download in progress, a file or folder the user put there, and all of a cache/ that
// is a link to a folder elsewhere stay. Any thread; the names in flight are kept process-wide
// under one lock.
#pragma once

#include <filesystem>

#include "platform/posix/process_table.h"

namespace tavik {

class StagingCacheEntry {
 public:
  // Claims `temp` and its signature beside it before either exists.
  explicit StagingCacheEntry(std::filesystem::path temp);
  ~StagingCacheEntry();
  StagingCacheEntry(const StagingCacheEntry&) = delete;
  StagingCacheEntry& operator=(const StagingCacheEntry&) = delete;

  const std::filesystem::path& artifact() const { return artifact_; }
  const std::filesystem::path& signature() const { return signature_; }

 private:
  std::filesystem::path artifact_;
  std::filesystem::path signature_;
};

// Removes the staging downloads in `cache_dir` of processes that no longer run, and those of this
// process that no staging holds; errors are ignored.
void clear_stale_staging_cache(const std::filesystem::path& cache_dir,
                               const ProcessTable& processes = system_process_table());

// Where a staging whose cache/ lies on another disk copies its download `cached` into the
// version folder `version_dir` before the rename: "." and the cached file's name, so the copy
// carries that staging's own pid and time.
std::filesystem::path version_copy_path(const std::filesystem::path& cached, const std::filesystem::path& version_dir);

// Removes, in every version folder of `versions_dir`, the copies (version_copy_path) of stagings
// whose process no longer runs, and this process's that no staging holds; errors are ignored.
void clear_stale_version_copies(const std::filesystem::path& versions_dir, const std::filesystem::path& cache_dir,
                                const ProcessTable& processes = system_process_table());

}  // namespace tavik
