// Notifications over the session bus (org.freedesktop.Notifications): a server that answers
// within the permission wait is "granted", one that does not answer in time "unknown", no bus or
// no server "unavailable". A notice gets the default action when the server offers actions; each
// shown notice is kept until it is closed, so a click is not lost, and only the server that took
// it can answer it.
// Callable from any thread. Every call to the server is sent without blocking and carries its own
// time-out; the replies and the server's signals arrive on a thread of the notifier's own, with a
// main context of its own. A server that stalls one call therefore holds no other (a permission
// read still answers while a delivery waits), and never the window or the tray. Callers wait with
// the bounds below; close() ends their waits at once.
#pragma once

#include <chrono>
#include <memory>

#include "platform/bus_backoff.h"
#include "platform/gtk/main_thread.h"
#include "platform/notifier.h"

namespace tavik::gtk {

struct NotifierTiming {
  // The server's answer to the permission probe, and to each call of a delivery (capabilities,
  // the notice, its withdrawal); a delivery's caller waits for its two calls' bounds together.
  std::chrono::milliseconds permission_wait{3000};
  std::chrono::milliseconds delivery_wait{3000};
  // How long destruction waits for the notifier's thread before leaving it behind.
  std::chrono::milliseconds stop_wait{1000};
  // When the session bus is tried again while it is not there.
  BusBackoff bus_backoff;
};

// Every notice carries app_icon (a file's path or a theme icon's name; empty: none).
std::unique_ptr<Notifier> make_session_bus_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name,
                                                    std::string app_icon, NotifierTiming timing = {});

}  // namespace tavik::gtk
