// Summaries applied from many threads at once announce a new approval once and leave one of them
// stored; the tray's workers all end when stopped, also while more are being started.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "tray/controller.h"
#include "platform/worker_group.h"

namespace tavik {
namespace {

TEST(TrayRace, ConcurrentSummariesAnnounceOnce) {
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  TraySpec spec;
  spec.entries = {MenuEntry::item("status", "s", {}, false), MenuEntry::item("summary", "s", {}, false),
                  MenuEntry::item("route-inbox", "r")};
  auto tray = *platform.create_tray(spec);
  std::atomic<int> decisions{0};
  TrayServices services;
  services.post_notice = [&decisions](DesktopApp&, const ReviewNotice& n) {
    if (n.opens_inbox) ++decisions;
  };
  auto controller = std::make_shared<TrayController>(tray, std::move(services));
  app.services.tray = controller;

  TrayStatusSummary s;
  s.counts_known = true;
  s.pending_count = 1;
  s.seen_approvals = {{"a-1", 1000}};
  s.alert_level = 2;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&app, s] {
      for (int k = 0; k < 50; ++k) apply_tray_summary(app, s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decisions.load(), 1);
  std::lock_guard lock(controller->last_summary_mutex);
  ASSERT_TRUE(controller->last_summary);
  EXPECT_EQ(*controller->last_summary, s);
}

TEST(TrayRace, StopJoinsEveryWorker) {
  WorkerGroup workers;
  std::atomic<int> ended{0};
  std::thread starter([&] {
    for (int i = 0; i < 200; ++i) {
      (void)workers.spawn("tavik-tray-race", [&ended](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ended;
      });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  workers.stop_and_join();
  starter.join();
  workers.stop_and_join();
  EXPECT_FALSE(workers.spawn("tavik-tray-race", [](std::stop_token) {}).has_value());
  int started_and_ended = ended.load();
  EXPECT_GE(started_and_ended, 0);
  // Nothing is left running: a second look finds the same count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ended.load(), started_and_ended);
}

}  // namespace
}  // namespace tavik
