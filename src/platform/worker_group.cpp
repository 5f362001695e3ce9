/*
 * Runs named threads that share one stop source and joins each of them, either when a later start
 * finds it finished or when the group stops. The mutex guards the list and the stopped flag, while
 * a worker reports its end through its own atomic flag without taking the mutex.
 */
#include "platform/worker_group.h"

namespace tavik {

WorkerGroup::~WorkerGroup() { stop_and_join(); }

PlatformResult<> WorkerGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(platform_error("workers_stopped", "The application is shutting down."));
  join_finished_locked();
  auto token = stop_.get_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = NamedThread::start({std::move(name), 0}, [body = std::move(body), token, done] {
    try {
      body(token);
    } catch (...) {
      // A worker's failure ends that worker only.
    }
    done->store(true, std::memory_order_release);
  });
  if (!thread) return std::unexpected(thread.error());
  threads_.push_back(Worker{std::move(*thread), std::move(done)});
  return {};
}

void WorkerGroup::join_finished_locked() {
  std::erase_if(threads_, [](Worker& worker) {
    if (!worker.done->load(std::memory_order_acquire)) return false;
    worker.thread.join();  // its body has returned: this waits only for the thread's exit
    return true;
  });
}

void WorkerGroup::stop_and_join() {
  std::vector<Worker> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stop_.request_stop();
    // Swapped out so the joins run without the mutex: a worker that calls spawn meanwhile gets the
    // refusal instead of a deadlock.
    threads.swap(threads_);
  }
  for (auto& worker : threads) worker.thread.join();
}

}  // namespace tavik
