// The tray as an AppIndicator (a StatusNotifierItem with a dbusmenu menu on the session bus).
// It has no left click and no tooltip of its own: the indicator's title carries the tooltip.
// Without a session bus, or without a StatusNotifierWatcher on it, creation fails; the indicator
// made for a missing watcher is still kept by the caller, so it registers when a panel appears.
// Main thread only for creation; item and tooltip changes from other threads are queued there.
#pragma once

#include <memory>

#include "platform/gtk/main_thread.h"
#include "platform/tray.h"

namespace tavik::gtk {

struct TrayBuild {
  std::shared_ptr<Tray> tray;  // set even when `error` is: the indicator waiting for a watcher
  std::optional<PlatformError> error;
};

TrayBuild build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec);

}  // namespace tavik::gtk
