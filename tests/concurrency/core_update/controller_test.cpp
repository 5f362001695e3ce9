/*
 * Checks CoreUpdateController under several threads: its status record is read and replaced whole,
 * its update lock admits one holder at a time, and its hook rebind request is taken once. Each
 * test builds its own controller, so no state passes between them. Threads note what they see in
 * atomics, and the main thread judges once they are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core_update/types.h"

namespace tavik {
namespace {

TEST(CoreUpdateController, StartsWithTheDefaultStatus) {
  CoreUpdateController controller;
  EXPECT_EQ(core_update_status(controller), default_core_update_status());
  EXPECT_FALSE(controller.hook_rebind_pending());
  EXPECT_TRUE(controller.deferred_rebind_harnesses().empty());
}

TEST(CoreUpdateController, ReadersSeeWholeRecordsWhileWritersReplace) {
  CoreUpdateController controller;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        CoreUpdateStatus s = default_core_update_status();
        s.status = "current";
        // Writer 0 uses 0 to 1999 and writer 1 uses 10000 to 11999, so a mix of two records shows
        // as two different numbers.
        s.message = std::to_string(w * 10000 + i);
        s.current_version = s.message;
        set_core_update_status(controller, s);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto s = core_update_status(controller);
        // A read before the first write returns the default record, whose two fields need not
        // match, so only records marked current are compared.
        if (s.status == "current" && s.current_version != s.message) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
}

TEST(CoreUpdateController, TryLockFailsWhileAnotherThreadHoldsTheUpdateLock) {
  CoreUpdateController controller;
  std::latch held(1), release(1);
  std::thread holder([&] {
    auto lock = controller.lock_update();
    held.count_down();
    release.wait();
  });
  // Wait until the other thread owns the lock; without this the attempt could win.
  held.wait();
  {
    auto attempt = controller.try_lock_update();
    EXPECT_FALSE(attempt.owns_lock());
    // The status lock stays usable while the update lock is held elsewhere.
    set_core_update_status(controller, CoreUpdateStatus{"checking", "x"});
    EXPECT_EQ(controller.status().status, "checking");
  }
  release.count_down();
  // Once joined, the holder has surely given the lock back.
  holder.join();
  EXPECT_TRUE(controller.try_lock_update().owns_lock());
}

TEST(CoreUpdateController, WaitersTakeTheUpdateLockOneAtATime) {
  CoreUpdateController controller;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lock = controller.lock_update();
        const int now = ++inside;
        int seen = most.load();
        // Raises the maximum only while this value is larger; a failed exchange reloads seen and
        // tries again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(CoreUpdateController, ManyRequestsLeadToOneRebind) {
  CoreUpdateController controller;
  // Three requests leave one pending mark, so of the four takers exactly one gets true.
  for (int i = 0; i < 3; ++i) controller.request_hook_rebind();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (controller.take_hook_rebind_pending()) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(controller.hook_rebind_pending());
}

}  // namespace
}  // namespace tavik
