/*
 * Builds one GTK menu from a list of entries, reports activations by position, and can pop the
 * menu up at the pointer or at a given screen point. Each entry's index ties it together: the
 * constructor stores widgets in entry order, the text and sensitivity setters look them up by it,
 * and the handler receives it.
 */
#include "platform/gtk/tray_menu.h"

namespace tavik::gtk {

TrayMenu::TrayMenu(const std::vector<TrayMenuEntry>& entries, std::function<void(int)> chosen)
    : chosen_(std::move(chosen)) {
  GtkWidget* menu = gtk_menu_new();
  menu_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.separator) {
      // Holds a raw pointer to this object, so the menu must stay at one address while its items
      // live. Positions count separators: in Open, separator, Quit, choosing Quit reports 2.
      auto* choice = new Choice{this, static_cast<int>(i)};
      choices_.push_back(choice);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* c = static_cast<Choice*>(data);
                         if (c->menu->chosen_) c->menu->chosen_(c->position);
                       }),
                       choice);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Separators are stored too, keeping indexes equal to those in entries.
    items_.push_back(item);
  }
  gtk_widget_show_all(menu);
}

TrayMenu::~TrayMenu() {
  // The items go with the menu; no activation can reach the choices after that.
  gtk_widget_destroy(menu_.get());
  for (auto* choice : choices_) delete choice;
}

void TrayMenu::set_text(int position, const std::string& text) {
  // A position out of range throws std::out_of_range; a negative one wraps to a huge index and
  // throws too.
  GtkWidget* item = items_.at(static_cast<std::size_t>(position));
  if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

void TrayMenu::set_enabled(int position, bool enabled) {
  gtk_widget_set_sensitive(items_.at(static_cast<std::size_t>(position)), enabled);
}

void TrayMenu::pop_up_at_pointer(const GdkEvent* trigger) {
  gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), trigger);
}

void TrayMenu::pop_up_at(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (root == nullptr || pointer == nullptr) return pop_up_at_pointer(nullptr);
  // The host's click arrives as a bus call, not as an event of ours: the menu's grab is taken for
  // a click of the pointer at the point the host names, now.
  GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
  // gdk_event_free drops a reference to the window, so the event needs its own.
  click->button.window = GDK_WINDOW(g_object_ref(root));
  click->button.time = GDK_CURRENT_TIME;
  click->button.x_root = x;
  click->button.y_root = y;
  click->button.button = 3;
  gdk_event_set_device(click, pointer);
  const GdkRectangle point{x, y, 1, 1};
  // The menu's top-left corner meets the point's bottom-right: 100,20 opens it at 101,21, unless
  // GTK moves it to fit the screen.
  gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &point, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST, click);
  gdk_event_free(click);
}

bool TrayMenu::open() const { return gtk_widget_get_mapped(menu_.get()); }

}  // namespace tavik::gtk
