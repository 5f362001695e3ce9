// The downloads of Core releases in cache/: a staging names its temporary artifact and signature
// while it runs and removes both when it ends, whatever the outcome (a successful staging has
// moved them into versions/ by then). A new staging first clears every other entry of cache/:
// what a crash or a killed process left behind. So a release that keeps failing its checks costs
// no disk space beyond the one download in progress. Any thread; the names in flight are kept
// process-wide under one lock.
#pragma once

#include <filesystem>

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

// Removes every entry of `cache_dir` that no staging of this process holds; errors are ignored.
void clear_stale_staging_cache(const std::filesystem::path& cache_dir);

}  // namespace tavik
