#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// True when a StatusNotifierWatcher owns its name on the session bus; an error when there is no bus.
PlatformResult<bool> watcher_present() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) {
    return std::unexpected(platform_error("tray_no_session_bus", "The tray needs a session bus, and none answered."));
  }
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  GErrorPtr call_error(raw);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// Runs the task here on the main thread, else queues it there without waiting.
PlatformResult<> queue_on_main(GtkMainThread& main, std::function<void()> task) {
  if (main.is_main_thread()) {
    task();
    return {};
  }
  if (!main.post(std::move(task))) {
    return std::unexpected(platform_error("main_thread_ended", "The application's main thread has ended."));
  }
  return {};
}

class GtkTrayItem final : public TrayItem {
 public:
  GtkTrayItem(std::shared_ptr<GtkMainThread> main, GtkWidget* widget)
      : main_(std::move(main)), widget_(GObjectPtr<GtkWidget>::retain(widget)) {}
  PlatformResult<> set_text(const std::string& text) override {
    return queue_on_main(*main_, [widget = widget_, text] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget.get()), text.c_str());
    });
  }
  PlatformResult<> set_enabled(bool enabled) override {
    return queue_on_main(*main_, [widget = widget_, enabled] { gtk_widget_set_sensitive(widget.get(), enabled); });
  }

 private:
  std::shared_ptr<GtkMainThread> main_;
  GObjectPtr<GtkWidget> widget_;
};

struct ItemAction {
  MenuHandler handler;  // a copy: the menu may outlive the tray object by a main-loop turn
  std::string id;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::shared_ptr<GtkMainThread> main, TraySpec spec) : main_(std::move(main)), spec_(std::move(spec)) {}
  ~IndicatorTray() override {
    // Released on the main thread when it still runs; the icon file goes with its folder.
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    auto indicator = std::move(indicator_);
    auto menu = std::move(menu_);
    if (!main_->is_main_thread()) {
      (void)main_->post([indicator, menu] {});
    }
    std::error_code ec;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
  }

  PlatformResult<> build(bool watcher) {
    shown_.store(watcher);
    auto icon = write_icon();
    if (!icon) return std::unexpected(icon.error());
    indicator_ = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(spec_.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return std::unexpected(platform_error("tray_unavailable", "The tray icon could not be created."));
    app_indicator_set_icon_full(indicator_.get(), icon->c_str(), spec_.tooltip.c_str());
    app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());
    g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);
    GtkWidget* menu = gtk_menu_new();
    menu_ = GObjectPtr<GtkWidget>::retain(menu);
    g_object_ref_sink(menu);
    g_object_unref(menu);  // menu_ holds the one reference
    for (const auto& entry : spec_.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      auto* action = new ItemAction{spec_.on_menu, entry.id};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), action,
          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      items_[entry.id] = std::make_shared<GtkTrayItem>(main_, item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  std::shared_ptr<TrayItem> item(const std::string& id) override {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  PlatformResult<> set_tooltip(const std::string& text) override {
    return queue_on_main(*main_, [indicator = indicator_, text] {
      if (indicator) app_indicator_set_title(indicator.get(), text.c_str());
    });
  }
  bool shown() const override { return shown_.load(); }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    if (action->handler) action->handler(action->id);
  }
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<IndicatorTray*>(self)->shown_.store(connected == TRUE);
  }
  // The icon as a PNG in a private folder: the indicator takes icons by file name.
  PlatformResult<std::string> write_icon() {
    const int side = spec_.icon_size;
    if (spec_.icon_rgba.size() != static_cast<std::size_t>(side) * side * 4) {
      return std::unexpected(platform_error("tray_icon_invalid", "The tray icon image has the wrong size."));
    }
    GError* raw = nullptr;
    char* dir = g_dir_make_tmp("qen-tavik-tray-XXXXXX", &raw);
    GErrorPtr error(raw);
    if (!dir) return std::unexpected(platform_error("tray_icon_unwritable", "The tray icon could not be written."));
    icon_dir_ = dir;
    g_free(dir);
    GBytesPtr bytes(g_bytes_new(spec_.icon_rgba.data(), spec_.icon_rgba.size()));
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
    std::string path = (icon_dir_ / "qen-tavik-tray.png").string();
    raw = nullptr;
    if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr)) {
      GErrorPtr save_error(raw);
      return std::unexpected(platform_error("tray_icon_unwritable", "The tray icon could not be written."));
    }
    return path;
  }

  std::shared_ptr<GtkMainThread> main_;
  TraySpec spec_;
  std::filesystem::path icon_dir_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  std::map<std::string, std::shared_ptr<GtkTrayItem>> items_;
  std::atomic<bool> shown_{false};
};

}  // namespace

TrayBuild build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec) {
  require_main_thread("the tray");
  auto watcher = watcher_present();
  if (!watcher) return {nullptr, watcher.error()};
  auto tray = std::make_shared<IndicatorTray>(std::move(main), std::move(spec));
  if (auto built = tray->build(*watcher); !built) return {nullptr, built.error()};
  if (!*watcher) {
    return {tray, platform_error("tray_host_unavailable",
                                 "No panel shows status icons on this desktop (no StatusNotifierWatcher is running).")};
  }
  return {tray, std::nullopt};
}

}  // namespace tavik::gtk
