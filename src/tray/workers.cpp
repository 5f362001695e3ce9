/*
 * Starts tray threads and ends them in order: spawn() refuses once the stopping flag is set, and
 * stop_and_join() sets that flag under the same mutex, so no worker can enter the list after it
 * was emptied.
 */
#include "tray/workers.h"

#include <system_error>

namespace tavik {

bool TrayWorkers::spawn(std::function<void(std::stop_token)> body) {
  std::list<std::unique_ptr<Worker>> finished;
  std::lock_guard lock(mutex_);
  if (stopping()) return false;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      auto next = std::next(it);
      finished.splice(finished.end(), workers_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    // The thread keeps the Worker's address, which stays valid when the unique_ptr moves into the
    // list.
    worker->thread = std::jthread([raw, body = std::move(body)](std::stop_token stop) {
      try {
        body(stop);
      } catch (...) {
      }
      raw->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  workers_.push_back(std::move(worker));
  return true;  // `finished` is destroyed after the lock, so its threads are joined without it
}

void TrayWorkers::stop_and_join() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    all.swap(workers_);
  }
  // All threads are asked first, so they wind down together, not one after another.
  for (auto& w : all) w->thread.request_stop();
  all.clear();  // each jthread joins as it goes
}

}  // namespace tavik
