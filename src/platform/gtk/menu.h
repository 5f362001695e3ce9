// The application menu as a GTK menu bar: the entries with their accelerators; standard items
// (About, Quit, the editing commands) run here against the main web view, the others go to the
// menu handler. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/menu.h"

namespace tavik::gtk {

// What an activated item reaches; it outlives every menu bar built for it.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void run_standard(StandardItem item) = 0;
  virtual void dispatch_menu(const std::string& id) = 0;
};

// A new menu bar with its accelerators in accel (a floating widget for the caller to pack).
GtkWidget* build_menu_bar(const AppMenu& menu, GtkAccelGroup* accel, MenuTarget& target);

// Runs a standard item: the about dialog (with the icon at icon_path, a PNG file), quit, or an
// editing command on view (when there is one).
void run_standard_item(StandardItem item, const AboutInfo& about, const std::string& icon_path, WebKitWebView* view,
                       const std::function<void()>& quit);

}  // namespace tavik::gtk
