/*
 * Carries work between threads and makes sure a command gets an answer. Failures come back as
 * PlatformError values with a code and a message. A started thread is held by one NamedThread at a
 * time, whose started_ flag says whether the handle still has to be joined or detached; the
 * blocking pool builds on it with one detached thread per task. The menu factories only fill in
 * plain entries, and a Resolver passes one result to its sink.
 */
#include "platform/platform.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>

namespace tavik {

PlatformError platform_error(std::string code, std::string message) {
  return PlatformError{std::move(code), std::move(message)};
}

PlatformResult<> MainThread::call(std::function<void()> task, std::chrono::milliseconds timeout) {
  // Posting and then waiting here would block the very thread that has to run the task, so it runs
  // in place and the timeout does not apply.
  if (is_main_thread()) {
    task();
    return {};
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  // Shared ownership, because the caller may time out and return before the task runs; the late
  // task then still has a live mutex and flag to write to.
  auto shared = std::make_shared<Shared>();
  bool posted = post([shared, task = std::move(task)] {
    task();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->done_cv.notify_all();
  });
  if (!posted) {
    return std::unexpected(platform_error("main_thread_unavailable",
                                          "The application's main thread is no longer running."));
  }
  std::unique_lock lock(shared->mutex);
  // The predicate covers a task that finished before this wait began. A timeout does not cancel
  // the task: it may still run later, so what it captures must outlive this call.
  if (!shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    return std::unexpected(platform_error("main_thread_timeout",
                                          "The application's main thread did not answer in time."));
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
  // Takes over the allocation made in start(), so it is freed however the body ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) {
    // Linux allows 16 bytes with the terminator, and a longer name is refused whole.
    // "tavik-blocking" has 14 characters and passes uncut; a name of 20 keeps its first 15.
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
  // Leaves one owner of the handle, so the moved-from object's destructor does not detach it.
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held until now keeps running on its own; assignment does not wait for it.
    if (started_) detach();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) detach();
}

PlatformResult<NamedThread> NamedThread::start(ThreadOptions options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(platform_error("thread_start_failed", std::strerror(rc)));
  }
  // Zero keeps the system's default stack size.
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
  // pthread calls return the error instead of setting errno. On failure the trampoline never ran,
  // so the allocation is still ours to delete.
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
  // A joined handle must not be used again; clearing the flag keeps the destructor from detaching
  // it.
  started_ = false;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

// ---- clock ----

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& system_clock_source() {
  static const SystemClock clock;
  return clock;
}

// ---- menus ----

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::standard_item(StandardItem which, std::string text) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = which;
  e.text = std::move(text);
  return e;
}

// ---- resolver ----

Resolver::~Resolver() {
  // A command dropped without an answer is rejected, so its caller is not left waiting.
  if (!settled_.load()) settle(false, kDroppedCommandMessage);
}

void Resolver::resolve(nlohmann::ordered_json value) { settle(true, std::move(value)); }
void Resolver::reject(const std::string& message) { settle(false, message); }
void Resolver::reject_value(nlohmann::ordered_json value) { settle(false, std::move(value)); }

void Resolver::settle(bool ok, nlohmann::ordered_json value) {
  // The exchange is atomic: when two threads answer at once, one sees false and goes on to the
  // sink, the other returns.
  if (settled_.exchange(true)) return;  // the first answer wins
  if (sink_) sink_(ok, std::move(value));
}

}  // namespace tavik

namespace tavik {
namespace {
class DetachedThreadPool final : public BlockingPool {
 public:
  bool spawn(std::function<void()> task) override {
    auto thread = NamedThread::start({"tavik-blocking", 0}, std::move(task));
    // False means no thread was started and the task will not run.
    if (!thread) return false;
    thread->detach();
    return true;
  }
};
}  // namespace

std::unique_ptr<BlockingPool> make_detached_thread_pool() { return std::make_unique<DetachedThreadPool>(); }

}  // namespace tavik
