#include "platform/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>

namespace tavik {

PlatformError main_thread_gone() {
  return platform_error("main_thread_unavailable", "The application's main thread is no longer running.");
}

PlatformError main_thread_late() {
  return platform_error("main_thread_timeout", "The application's main thread did not answer in time.");
}

PlatformResult<> MainThread::call(std::function<void()> task, std::chrono::milliseconds timeout) {
  if (is_main_thread()) {
    task();
    return {};
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  bool posted = post([shared, task = std::move(task)] {
    task();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->done_cv.notify_all();
  });
  if (!posted) {
    return std::unexpected(main_thread_gone());
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    return std::unexpected(main_thread_late());
  }
  return {};
}

// ---- NamedThread ----

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_trampoline(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) {
    std::string short_name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
  try {
    start->body();
  } catch (...) {
    // A thread body reports its own failures; nothing escapes a thread.
  }
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

PlatformResult<NamedThread> NamedThread::start(ThreadOptions options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(platform_error("thread_start_failed", std::strerror(rc)));
  }
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(platform_error("thread_start_failed", std::strerror(rc)));
    }
  }
  auto* start = new ThreadStart{std::move(options.name), std::move(body)};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, thread_trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return std::unexpected(platform_error("thread_start_failed", std::strerror(rc)));
  }
  NamedThread thread;
  thread.handle_ = static_cast<unsigned long>(handle);
  thread.started_ = true;
  return thread;
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

// ---- the owning pool ----

namespace {

// Workers stay after their task and wait for the next one, so a command pays a wake-up rather
// than a thread start. A task never queues behind a busy worker: when none is waiting, a new one
// starts. A worker left idle for idle_limit ends (and is joined by the next spawn or shutdown).
class ThreadPool final : public BlockingPool {
 public:
  ThreadPool(std::string name, std::chrono::milliseconds idle_limit)
      : name_(std::move(name)), idle_limit_(idle_limit) {}
  ~ThreadPool() override { shutdown(); }

  bool spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    reap_finished_locked();
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= waiting_) {
      work_.notify_one();
      return true;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = NamedThread::start({name_, 0}, [this, done] {
      work_loop();
      done->store(true, std::memory_order_release);
    });
    if (!thread) {
      tasks_.pop_back();
      return false;
    }
    workers_.push_back(Worker{std::move(*thread), std::move(done)});
    return true;
  }

  void shutdown() override {
    std::vector<Worker> joining;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      joining.swap(workers_);
    }
    work_.notify_all();
    // Every accepted task still runs: the workers empty the queue before they end.
    for (auto& worker : joining) worker.thread.join();
  }

 private:
  struct Worker {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        if (closed_) return;
        ++waiting_;
        const bool woken = work_.wait_for(lock, idle_limit_, [this] { return !tasks_.empty() || closed_; });
        --waiting_;
        if (!woken) return;
        continue;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task reports its own failures; nothing escapes a worker.
      }
      task = nullptr;  // what the task holds goes before the worker waits again
      lock.lock();
    }
  }

  void reap_finished_locked() {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load(std::memory_order_acquire)) return false;
      w.thread.join();  // its loop has returned: the join is immediate
      return true;
    });
  }

  std::string name_;
  std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable work_;
  bool closed_ = false;
  std::size_t waiting_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::vector<Worker> workers_;
};

}  // namespace

std::unique_ptr<BlockingPool> make_thread_pool(std::string name, std::chrono::milliseconds idle_limit) {
  return std::make_unique<ThreadPool>(std::move(name), idle_limit);
}

}  // namespace tavik
