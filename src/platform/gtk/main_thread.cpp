#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace tavik::gtk {

namespace {
// The thread that made the (last) platform; GTK is initialised there.
std::atomic<std::thread::id> g_main_thread_id{};
}  // namespace

GtkMainThread::GtkMainThread() : owner_(std::this_thread::get_id()) { g_main_thread_id.store(owner_); }

bool GtkMainThread::post(std::function<void()> task) {
  if (ended_.load()) return false;
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
          (*fn)();
        } catch (...) {
          // A posted task reports its own failures; nothing escapes into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

void require_main_thread([[maybe_unused]] const char* where) {
#ifndef NDEBUG
  if (std::this_thread::get_id() != g_main_thread_id.load()) {
    std::fprintf(stderr, "tavik: %s was called off the main thread (GTK and WebKit are not thread-safe)\n", where);
    std::fflush(stderr);
    std::abort();
  }
#endif
}

}  // namespace tavik::gtk
