#include "desktop_update/folder_swap.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/start_watch.h"
#include "support/test_support.h"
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

// A leftover that still carries our manifest but holds a file the user put there since is no
// longer exactly an install: it stays, and the clean-up says why.
TEST_F(FolderSwapTest, ALeftoverThatIsNotExactlyAnInstallStaysWithItsReason) {
  const fs::path previous = update_sibling(swap.folder, "previous", 300);
  testing::write_installed_folder(previous, {{"qen-tavik-desktop", '0', "x", 0755, ""}});
  testing::write_file(previous / "notes.txt", "written into the old folder during the update");
  fs::remove_all(swap.staging);
  const FolderCleanup cleanup = remove_stale_update_folders(swap.folder, 100, [](pid_t) { return false; });
  EXPECT_EQ(cleanup.removed, 0u);
  ASSERT_EQ(cleanup.kept.size(), 1u);
  EXPECT_NE(cleanup.kept[0].find("notes.txt"), std::string::npos) << cleanup.kept[0];
  EXPECT_EQ(testing::read_file(previous / "notes.txt"), "written into the old folder during the update");
}

// A leftover that a running program was started from (the version another launch set aside,
// under a pid that has ended, still runs) stays, with its reason, until that program has ended.
TEST_F(FolderSwapTest, ALeftoverARunningProgramStartedFromStays) {
  fs::remove_all(swap.staging);
  const fs::path failed = update_sibling(swap.folder, "failed", 4247);
  testing::write_installed_folder(failed, {{"qen-tavik-desktop", '0', testing::read_file("/bin/sleep"), 0755, ""}});
  const std::string program = (failed / "qen-tavik-desktop").string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
  pid_t running = 0;
  ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);

  const FolderCleanup cleanup = remove_stale_update_folders(swap.folder, 100, [](pid_t) { return false; });
  EXPECT_EQ(cleanup.removed, 0u);
  ASSERT_EQ(cleanup.kept.size(), 1u);
  EXPECT_NE(cleanup.kept[0].find("still runs"), std::string::npos) << cleanup.kept[0];
  EXPECT_TRUE(fs::exists(failed));

  ::kill(running, SIGKILL);
  ASSERT_EQ(::waitpid(running, nullptr, 0), running);
  EXPECT_EQ(remove_stale_update_folders(swap.folder, 100, [](pid_t) { return false; }).removed, 1u);
  EXPECT_FALSE(fs::exists(failed));
}

// The front puts the previous version back without the exchange in two renames, under the
// install's recovery record: cut short between them, the next start finishes the swap back.
TEST_F(FolderSwapTest, AFrontsSwapBackCutBetweenItsRenamesIsFinishedAtTheNextStart) {
  // Installed: the new version in the folder, the old one set aside.
  fs::rename(swap.folder, swap.previous);
  fs::rename(swap.staging, swap.folder);
  const fs::path failed = update_sibling(swap.folder, "failed", 4242);
  const pid_t front = ::fork();
  ASSERT_GE(front, 0);
  if (front == 0) {
    static int renames_done = 0;
    StartUndoRenames renames;
    renames.exchange = [](const char*, const char*) { return EINVAL; };
    renames.rename = [](const char* from, const char* to) {
      if (++renames_done == 2) ::_exit(7);  // the process ends between the two
      return ::rename(from, to) == 0 ? 0 : errno;
    };
    (void)put_previous_back(swap.folder.string(), swap.previous.string(), failed.string(), renames);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(front, &status, 0), front);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  ASSERT_FALSE(fs::exists(swap.folder));
  EXPECT_EQ(recover_interrupted_swap(swap.folder, system_folder_renames()), SwapRecovery::Completed);
  EXPECT_EQ(version_at(swap.folder), "old");
  EXPECT_EQ(version_at(failed), "new");
  EXPECT_FALSE(fs::exists(swap_record_path(swap.folder)));
}

// After the renames the new version is in place: a parent that cannot be synced is said, not
// turned into a failed swap.
TEST_F(FolderSwapTest, AFailedSyncAfterTheSwapStillReportsTheSwap) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    SetUp();
    FolderRenames renames = exchange ? system_folder_renames() : without_exchange();
    renames.sync = [](const fs::path&) { return EIO; };
    auto swapped = swap_in_folder(swap, renames);
    ASSERT_TRUE(swapped.has_value()) << swapped.error();
    EXPECT_NE(swapped->unsynced.find("in place"), std::string::npos);
    EXPECT_EQ(version_at(swap.folder), "new");
    EXPECT_EQ(version_at(swap.previous), "old");
    fs::remove_all(swap.previous);
    fs::remove_all(swap.folder);
    fs::remove(swap_record_path(swap.folder));
  }
}

TEST(ProcessIdentityTest, APidIsThatProcessOnlyWithItsBootAndStartTime) {
  auto me = read_process_identity(::getpid());
  ASSERT_TRUE(me.has_value());
  EXPECT_TRUE(process_identity_alive(*me));
  ProcessIdentity reused = *me;
  reused.start_ticks += 1;
  EXPECT_FALSE(process_identity_alive(reused));
  ProcessIdentity other_boot = *me;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(process_identity_alive(other_boot));
}

// An install cut short (killed, logged out, power lost) leaves its staging folder in any state,
// without a manifest: the owner record written before the folder lets the next start remove it.
// Nothing without a record, or owned by a live process, is touched.
TEST_F(FolderSwapTest, FoldersOfInstallsCutShortGoWhateverTheyHold) {
  fs::remove_all(swap.staging);
  const auto me = read_process_identity(::getpid());
  ASSERT_TRUE(me.has_value());
  ProcessIdentity dead = *me;
  dead.pid = 4243;
  const fs::path half = update_sibling(swap.folder, "staging", dead.pid);
  ASSERT_TRUE(write_owner_record(half, dead).has_value());
  testing::write_file(half / "libqen-tavik-desktop.so", "the first megabytes of it");
  ProcessIdentity vanished = dead;
  vanished.pid = 4244;
  const fs::path never_made = update_sibling(swap.folder, "staging", vanished.pid);
  ASSERT_TRUE(write_owner_record(never_made, vanished).has_value());
  const fs::path running = update_sibling(swap.folder, "staging", me->pid);
  ASSERT_TRUE(write_owner_record(running, *me).has_value());
  testing::write_file(running / "qen-tavik-desktop", "being unpacked");
  const fs::path unmarked = update_sibling(swap.folder, "staging", 4245);
  testing::write_file(unmarked / "whose?", "unknown");
  // A record under another name than the one its pid gives: not ours to act on.
  ProcessIdentity other = dead;
  other.pid = 4246;
  const fs::path misnamed = update_sibling(swap.folder, "previous", other.pid);
  testing::write_installed_folder(misnamed, {{"qen-tavik-desktop", '0', "x", 0755, ""}});
  ASSERT_TRUE(write_owner_record(misnamed, other).has_value());

  EXPECT_EQ(remove_abandoned_update_folders(swap.folder, process_identity_alive), 1u);
  EXPECT_FALSE(fs::exists(half));
  EXPECT_FALSE(fs::exists(owner_record_path(half)));
  EXPECT_FALSE(fs::exists(owner_record_path(never_made)));
  for (const auto& kept : {running, owner_record_path(running), unmarked, misnamed, owner_record_path(misnamed)}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(version_at(swap.folder), "old");
}

}  // namespace
}  // namespace tavik
