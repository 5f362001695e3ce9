// The GTK main loop's thread as the platform's main thread: posted tasks run as idle sources of
// the default main context. GTK and WebKit are not thread-safe: every call into them happens on
// this thread; require_main_thread() guards the internals that must be reached only there and, in
// debug builds, aborts with the caller's name when one is reached from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/activation.h"
#include "platform/threads.h"

namespace tavik::gtk {

// How long a value-returning call from another thread waits for the main thread.
inline constexpr std::chrono::milliseconds kMainThreadAnswerTimeout{5000};

class GtkMainThread final : public MainThread {
 public:
  // Records the calling thread as the main thread.
  GtkMainThread();
  // False once the platform has ended: the task is dropped unrun.
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  void mark_ended() { ended_.store(true); }
  // The token of the user's latest request made elsewhere (a notice or the tray clicked, a second
  // launch), shared by the notifier, the tray and the windows: the next window raised takes it.
  ActivationTokenSlot& activation_tokens() { return activation_tokens_; }

 private:
  std::thread::id owner_;
  ActivationTokenSlot activation_tokens_;
  std::atomic<bool> ended_{false};
};

// Debug builds: aborts when the calling thread is not the one that made the platform.
void require_main_thread(const char* where);

// Runs f on the main thread and hands back its value; on the main thread it runs inline.
// Absent when the main thread has ended or did not answer in time.
template <class T, class F>
std::optional<T> ask_main_thread(MainThread& main, F f) {
  if (main.is_main_thread()) return f();
  auto result = std::make_shared<std::optional<T>>();
  // On a time-out the task may still run later: it owns the slot it writes.
  auto done = main.call([result, f = std::move(f)]() mutable { *result = f(); }, kMainThreadAnswerTimeout);
  if (!done) return std::nullopt;
  return std::move(*result);
}

}  // namespace tavik::gtk
