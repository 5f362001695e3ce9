// The tray as an XEmbed status icon, for trays that show no StatusNotifierItem (lxpanel, tint2,
// trayer): GTK 3's GtkStatusIcon, deprecated but the one way GTK offers into such a tray, with its
// deprecated calls kept in this file. It embeds itself whenever a tray manager is there, also one
// that starts later. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

struct StatusIconHandlers {
  std::function<void()> activate;                      // the primary click
  std::function<void(const GdkEvent* trigger)> popup;  // the secondary click: open the menu
  std::function<void()> embedded_changed;              // a tray took the icon, or let it go
};

class StatusIcon {
 public:
  // The icon's window takes no title: it would carry the main window's name, which is how the
  // user and their tools tell that window apart; the tooltip carries the status.
  StatusIcon(GdkPixbuf* image, const std::string& tooltip, StatusIconHandlers handlers);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  void set_visible(bool visible);
  void set_tooltip(const std::string& text);
  // Whether a tray shows the icon now.
  bool embedded() const;

 private:
  GObjectPtr<GtkStatusIcon> icon_;
  StatusIconHandlers handlers_;
};

}  // namespace tavik::gtk
