// The main thread and its queue, the blocking pool, and named threads (their owning group is
// platform/worker_group.h).
// Window, web-view, menu and tray operations run on the main thread only: other threads post.
// Every thread here is owned and joined by the object that started it: nothing is detached, so
// nothing outlives what it borrows. Owners close (refuse new work) and join at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavik {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues work for the main thread; callable from any thread. False when the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs task on the main thread and waits at most timeout for it to finish. On the main thread
  // itself it runs inline. On a time-out the task may still run later: it must own what it uses.
  PlatformResult<> call(std::function<void()> task, std::chrono::milliseconds timeout);
};

// The two ways a call to the main thread fails: it has ended, or it did not answer in time.
PlatformError main_thread_gone();
PlatformError main_thread_late();

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Runs task on a worker thread; exceptions that escape it are caught and dropped there.
  // False once the pool is shut down: the caller answers for the task itself.
  virtual bool spawn(std::function<void()> task) = 0;
  // Refuses new tasks and waits for the running ones. Idempotent; any thread but a worker's own.
  virtual void shutdown() = 0;
};

// A pool that runs each task at once on a worker of its own, reusing a waiting worker when there
// is one, and joins them all at shutdown (or when destroyed), after the accepted tasks have run.
// A worker that waited idle_limit for work ends; finished workers are joined as new tasks arrive.
std::unique_ptr<BlockingPool> make_thread_pool(std::string name = "tavik-blocking",
                                               std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
// The former name, kept while the GTK backend moves to make_thread_pool; the pool is owning.
inline std::unique_ptr<BlockingPool> make_detached_thread_pool() { return make_thread_pool(); }

struct ThreadOptions {
  std::string name;            // Linux keeps 15 bytes of it
  std::size_t stack_size = 0;  // 0: the system's default
};

// A joinable thread started with pthreads so its stack size and name can be set. It is never
// detached: destroying or reassigning a running one joins it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // joins a thread that was not joined yet

  static PlatformResult<NamedThread> start(ThreadOptions options, std::function<void()> body);
  void join();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

}  // namespace tavik
