#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/session_bus.h"

namespace tavik::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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

// One menu entry's state; the widget is replaced when the indicator and its menu are made again.
// Main thread only.
struct ItemSlot {
  std::string text;
  bool enabled = true;
  GObjectPtr<GtkWidget> widget;
};

class GtkTrayItem final : public TrayItem {
 public:
  GtkTrayItem(std::shared_ptr<GtkMainThread> main, std::shared_ptr<ItemSlot> slot)
      : main_(std::move(main)), slot_(std::move(slot)) {}
  PlatformResult<> set_text(const std::string& text) override {
    return queue_on_main(*main_, [slot = slot_, text] {
      slot->text = text;
      if (slot->widget) gtk_menu_item_set_label(GTK_MENU_ITEM(slot->widget.get()), text.c_str());
    });
  }
  PlatformResult<> set_enabled(bool enabled) override {
    return queue_on_main(*main_, [slot = slot_, enabled] {
      slot->enabled = enabled;
      if (slot->widget) gtk_widget_set_sensitive(slot->widget.get(), enabled);
    });
  }

 private:
  std::shared_ptr<GtkMainThread> main_;
  std::shared_ptr<ItemSlot> slot_;
};

struct ItemAction {
  MenuHandler handler;  // a copy: the menu may outlive the tray object by a main-loop turn
  std::string id;
};

