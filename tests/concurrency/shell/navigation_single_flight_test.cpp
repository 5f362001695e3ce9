/*
 * Drives dashboard navigations from several threads against a fake window and checks that they run
 * one at a time and leave the navigated and allowed addresses as expected. The set_during_navigate
 * callback runs inside the window's navigate step, which lets a test hold one navigation open or
 * count how many are inside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "shell/navigation.h"
#include "unit/shell/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;
using testing::NavigationRig;

// A one-shot signal between two threads.
class Gate {
 public:
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    // The flag covers an open() that came before the wait, and wakeups without a cause.
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(NavigationSingleFlight, ASecondRequestWaitsForTheFirst) {
  NavigationRig rig;
  Gate first_inside, release_first;
  std::atomic<int> calls{0};
  rig.window->set_during_navigate([&] {
    // Only the first navigation, which finds the count at 0, reports in and waits for its release.
    if (calls.fetch_add(1) == 0) {
      first_inside.open();
      release_first.wait();
    }
  });
  ActionResponse first, second;
  std::thread a([&] { first = desktop_navigate_to_dashboard(rig.services, *rig.navigation, dashboard_url(4100)); });
  // The second thread starts once the first is inside navigate, which fixes the order 4100, 4200
  // however the threads are scheduled.
  first_inside.wait();
  std::thread b([&] { second = desktop_navigate_to_dashboard(rig.services, *rig.navigation, dashboard_url(4200)); });
  release_first.open();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(rig.window->navigations(), (std::vector<std::string>{dashboard_url(4100), dashboard_url(4200)}));
  EXPECT_EQ(rig.navigation->navigated_copy()->serialize(), dashboard_url(4200));
  EXPECT_EQ(rig.navigation->allowed_copy()->serialize(), dashboard_url(4200));
}

TEST(NavigationSingleFlight, NavigationsNeverOverlapWhileOthersRestoreAndRead) {
  NavigationRig rig;
  handle_page_load(rig.services, "tavik://localhost/index.html");
  std::atomic<int> in_flight{0}, most{0};
  rig.window->set_during_navigate([&] {
    int now = in_flight.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Yielding while counted as inside gives an overlapping navigation the chance to show.
    std::this_thread::yield();
    in_flight.fetch_sub(1);
  });
  std::atomic<int> dashboards_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Ports run from 4000 (t = 0, i = 0) to 4349 (t = 3, i = 49) and do not repeat.
        if (desktop_navigate_to_dashboard(rig.services, *rig.navigation, dashboard_url(4000 + t * 100 + i)).ok) {
          ++dashboards_ok;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      allow_webview_navigation(rig.services, parse_url("http://127.0.0.1:4001/inbox").value());
      rig.navigation->allowed_copy();
    }
  });
  for (auto& th : threads) th.join();
  // 4 threads * 50 navigations: having to wait for a turn must not become a refusal.
  EXPECT_EQ(dashboards_ok.load(), 200);
  EXPECT_EQ(most.load(), 1);
}

TEST(NavigationSingleFlight, RestoreClearsBothFieldsWithoutDeadlock) {
  NavigationRig rig;
  handle_page_load(rig.services, "tavik://localhost/index.html");
  std::thread navigator([&] {
    for (int i = 0; i < 100; ++i) desktop_navigate_to_dashboard(rig.services, *rig.navigation, dashboard_url(5000 + i));
  });
  std::thread restorer([&] {
    for (int i = 0; i < 100; ++i) restore_native_frontend(rig.services);
  });
  navigator.join();
  restorer.join();
  // Either thread may finish last, so one more restore without a rival makes the end state
  // certain. A deadlock would show as a hang in the joins above.
  restore_native_frontend(rig.services);
  EXPECT_FALSE(rig.navigation->navigated_copy());
  EXPECT_FALSE(rig.navigation->allowed_copy());
}

}  // namespace
}  // namespace tavik
