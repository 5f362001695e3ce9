// Notifications through libnotify (org.freedesktop.Notifications): a server that answers within
// 3 s is "granted", one that does not answer in time "unknown", no bus or no server
// "unavailable". A notice gets the default action when the server offers actions; each shown
// notice is kept until it is closed, so a click is not lost.
// Callable from any thread. Every library call runs on a thread of the notifier's own, with a
// main context of its own for the server's signals, so a server that never answers holds that
// thread only: never the window or the tray. Callers wait for it with the bounds below.
#pragma once

#include <chrono>
#include <memory>

#include "platform/gtk/main_thread.h"
#include "platform/notifier.h"

namespace tavik::gtk {

struct NotifierTiming {
  std::chrono::milliseconds permission_wait{3000};
  std::chrono::milliseconds delivery_wait{3000};
  // How long destruction waits for a library call in flight before leaving its thread behind.
  std::chrono::milliseconds stop_wait{1000};
};

// Every notice carries app_icon (a file's path or a theme icon's name; empty: none).
std::unique_ptr<Notifier> make_libnotify_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name,
                                                  std::string app_icon, NotifierTiming timing = {});

}  // namespace tavik::gtk