class IndicatorTray final : public Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(std::shared_ptr<GtkMainThread> main, TraySpec spec, TrayTiming timing)
      : main_(std::move(main)), spec_(std::move(spec)), timing_(timing), bus_retry_("the tray", timing.bus_backoff) {
    title_ = spec_.tooltip;
  }
  ~IndicatorTray() override {
    // Released on the main thread when it still runs; the icon file goes with its folder.
    if (cancel_) g_cancellable_cancel(cancel_.get());
    stop_timer();
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    auto indicator = std::move(indicator_);
    auto menu = std::move(menu_);
    if (!main_->is_main_thread()) {
      (void)main_->post([indicator, menu] {});
    }
    std::error_code ec;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
  }

  PlatformResult<> start() {
    auto icon = write_icon();
    if (!icon) return std::unexpected(icon.error());
    template_icon_ = *icon;
    for (const auto& entry : spec_.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) continue;
      auto slot = std::make_shared<ItemSlot>(ItemSlot{entry.text, entry.enabled, {}});
      slots_[entry.id] = slot;
      items_[entry.id] = std::make_shared<GtkTrayItem>(main_, slot);
    }
    build_menu();
    cancel_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    connect_bus();
    return {};
  }

  std::shared_ptr<TrayItem> item(const std::string& id) override {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  PlatformResult<> set_tooltip(const std::string& text) override {
    auto weak = weak_from_this();
    return queue_on_main(*main_, [weak, text] {
      auto self = weak.lock();
      if (!self) return;
      self->title_ = text;
      if (self->indicator_) self->describe();
    });
  }
  bool shown() const override { return shown_.load(); }

 private:
  // The session bus first, so the indicator finds GLib's shared connection ready: made before
  // it, the library's own connection and its watch of the watcher's name race, and when the
  // watch wins the item never registers (g_dbus_proxy_new is handed no connection).
  void connect_bus() {
    auto weak = new std::weak_ptr<IndicatorTray>(weak_from_this());
    g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), on_bus, weak);
  }
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<IndicatorTray>> weak(static_cast<std::weak_ptr<IndicatorTray>*>(data));
    GError* raw = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto self = weak->lock();
    if (!self) return;
    if (!bus) {
      auto wait = self->bus_retry_.failed(error ? error.get()->message : "no session bus address");
      self->after(wait, [](IndicatorTray& tray) { tray.connect_bus(); });
      return;
    }
    self->bus_retry_.succeeded();
    self->bus_ = std::move(bus);
    self->make_indicator();
    self->watch_id_ = g_bus_watch_name_on_connection(self->bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_watcher_appeared, on_watcher_vanished, self.get(), nullptr);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->watcher_ = true;
    tray->remakes_left_ = tray->timing_.remakes;
    tray->expect_registration();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->watcher_ = false;
    tray->shown_.store(false);
    tray->stop_timer();
  }
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->shown_.store(connected == TRUE);
    if (connected == TRUE) {
      tray->stop_timer();
    } else if (tray->watcher_) {
      tray->expect_registration();
    }
  }

  // A present watcher that has not seen the item after the wait gets a new indicator.
  void expect_registration() {
    if (shown_.load()) return;
    after(timing_.registration_wait, [](IndicatorTray& tray) {
      if (tray.shown_.load() || !tray.watcher_) return;
      if (tray.remakes_left_ <= 0) {
        std::fprintf(stderr, "QEN Tavik Desktop: the tray item did not register with the panel; giving up.\n");
        return;
      }
      --tray.remakes_left_;
      std::fprintf(stderr, "QEN Tavik Desktop: the tray item did not register with the panel; making it again.\n");
      tray.make_indicator();
      tray.expect_registration();
    });
  }

  void after(std::chrono::milliseconds wait, void (*then)(IndicatorTray&)) {
    stop_timer();
    struct Pending {
      std::weak_ptr<IndicatorTray> tray;
      void (*then)(IndicatorTray&);
    };
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          if (auto self = pending->tray.lock()) {
            self->timer_ = 0;
            pending->then(*self);
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), then}, [](gpointer data) { delete static_cast<Pending*>(data); });
  }
  void stop_timer() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }

  void make_indicator() {
    if (indicator_) {
      g_signal_handlers_disconnect_by_data(indicator_.get(), this);
      app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
      indicator_ = {};
      build_menu();  // a menu stays bound to the indicator that exported it
    }
    const bool themed = !spec_.icon_name.empty() && themed_icon_installed();
    const std::string icon = themed ? spec_.icon_name : template_icon_;
    if (themed) add_to_icon_search_path(spec_.icon_theme_path);
    indicator_ = GObjectPtr<AppIndicator>::adopt(
        themed ? app_indicator_new_with_path(spec_.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             spec_.icon_theme_path.c_str())
               : app_indicator_new(spec_.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return;
    icon_ = icon;
    describe();
    g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  // The title and both icons' descriptions (the panel's tooltip shows them, screen readers read
  // them) say the current status; the attention state keeps an icon of its own, the template image.
  void describe() {
    app_indicator_set_icon_full(indicator_.get(), icon_.c_str(), title_.c_str());
    app_indicator_set_attention_icon_full(indicator_.get(), template_icon_.c_str(), title_.c_str());
    app_indicator_set_title(indicator_.get(), title_.c_str());
  }

  // With no panel, the library falls back to a status icon, and each time it updates that icon
  // it looks for the theme folder in GTK's icon search path with a search that runs past the end
  // of the list when the folder is not there (a crash under AddressSanitizer, a stray read
  // otherwise): the folder is put there first, so the search stops at it.
  static void add_to_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count; ++i) present = present || folder == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
  }

  bool themed_icon_installed() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(
        std::filesystem::path(spec_.icon_theme_path) / "hicolor" / "scalable" / "apps" / (spec_.icon_name + ".svg"),
        ec);
  }

  void build_menu() {
    GtkWidget* menu = gtk_menu_new();
    menu_ = GObjectPtr<GtkWidget>::retain(menu);
    g_object_ref_sink(menu);
    g_object_unref(menu);  // menu_ holds the one reference
    for (const auto& entry : spec_.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      auto& slot = slots_.at(entry.id);
      GtkWidget* item = gtk_menu_item_new_with_label(slot->text.c_str());
      gtk_widget_set_sensitive(item, slot->enabled);
      auto* action = new ItemAction{spec_.on_menu, entry.id};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), action,
          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      slot->widget = GObjectPtr<GtkWidget>::retain(item);
    }
    gtk_widget_show_all(menu);
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    if (action->handler) action->handler(action->id);
  }
  // The template image as a PNG in a private folder: the fallback icon and the attention icon.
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
  TrayTiming timing_;
  SessionBusRetry bus_retry_;
  std::filesystem::path icon_dir_;
  std::string template_icon_;
  std::string icon_;  // the indicator's icon: the theme's name or the template image's file
  std::string title_;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  std::map<std::string, std::shared_ptr<ItemSlot>> slots_;
  std::map<std::string, std::shared_ptr<GtkTrayItem>> items_;
  guint watch_id_ = 0;
  guint timer_ = 0;
  bool watcher_ = false;
  int remakes_left_ = 0;
  std::atomic<bool> shown_{false};
};

}  // namespace

PlatformResult<std::shared_ptr<Tray>> build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec,
                                                           TrayTiming timing) {
  require_main_thread("the tray");
  auto tray = std::make_shared<IndicatorTray>(std::move(main), std::move(spec), timing);
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return std::shared_ptr<Tray>(std::move(tray));
}

}  // namespace tavik::gtk
