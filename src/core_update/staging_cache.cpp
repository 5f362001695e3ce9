#include "core_update/staging_cache.h"

#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core_update/release_fetch.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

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

void clear_stale_staging_cache(const fs::path& cache_dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  InFlight& held = in_flight();
  // Held while removing: a staging claims its names before it creates the files, so a file that
  // shows up here unclaimed is no staging's.
  std::lock_guard guard(held.lock);
  for (const auto& entry : entries) {
    if (!held.names.contains(entry)) remove_quietly(entry);
  }
}

}  // namespace tavik
