#include "platform/worker_group.h"

namespace tavik {

WorkerGroup::~WorkerGroup() { stop_and_join(); }

PlatformResult<> WorkerGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(platform_error("workers_stopped", "The application is shutting down."));
  auto token = stop_.get_token();
  auto thread = NamedThread::start({std::move(name), 0}, [body = std::move(body), token] {
    try {
      body(token);
    } catch (...) {
      // A worker's failure ends that worker only.
    }
  });
  if (!thread) return std::unexpected(thread.error());
  threads_.push_back(std::move(*thread));
  return {};
}

void WorkerGroup::stop_and_join() {
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stop_.request_stop();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace tavik
