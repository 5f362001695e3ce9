// The main thread and its queue, the blocking pool, and named threads.
// Window, web-view, menu and tray operations run on the main thread only: other threads post.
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

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Runs task on a worker thread; exceptions that escape it are caught and dropped there.
  virtual bool spawn(std::function<void()> task) = 0;
};

// A pool that runs each task on a detached thread of its own.
std::unique_ptr<BlockingPool> make_detached_thread_pool();

struct ThreadOptions {
  std::string name;            // Linux keeps 15 bytes of it
  std::size_t stack_size = 0;  // 0: the system's default
};

// A joinable thread started with pthreads so its stack size and name can be set.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // detaches a thread that was neither joined nor detached

  static PlatformResult<NamedThread> start(ThreadOptions options, std::function<void()> body);
  void join();
  void detach();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

}  // namespace tavik
