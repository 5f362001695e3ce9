// The tray's menu as a GTK pop-up menu: what the XEmbed status icon opens on its secondary click,
// and what a StatusNotifierItem host without a menu reader of its own asks for (ContextMenu).
// Its entries are the tray's, kept in step with them by the tray. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

struct TrayMenuEntry {
  std::string text;
  bool enabled = true;
  bool separator = false;
};

class TrayMenu {
 public:
  // chosen gets the position of the entry the user activated.
  TrayMenu(const std::vector<TrayMenuEntry>& entries, std::function<void(int position)> chosen);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void set_text(int position, const std::string& text);
  void set_enabled(int position, bool enabled);
  // At the pointer, for the event that asked (the current one when it is null).
  void pop_up_at_pointer(const GdkEvent* trigger);
  // At a point of the screen, as a host hands it over (x, y in root window coordinates).
  void pop_up_at(int x, int y);
  bool open() const;

 private:
  struct Choice {
    TrayMenu* menu;
    int position;
  };
  GObjectPtr<GtkWidget> menu_;
  std::vector<GtkWidget*> items_;  // by position; owned by the menu
  std::vector<Choice*> choices_;
  std::function<void(int)> chosen_;
};

}  // namespace tavik::gtk
