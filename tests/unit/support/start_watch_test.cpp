#include "support/start_watch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tavik {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tavik
