// A group of named worker threads that share one stop source: the owner starts them, and
// stop_and_join (or the destructor) asks every one to stop and waits for it. A worker owns
// or shares everything it uses; it must watch its stop token in every long wait. Thread-safe.
#pragma once

#include <functional>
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

  // Starts a worker; the error when the system refuses a thread (or the group has stopped).
  PlatformResult<> spawn(std::string name, std::function<void(std::stop_token)> body);
  void stop_and_join();
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::mutex mutex_;
  std::stop_source stop_;
  bool stopped_ = false;
  std::vector<NamedThread> threads_;
};

}  // namespace tavik
