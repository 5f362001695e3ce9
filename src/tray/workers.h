// Threads the tray starts (route requests, the status thread, update checks), owned here and
// joined at Quit: stop_and_join() asks each to stop through its token and waits for them all.
// Finished threads are joined when the next one starts, so the list stays short.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavik {

class TrayWorkers {
 public:
  TrayWorkers() = default;
  TrayWorkers(const TrayWorkers&) = delete;
  TrayWorkers& operator=(const TrayWorkers&) = delete;
  ~TrayWorkers() { stop_and_join(); }

  // False once stopping (nothing started) or when the system refuses a thread.
  bool spawn(std::function<void(std::stop_token)> body);
  void stop_and_join();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tavik
