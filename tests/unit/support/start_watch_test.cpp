#include "support/start_watch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/install_layout.h"
#include "support/test_support.h"
#include "support/update_fixtures.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The companion's word to its front's watcher: it answers only once the watcher has taken it and
// ended, since a watcher whose own bound has just passed still ends the new version and puts the
// previous folder back; the previous folder must not be touched before then.
TEST(StartConfirmation, AnswersOnlyOnceTheWatcherHasLetGo) {
  // A write to a pipe without a reader must fail, not end this process (the front ignores the
  // signal for the application in the same way).
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  enum class Watcher { TakesTheWordAndEnds, EndedAlready, StillThere };
  struct Case {
    const char* name;
    Watcher watcher;
    std::chrono::milliseconds bound;
    bool gone;
  };
  const Case cases[] = {
      {"a watcher that takes the word and ends", Watcher::TakesTheWordAndEnds, 60s, true},
      {"a watcher that ended already", Watcher::EndedAlready, 60s, true},
      {"a watcher still there past the bound", Watcher::StillThere, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int word[2];
    ASSERT_EQ(::pipe(word), 0);
    pid_t watcher = -1;
    if (c.watcher == Watcher::TakesTheWordAndEnds) {
      watcher = ::fork();
      ASSERT_GE(watcher, 0);
      if (watcher == 0) {
        ::close(word[1]);
        char got = 0;
        ::_exit(::read(word[0], &got, 1) == 1 && got == 's' ? 0 : 1);
      }
    }
    if (c.watcher != Watcher::StillThere) ::close(word[0]);
    ASSERT_EQ(::setenv(kStartConfirmVariable, std::to_string(word[1]).c_str(), 1), 0);
    take_start_confirmation();
    EXPECT_EQ(std::getenv(kStartConfirmVariable), nullptr);

    EXPECT_EQ(confirm_start(c.bound), c.gone);
    EXPECT_EQ(confirm_start(c.bound), c.gone) << "a later call gives the first answer";
    if (watcher > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watcher did not get the word";
    }
    if (c.watcher == Watcher::StillThere) {
      char got = 0;
      EXPECT_EQ(::read(word[0], &got, 1), 1);
      EXPECT_EQ(got, 's');
      ::close(word[0]);
    }
  }
  // No watcher at all, or a variable that names a descriptor other than a pipe: nothing to tell,
  // wait on or close.
  ::unsetenv(kStartConfirmVariable);
  take_start_confirmation();
  EXPECT_TRUE(confirm_start(0ms));
  const int other = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 3);
  ASSERT_EQ(::setenv(kStartConfirmVariable, std::to_string(other).c_str(), 1), 0);
  take_start_confirmation();
  EXPECT_TRUE(confirm_start(0ms));
  EXPECT_EQ(::fcntl(other, F_GETFD), FD_CLOEXEC) << "a descriptor not ours was changed or closed";
  ::close(other);
  std::signal(SIGPIPE, previous_handler);
}

// The word is told at once, without waiting for the watcher, so the window's thread is not held
// up; a later call waits again for the watcher to let go, and answers once it has.
TEST(StartConfirmation, TellsAtOnceAndALaterCallWaitsAgainForTheWatcher) {
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  int word[2], go[2];
  ASSERT_EQ(::pipe(word), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::close(word[1]);
    ::close(go[1]);
    char got = 0, release = 0;
    const bool told = ::read(word[0], &got, 1) == 1 && got == 's';
    (void)::read(go[0], &release, 1);  // stays until the test lets it go
    ::_exit(told ? 0 : 1);
  }
  ::close(word[0]);
  ::close(go[0]);
  ASSERT_EQ(::setenv(kStartConfirmVariable, std::to_string(word[1]).c_str(), 1), 0);
  take_start_confirmation();

  EXPECT_FALSE(confirm_start(0ms)) << "the watcher is still there";
  ::close(go[1]);
  EXPECT_TRUE(confirm_start(60s)) << "the later call did not wait for the watcher to go";
  EXPECT_TRUE(confirm_start(0ms));
  int status = 0;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watcher did not get the word once";
  std::signal(SIGPIPE, previous_handler);
}

