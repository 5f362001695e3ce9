// The tray as an AppIndicator (a StatusNotifierItem with a dbusmenu menu on the session bus).
// It has no left click and no tooltip of its own: the indicator's title carries the tooltip.
// The menu and its items exist from creation on; the indicator is made once the session bus
// answers (tried again, less and less often, until it does) and registers whenever a panel's
// watcher appears, again after the panel restarts. An item that a present watcher never saw is
// made again.
// The icon is a symbolic theme icon from the application folder's icon theme when installed
// there, else the template image as a file. Main thread only for creation; item and tooltip
// changes from other threads are queued there.
#pragma once

#include <chrono>
#include <memory>

#include "platform/bus_backoff.h"
#include "platform/gtk/main_thread.h"
#include "platform/tray.h"

namespace tavik::gtk {

struct TrayTiming {
  // How long a present watcher has to report the item registered before it is made again.
  std::chrono::milliseconds registration_wait{8000};
  int remakes = 5;  // per appearance of a watcher
  // When the session bus is tried again while it is not there.
  BusBackoff bus_backoff;
};

PlatformResult<std::shared_ptr<Tray>> build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec,
                                                           TrayTiming timing = {});

}  // namespace tavik::gtk
