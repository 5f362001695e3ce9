/*
 * Turns a menu description into GTK widgets and carries out the standard items. Building goes from
 * bar to submenu to item, and each item that is not a separator gets its own heap record saying
 * where its activation goes. A click and a shortcut both raise the item's "activate" signal, whose
 * handler reads that record and calls the target with either a standard item or an entry id.
 * Running a standard item is a separate entry point that needs only its arguments, not the menu
 * bar.
 */
#include "platform/gtk/menu.h"

#include <string_view>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"

namespace tavik::gtk {

namespace {

// Owned by the signal connection of one item. The id is a copy, so the menu description may go
// once the bar is built, while target is only borrowed.
struct MenuAction {
  MenuTarget* target;
  std::string id;
  StandardItem standard;
};

// Drops one leading "CmdOrCtrl+" and lowercases the rest: "CmdOrCtrl+N" gives "<Control>n", and an
// empty text stays empty, meaning no shortcut.
std::string accelerator_to_gtk(std::string_view accel) {
  std::string out;
  std::string_view rest = accel;
  constexpr std::string_view kCmd = "CmdOrCtrl+";
  if (rest.starts_with(kCmd)) {
    out = "<Control>";
    rest.remove_prefix(kCmd.size());
  }
  // GTK parses key names, not characters, so "CmdOrCtrl+," has to become "<Control>comma".
  if (rest == ",") return out + "comma";
  std::string key(rest);
  for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
  return out + key;
}

std::string standard_text(StandardItem item, const AboutInfo& about) {
  switch (item) {
    case StandardItem::About: return "About " + about.name;
    case StandardItem::Quit: return "Quit " + about.name;
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::None: break;
  }
  return {};
}

// Already in GTK's syntax, so these bypass accelerator_to_gtk. An item without a shortcut, such as
// About, gives an empty text.
std::string standard_accelerator(StandardItem item) {
  switch (item) {
    case StandardItem::Quit: return "<Control>q";
    case StandardItem::Undo: return "<Control>z";
    case StandardItem::Redo: return "<Control><Shift>z";
    case StandardItem::Cut: return "<Control>x";
    case StandardItem::Copy: return "<Control>c";
    case StandardItem::Paste: return "<Control>v";
    case StandardItem::SelectAll: return "<Control>a";
    default: return {};
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  if (a->standard != StandardItem::None) {
    a->target->run_standard(a->standard);
  } else {
    a->target->dispatch_menu(a->id);
  }
}

GtkWidget* build_item(const MenuEntry& entry, const AboutInfo& about, GtkAccelGroup* accel, MenuTarget& target) {
  bool standard = entry.kind == MenuEntry::Kind::Standard;
  std::string text = standard && entry.text.empty() ? standard_text(entry.standard, about) : entry.text;
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(item, entry.enabled);
  // A standard item takes its fixed shortcut, and entry.accelerator is ignored for it.
  std::string accel_text = standard ? standard_accelerator(entry.standard) : accelerator_to_gtk(entry.accelerator);
  if (!accel_text.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel_text.c_str(), &key, &mods);
    // The parser leaves key at 0 for a text it cannot read; the item then stays usable without a
    // shortcut.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  // Forced to None for other kinds, because on_activate chooses its route by this field alone.
  auto* action = new MenuAction{&target, entry.id, standard ? entry.standard : StandardItem::None};
  // The record is deleted by the closure's destroy notification, so it lives as long as the
  // handler can run.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), action,
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
  return item;
}

}  // namespace

GtkWidget* build_menu_bar(const AppMenu& menu, GtkAccelGroup* accel, MenuTarget& target) {
  require_main_thread("the menu bar");
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel);
    for (const auto& entry : sub.entries) {
      GtkWidget* item = entry.kind == MenuEntry::Kind::Separator ? gtk_separator_menu_item_new()
                                                                  : build_item(entry, menu.about, accel, target);
      gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void run_standard_item(StandardItem item, const AboutInfo& about, const std::string& icon_path, WebKitWebView* view,
                       const std::function<void()>& quit) {
  require_main_thread("a menu item");
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item) {
    case StandardItem::About: {
      // GTK expects a null-terminated array; the whole authors text is its single element.
      const char* authors[] = {about.authors.c_str(), nullptr};
      // The application's icon as the window's picture and its title bar's icon: without one
      // GTK shows its missing-image picture.
      GObjectPtr<GdkPixbuf> logo, icon;
      if (!icon_path.empty()) {
        // A file that cannot be loaded gives null, and the dialog still opens.
        logo = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file_at_size(icon_path.c_str(), 128, 128, nullptr));
        icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file_at_size(icon_path.c_str(), 64, 64, nullptr));
      }
      // With no parent, GTK keeps one dialog for the process: a later call presents it again with
      // the first call's properties.
      gtk_show_about_dialog(nullptr, "program-name", about.name.c_str(), "version", about.version.c_str(), "comments",
                            about.description.c_str(), "authors", authors, "logo", logo.get(), "icon", icon.get(),
                            nullptr);
      break;
    }
    // quit must hold a callable, since calling an empty std::function throws.
    case StandardItem::Quit: quit(); break;
    case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::None: break;
  }
}

}  // namespace tavik::gtk
