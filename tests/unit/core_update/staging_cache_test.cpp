#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core_update/staging_cache.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A sweep clears what no staging holds and leaves the download of a staging in progress alone;
// that staging's files go when it ends.
TEST(StagingCache, ASweepSparesTheDownloadsInProgress) {
  TempDir cache;
  std::optional<StagingCacheEntry> running(std::in_place, cache / "qen-tavik-3.2.0-7-1.partial");
  write_file(running->artifact(), "half");
  write_file(running->signature(), "sig");
  write_file(cache / "qen-tavik-3.1.0-5-1.partial", "left by a crash");
  fs::create_directories(cache / "stray" / "inner");
  fs::create_symlink("/usr", cache / "link");

  clear_stale_staging_cache(cache.path());
  EXPECT_TRUE(fs::exists(running->artifact()));
  EXPECT_TRUE(fs::exists(running->signature()));
  EXPECT_FALSE(fs::exists(cache / "qen-tavik-3.1.0-5-1.partial"));
  EXPECT_FALSE(fs::exists(cache / "stray"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "link")));
  EXPECT_TRUE(fs::exists("/usr/bin")) << "the sweep followed a link";

  running.reset();
  EXPECT_TRUE(fs::is_empty(cache.path()));
  clear_stale_staging_cache(cache / "missing");  // nothing to list: nothing happens
}

}  // namespace
}  // namespace tavik
