#include "desktop_update/folder_swap.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/update_fixtures.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The process "dies" inside a rename: an exception unwinds past every step after it, as a crash
// or power loss would leave the disk.
struct Crash : std::runtime_error {
  Crash() : std::runtime_error("crash") {}
};

class FolderSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swap = {home.path() / "app", update_sibling(home.path() / "app", "staging", 4242),
            update_sibling(home.path() / "app", "previous", 4242)};
    testing::write_installed_folder(swap.folder, {{"qen-tavik-desktop", '0', "old", 0755, ""}});
    testing::write_installed_folder(swap.staging, {{"qen-tavik-desktop", '0', "new", 0755, ""}});
  }
  std::string version_at(const fs::path& folder) {
    return fs::exists(folder / "qen-tavik-desktop") ? testing::read_file(folder / "qen-tavik-desktop") : "none";
  }
  // The system's renames, with the exchange refused as some file systems do, and a crash at
  // the given rename (1-based; 0 never).
  FolderRenames without_exchange(int crash_at = 0) {
    FolderRenames r = system_folder_renames();
    r.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    auto real = r.rename;
    r.rename = [this, real, crash_at](const fs::path& from, const fs::path& to) {
      if (++renames == crash_at) throw Crash();
      return real(from, to);
    };
    return r;
  }

  TempDir home;
  FolderSwap swap;
  int renames = 0;
};

TEST_F(FolderSwapTest, TheExchangeSwapsInOneStepAndKeepsThePrevious) {
  FolderRenames renames = system_folder_renames();
  std::vector<int> exchanges;
  renames.exchange = [&, real = renames.exchange](const fs::path& a, const fs::path& b) {
    exchanges.push_back(real(a, b));
    return exchanges.back();
  };
  ASSERT_TRUE(swap_in_folder(swap, renames).has_value());
  if (exchanges != std::vector<int>{0}) GTEST_SKIP() << "this file system cannot exchange folders";
  EXPECT_EQ(version_at(swap.folder), "new");
  EXPECT_EQ(version_at(swap.previous), "old");
  EXPECT_FALSE(fs::exists(swap.staging));
  EXPECT_FALSE(fs::exists(swap_record_path(swap.folder)));

  // After a failed start the previous version comes back; the failed one is set aside.
  const fs::path failed = update_sibling(swap.folder, "failed", 4242);
  ASSERT_TRUE(swap_back_folder(swap, failed, system_folder_renames()).has_value());
  EXPECT_EQ(version_at(swap.folder), "old");
  EXPECT_EQ(version_at(failed), "new");
}

TEST_F(FolderSwapTest, WithoutTheExchangeTwoRenamesLeaveNoRecord) {
  ASSERT_TRUE(swap_in_folder(swap, without_exchange()).has_value());
  EXPECT_EQ(version_at(swap.folder), "new");
  EXPECT_EQ(version_at(swap.previous), "old");
  EXPECT_FALSE(fs::exists(swap_record_path(swap.folder)));
  EXPECT_EQ(recover_interrupted_swap(swap.folder, system_folder_renames()), SwapRecovery::Nothing);

  const fs::path failed = update_sibling(swap.folder, "failed", 4242);
  ASSERT_TRUE(swap_back_folder(swap, failed, without_exchange()).has_value());
  EXPECT_EQ(version_at(swap.folder), "old");
}

// A crash between the two renames leaves no application folder; the record lets the next start
// of either version (here: the old one, started from its new name) put the new version in place.
TEST_F(FolderSwapTest, ACrashBetweenTheRenamesIsCompletedAtTheNextStart) {
  EXPECT_THROW((void)swap_in_folder(swap, without_exchange(2)), Crash);
  ASSERT_FALSE(fs::exists(swap.folder));
  ASSERT_TRUE(fs::exists(swap_record_path(swap.folder)));
  EXPECT_EQ(recover_interrupted_swap(swap.previous, system_folder_renames()), SwapRecovery::Completed);
  EXPECT_EQ(version_at(swap.folder), "new");
  EXPECT_EQ(version_at(swap.previous), "old");
  EXPECT_FALSE(fs::exists(swap_record_path(swap.folder)));
}

// A crash before anything moved: the old version is still in place and the record is undone.
TEST_F(FolderSwapTest, ACrashBeforeTheFirstRenameIsUndoneAtTheNextStart) {
  EXPECT_THROW((void)swap_in_folder(swap, without_exchange(1)), Crash);
  ASSERT_TRUE(fs::exists(swap_record_path(swap.folder)));
  EXPECT_EQ(recover_interrupted_swap(swap.folder, system_folder_renames()), SwapRecovery::Undone);
  EXPECT_EQ(version_at(swap.folder), "old");
  EXPECT_FALSE(fs::exists(swap_record_path(swap.folder)));
}

// A record whose staged version is gone while the previous one is there: the previous goes back.
TEST_F(FolderSwapTest, ARecordWithOnlyThePreviousPutsItBack) {
  EXPECT_THROW((void)swap_in_folder(swap, without_exchange(2)), Crash);
  fs::remove_all(swap.staging);
  EXPECT_EQ(recover_interrupted_swap(swap.folder, system_folder_renames()), SwapRecovery::Undone);
  EXPECT_EQ(version_at(swap.folder), "old");
}

TEST_F(FolderSwapTest, OnlyStaleFoldersOfDeadProcessesThatAreOursAreRemoved) {
  const fs::path app = swap.folder;
  const pid_t self = 100;
  const pid_t living = 200;
  const fs::path dead_staging = update_sibling(app, "staging", 300);
  const fs::path dead_previous = update_sibling(app, "previous", 301);
  const fs::path dead_failed = update_sibling(app, "failed", 302);
  const fs::path not_ours = update_sibling(app, "previous", 303);
  const fs::path own = update_sibling(app, "previous", self);
  const fs::path alive = update_sibling(app, "staging", living);
  const fs::path other_app = update_sibling(home.path() / "other", "previous", 304);
  for (const auto& d : {dead_staging, dead_previous, dead_failed, own, alive, other_app}) {
    testing::write_installed_folder(d, {{"qen-tavik-desktop", '0', "x", 0755, ""}});
  }
  testing::write_file(not_ours / "a file of the user's", "keep");
  fs::remove_all(swap.staging);
  fs::remove_all(swap.previous);

  EXPECT_EQ(remove_stale_update_folders(app, self, [&](pid_t pid) { return pid == living; }).removed, 3u);
  for (const auto& gone : {dead_staging, dead_previous, dead_failed}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept : {app, not_ours, own, alive, other_app}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(testing::read_file(not_ours / "a file of the user's"), "keep");
}

}  // namespace
}  // namespace tavik
