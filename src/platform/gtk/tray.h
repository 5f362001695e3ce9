// The tray as a StatusNotifierItem with a dbusmenu menu, both served by us on the session bus,
// and, while no watcher holds the item for a host, an XEmbed status icon with the same image,
// tooltip and menu for trays that know only those (lxpanel, tint2, trayer): one icon at a time.
// Panels show the item once it is registered with their StatusNotifierWatcher: that happens
// whenever a watcher appears, again after the panel restarts. A registration the watcher refuses
// or never answers is tried again with the objects exported afresh, a few times per appearance
// of the watcher, then the tray gives up until the next one and reports it. The session bus is
// tried again, less and less often, until it answers. A watcher counts only while it reports a
// host (IsStatusNotifierHostRegistered, followed through its host signals).
// A left click (Activate, or the status icon's primary click) reaches the icon handler; the panel
// opens the menu on its secondary click, and ContextMenu or the status icon's secondary click
// pops up the same menu. The title is the application's name; the tooltip carries the status.
// The icon is the full-colour theme icon from the application folder's icon theme when installed
// there (also as pixmaps), else the template image as a file.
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
  // After a host's bus name came or went, when the watcher's host property is read once more.
  std::chrono::milliseconds host_recheck_wait{1000};
  // How long neither a host nor an XEmbed tray may show the icon before the log says so (once).
  std::chrono::milliseconds no_tray_wait{10000};
  // When the session bus is tried again while it is not there.
  BusBackoff bus_backoff;
};

PlatformResult<std::shared_ptr<Tray>> build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec,
                                                           TrayTiming timing = {});

}  // namespace tavik::gtk
