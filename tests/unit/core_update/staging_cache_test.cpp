#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core_update/staging_cache.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string download_of(const std::string& version, long long pid) {
  return "qen-tavik-" + version + "-" + std::to_string(pid) + "-1700000000000.partial";
}

// A sweep removes only the downloads of stagings whose process has gone (and of this process's
// earlier image, which no staging holds); a staging's own files go when it ends. Anything else
// in cache/ is someone else's and stays, links are never followed.
TEST(StagingCache, ASweepRemovesOnlyTheDownloadsOfEndedProcesses) {
  TempDir cache;
  TempDir elsewhere;
  write_file(elsewhere / "keep.txt", "the user's");
  const auto ended = testing::pid_of_ended_process();
  const auto other = ::getppid();  // another process that runs
  const auto self = ::getpid();
  std::optional<StagingCacheEntry> running(std::in_place, cache / download_of("3.2.0", self));
  write_file(running->artifact(), "half");
  write_file(running->signature(), "sig");

  struct Entry {
    std::string name;
    enum Kind { File, Folder, LinkToFile } kind;
    bool stays;
  };
  const Entry entries[] = {
      {download_of("3.1.0", ended), Entry::File, false},
      {download_of("3.1.0", ended) + ".minisig", Entry::File, false},
      {download_of("3.1.0-rc.1", ended), Entry::File, false},
      {download_of("3.1.0", self), Entry::File, false},
      {download_of("3.2.0", other), Entry::File, true},
      {download_of("3.2.0", other) + ".minisig", Entry::File, true},
      {download_of("3.0.9", ended) + ".bak", Entry::File, true},
      {"qen-tavik-" + std::to_string(ended) + "-1.partial", Entry::File, true},
      {"notes.txt", Entry::File, true},
      {download_of("3.0.8", ended), Entry::Folder, true},
      {"stray", Entry::Folder, true},
      {download_of("3.0.7", ended), Entry::LinkToFile, true},
  };
  for (const auto& e : entries) {
    const fs::path path = cache / e.name;
    switch (e.kind) {
      case Entry::File: write_file(path, "x"); break;
      case Entry::Folder: write_file(path / "inner" / "file", "x"); break;
      case Entry::LinkToFile: fs::create_symlink(elsewhere / "keep.txt", path); break;
    }
  }

  clear_stale_staging_cache(cache.path());
  EXPECT_TRUE(fs::exists(running->artifact()));
  EXPECT_TRUE(fs::exists(running->signature()));
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(cache / e.name)), e.stays) << e.name;
  }
  EXPECT_TRUE(fs::exists(cache / "stray" / "inner" / "file"));
  EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "the user's") << "the sweep followed a link";

  running.reset();
  EXPECT_FALSE(fs::exists(cache / download_of("3.2.0", self)));
  clear_stale_staging_cache(cache / "missing");  // nothing to list: nothing happens
}

// A cache/ that is a link to a folder elsewhere (the user moved it to another disk) is not
// swept at all: what is there, even an ended process's download, stays.
TEST(StagingCache, ACacheThatIsALinkIsNotSwept) {
  TempDir root;
  const fs::path target = root / "other-disk";
  const std::string leftover = download_of("3.1.0", testing::pid_of_ended_process());
  write_file(target / leftover, "left by a crash");
  write_file(target / "photos" / "a.jpg", "the user's");
  fs::create_symlink(target, root / "cache");

  clear_stale_staging_cache(root / "cache");
  EXPECT_TRUE(fs::exists(target / leftover));
  EXPECT_TRUE(fs::exists(target / "photos" / "a.jpg"));
}

}  // namespace
}  // namespace tavik
