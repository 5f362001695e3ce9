// The tray as a StatusNotifierItem with a dbusmenu menu, both served by us on the session bus.
// Panels show the item once it is registered with their StatusNotifierWatcher: that happens
// whenever a watcher appears, again after the panel restarts. A registration the watcher refuses
// or never answers is tried again with the objects exported afresh, a few times per appearance
// of the watcher, then the tray gives up until the next one and reports it. The session bus is
// tried again, less and less often, until it answers.
// A left click (Activate) reaches the icon handler; the panel opens the menu on its secondary
// click. The title and the tooltip carry the status text. The icon is a symbolic theme icon from
// the application folder's icon theme when installed there, else the template image as a file.
// Main thread only for creation; item and tooltip changes from other threads are queued there.
#pragma once

#include <chrono>
#include <memory>

#include "platform/bus_backoff.h"
#include "platform/gtk/main_thread.h"
#include "platform/tray.h"

namespace tavik::gtk {

struct TrayTiming {
  // How long the watcher has to answer a registration before the item is made again.
  std::chrono::milliseconds registration_wait{8000};
  // The pause after a refused or unanswered registration before the next attempt.
  std::chrono::milliseconds remake_wait{1000};
  int remakes = 5;  // per appearance of a watcher
  // When the session bus is tried again while it is not there.
  BusBackoff bus_backoff;
};

PlatformResult<std::shared_ptr<Tray>> build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec,
                                                           TrayTiming timing = {});

}  // namespace tavik::gtk