// The record names a previous folder only when it is what an update leaves: a sibling under our
// name that holds our install manifest itself.
TEST(StartRecord, NamesOnlyAPreviousFolderThatHoldsOurManifest) {
  testing::TempDir home;
  const fs::path folder = home / "qen-tavik-desktop";
  const fs::path previous = home / ".qen-tavik-desktop.previous-77";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool named;
  };
  const std::vector<Case> cases = {
      {"a whole previous version",
       [&] { testing::write_installed_folder(previous, {{"qen-tavik-desktop", '0', "old", 0755, ""}}); }, true},
      {"a folder without a manifest", [&] { testing::write_file(previous / "qen-tavik-desktop", "old", 0755); }, false},
      {"a manifest that is a link",
       [&] {
         testing::write_installed_folder(home / "elsewhere", {{"qen-tavik-desktop", '0', "old", 0755, ""}});
         fs::create_directories((previous / kInstallManifestPath).parent_path());
         fs::create_symlink(home / "elsewhere" / kInstallManifestPath, previous / kInstallManifestPath);
       },
       false},
      {"a manifest of something else",
       [&] { testing::write_file(previous / kInstallManifestPath, "some other product's list\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(previous);
    fs::remove_all(home / "elsewhere");
    c.make();
    ASSERT_TRUE(write_start_record(folder.string(), previous.string()).valid());
    EXPECT_EQ(read_start_record(folder.string()), c.named ? std::optional<std::string>(previous.string()) : std::nullopt);
  }
}

// An update's new version in its folder, the previous one beside it, and the start record.
struct WatchedUpdate {
  WatchedUpdate() {
    testing::write_installed_folder(folder, {{"qen-tavik-desktop", '0', "new", 0755, ""}});
    testing::write_installed_folder(previous, {{"qen-tavik-desktop", '0', "old", 0755, ""}});
    EXPECT_TRUE(write_start_record(folder.string(), previous.string()).valid());
  }
  testing::TempDir home;
  const fs::path folder = home / "qen-tavik-desktop";
  const fs::path previous = home / ".qen-tavik-desktop.previous-77";
};

// When the watcher cannot put the previous version back (its failed name is taken, the previous
// folder went), it ends nothing: the new version runs on rather than leaving the user with none.
TEST(StartWatch, ANewVersionIsNotEndedWhenThePreviousOneCannotBePutBack) {
  enum class Obstacle { FailedNameTaken, PreviousGone };
  for (const Obstacle obstacle : {Obstacle::FailedNameTaken, Obstacle::PreviousGone}) {
    SCOPED_TRACE(obstacle == Obstacle::FailedNameTaken ? "the failed name is taken" : "the previous folder is gone");
    const WatchedUpdate update;
    const testing::TempDir& home = update.home;
    const fs::path& folder = update.folder;
    const fs::path& previous = update.previous;
    // The new version: its word's pipe closed, as when it ends, it still runs and waits for the
    // watcher to be done (the watcher keeps the writing end of `watcher_done` until it ends).
    const pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
      if (obstacle == Obstacle::FailedNameTaken) {
        fs::create_directories(home / (".qen-tavik-desktop.failed-" + std::to_string(::getpid())));
      }
      int watcher_done[2];
      if (::pipe(watcher_done) != 0) ::_exit(2);
      const auto confirm = watch_unconfirmed_start((folder / "qen-tavik-desktop").string(), 60s);
      if (!confirm) ::_exit(2);
      ::close(watcher_done[1]);
      if (obstacle == Obstacle::PreviousGone) {
        std::error_code ec;
        fs::remove_all(previous, ec);
      }
      ::close(*confirm);
      char none = 0;
      ::_exit(::read(watcher_done[0], &none, 1) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(start, &status, 0), start);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(testing::read_file(folder / "qen-tavik-desktop"), "new");
  }
}

// Once the window is open, the time bound no longer counts: a good version that takes longer
// than the bound to set itself up on a busy machine is kept, and only its started word ends the
// watch (the window's word does not: a crash in the rest of set-up must still undo the start).
TEST(StartWatch, AVersionWhoseWindowIsOpenIsNotUndoneForASlowSetUp) {
  const WatchedUpdate update;
  const fs::path& folder = update.folder;
  const fs::path& previous = update.previous;
  enum Exit { Kept = 0, NotWatched = 2, LetGoAtTheWindow = 3, StillWatchedAfterTheWord = 4 };
  const pid_t start = ::fork();
  ASSERT_GE(start, 0);
  if (start == 0) {
    // As in the front: a word to a watcher that has gone is an error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto confirm = watch_unconfirmed_start((folder / "qen-tavik-desktop").string(), 200ms);
    if (!confirm || ::setenv(kStartConfirmVariable, std::to_string(*confirm).c_str(), 1) != 0) ::_exit(NotWatched);
    take_start_confirmation();
    tell_start_window_shown();
    ::usleep(800'000);  // four times the bound
    // The watcher keeps its record until it lets go.
    if (!fs::exists(start_record_path(folder.string()))) ::_exit(LetGoAtTheWindow);
    ::_exit(confirm_start(60s) && start_unwatched() ? Kept : StillWatchedAfterTheWord);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(start, &status, 0), start);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the start was undone: ended by signal " << WTERMSIG(status);
  const std::map<int, const char*> why = {{NotWatched, "the start was not watched"},
                                          {LetGoAtTheWindow, "the watch ended at the window's word, before set-up"},
                                          {StillWatchedAfterTheWord, "the started word did not end the watch"}};
  EXPECT_EQ(WEXITSTATUS(status), Kept) << (why.contains(WEXITSTATUS(status)) ? why.at(WEXITSTATUS(status)) : "");
  EXPECT_EQ(testing::read_file(folder / "qen-tavik-desktop"), "new");
  EXPECT_TRUE(fs::exists(previous));
  EXPECT_FALSE(fs::exists(start_record_path(folder.string())));
}

}  // namespace
}  // namespace tavik
