// Notifications through libnotify (org.freedesktop.Notifications): a reachable server is
// "granted", no bus or no server "unavailable". A notice gets the default action when the
// server offers actions; each shown notice is kept until it is closed, so a click is not lost.
// Callable from any thread: the library calls run on the main thread, waited for with a bound.
#pragma once

#include <memory>

#include "platform/gtk/main_thread.h"
#include "platform/notifier.h"

namespace tavik::gtk {

std::unique_ptr<Notifier> make_libnotify_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name);

}  // namespace tavik::gtk
