// The one owner of long-lived named threads (the application's threads, the background loops, the
// site's workers): the workers share one stop source; stop_and_join (or the destructor) asks every
// one to stop, waits for it, and refuses later starts. A worker owns or shares everything it uses
// and watches a stop token in every long wait (its group's, or its owner's). Finished threads are
// joined as new ones start, so a group that starts a thread per event does not grow. Thread-safe;
// never stop a group from one of its own threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/threads.h"

namespace tavik {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();

  // Starts a worker; "thread_start_failed" when the system refuses a thread, "workers_stopped"
  // once the group has stopped. An exception that escapes the body ends that worker only.
  PlatformResult<> spawn(std::string name, std::function<void(std::stop_token)> body);
  void stop_and_join();
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::mutex mutex_;
  std::stop_source stop_;
  bool stopped_ = false;
  struct Worker {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished_locked();

  std::vector<Worker> threads_;
};

}  // namespace tavik
