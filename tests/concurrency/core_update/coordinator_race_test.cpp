/*
 * Races threads over two shared controllers: UpdateCoordinator, where Core updates and a Desktop
 * install shut each other out, and UpdateSessionController, where one runner wins and records are
 * replaced whole. An admitted begin is paired with its end or release, so the slots are free again
 * when the threads finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_update/coordinator.h"
#include "core_update/update_session.h"

namespace tavik {
namespace {

// A Core update and a Desktop install must never hold their slots at the same time.
TEST(UpdateCoordinatorRace, CoreUpdatesAndInstallsExcludeEachOther) {
  UpdateCoordinator c;
  std::atomic<int> core_running{0};
  std::atomic<int> install_running{0};
  std::atomic<bool> overlap{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        if (c.begin_core_update(CoreUpdateRunMode::Forced) != CoreUpdateAdmission::Admitted) continue;
        core_running.fetch_add(1);
        // Each side raises its own count before it reads the other's, so if both held their slots
        // at once, at least one would see it.
        if (install_running.load() != 0) overlap = true;
        core_running.fetch_sub(1);
        c.end_core_update();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3000; ++i) {
      if (!c.try_begin_desktop_install()) continue;
      install_running.fetch_add(1);
      if (core_running.load() != 0) overlap = true;
      install_running.fetch_sub(1);
      c.release_desktop_install_slot();
    }
  });
  // Destroying the jthreads joins them, so the checks below see the final state.
  threads.clear();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(c.core_updates_in_flight(), 0u);
  EXPECT_FALSE(c.desktop_install_in_flight());
}

TEST(UpdateSessionRace, OneRunnerWinsAndRecordsStayWhole) {
  UpdateSessionController c;
  std::atomic<int> winners{0};
  std::atomic<bool> torn{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Nobody gives the running flag back, so just one of the four tries can succeed.
      if (c.try_begin_running()) winners.fetch_add(1);
      for (int i = 0; i < 2000; ++i) {
        UpdateSession s = empty_update_session();
        s.phase = "updating";
        s.title = std::to_string(t * 100000 + i);
        s.detail = s.title;
        publish_update_session(c, {}, s);
        // The same text goes in twice, so title and detail still match after a progress report; i
        // % 101 keeps the percent within 0 to 100.
        report_core_update_progress({c, {}}, static_cast<std::uint8_t>(i % 101), s.title, s.title);
        UpdateSession seen = c.current();
        if (seen.title != seen.detail) torn = true;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace tavik
