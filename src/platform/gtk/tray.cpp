#include "platform/gtk/tray.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/session_bus.h"
#include "platform/gtk/status_icon.h"
#include "platform/gtk/tray_menu.h"

namespace tavik::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

constexpr const char* kItemXml = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconAccessibleDesc" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionAccessibleDesc" type="s" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu">
    <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="Activate">
    <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
    <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
    <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
  </method>
  <method name="ProvideXdgActivationToken">
    <arg name="token" type="s" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
    <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
</node>)xml";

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

// One menu entry as the menu serves it; its dbusmenu id is its position plus one (0 is the root).
struct MenuSlot {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// dbusmenu reads "_" as the mark of an access key: a label shows its own underscores doubled.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One size of the item's icon as the StatusNotifierItem format carries it: ARGB32, each pixel's
// four bytes in network order (alpha, red, green, blue), rows top to bottom.
struct IconPixmap {
  int side = 0;
  std::vector<std::uint8_t> argb;
};

// The sizes panels draw tray icons at (22 px panels, 32 px ones, and HiDPI).
constexpr int kPixmapSides[] = {22, 32, 48};

IconPixmap to_pixmap(GdkPixbuf* source, int side) {
  auto scaled = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_BILINEAR));
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  IconPixmap out{side, {}};
  out.argb.reserve(static_cast<std::size_t>(side) * side * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  for (int y = 0; y < side; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < side; ++x) {
      const guchar* p = row + x * 4;
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&out, "(ii@ay)", pixmap.side, pixmap.side, bytes);
  }
  return g_variant_builder_end(&out);
}

GObjectPtr<GdkPixbuf> load_image(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
}
GVariant* no_ids() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

// Whether a property list asked for (empty: all) holds the name.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const gchar* each = nullptr;
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) return true;
  }
  return false;
}

class StatusNotifierTray;

class GtkTrayItem final : public TrayItem {
 public:
  GtkTrayItem(std::shared_ptr<GtkMainThread> main, std::weak_ptr<StatusNotifierTray> tray, int index)
      : main_(std::move(main)), tray_(std::move(tray)), index_(index) {}
  PlatformResult<> set_text(const std::string& text) override;
  PlatformResult<> set_enabled(bool enabled) override;

 private:
  std::shared_ptr<GtkMainThread> main_;
  std::weak_ptr<StatusNotifierTray> tray_;
  int index_;
};

// What the bus's callbacks hold: the tray may go while a call is in flight.
using WeakTray = std::weak_ptr<StatusNotifierTray>;

class StatusNotifierTray final : public Tray, public std::enable_shared_from_this<StatusNotifierTray> {
 public:
  StatusNotifierTray(std::shared_ptr<GtkMainThread> main, TraySpec spec, TrayTiming timing)
      : main_(std::move(main)), spec_(std::move(spec)), timing_(timing), bus_retry_("the tray", timing.bus_backoff) {
    status_ = spec_.tooltip;
  }
  ~StatusNotifierTray() override {
    // The bus's calls into the objects find the tray gone (they hold it weakly); the icon file
    // goes with its folder.
    if (cancel_) g_cancellable_cancel(cancel_.get());
    stop_timer();
    if (absent_timer_ != 0) g_source_remove(absent_timer_);
    stop_timer(&StatusNotifierTray::host_recheck_);
    if (signal_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), signal_id_);
    if (hosts_signal_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), hosts_signal_id_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    unexport();
    if (item_info_) g_dbus_node_info_unref(item_info_);
    if (menu_info_) g_dbus_node_info_unref(menu_info_);
    std::error_code ec;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
  }

  PlatformResult<> start() {
    auto icon = write_icon();
    if (!icon) return std::unexpected(icon.error());
    template_icon_ = *icon;
    load_images();
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    if (!item_info_ || !menu_info_) {
      return std::unexpected(platform_error("tray_interface_invalid", "The tray's bus interfaces could not be read."));
    }
    std::vector<TrayMenuEntry> popup;
    for (const auto& entry : spec_.entries) {
      const bool separator = entry.kind == MenuEntry::Kind::Separator;
      slots_.push_back(MenuSlot{entry.id, entry.text, entry.enabled, separator});
      popup.push_back(TrayMenuEntry{entry.text, entry.enabled, separator});
      if (!separator) {
        items_[entry.id] = std::make_shared<GtkTrayItem>(main_, weak_from_this(), static_cast<int>(slots_.size()) - 1);
      }
    }
    menu_ = std::make_unique<TrayMenu>(popup, [weak = weak_from_this()](int position) {
      if (auto self = weak.lock()) self->entry_event(position + 1, "clicked");
    });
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
      // A refresh also asks whether the panel is still there, for a watcher that tells of no
      // host's leaving at all.
      if (self->registered_) self->ask_host();
      if (self->status_ == text) return;
      // The icons and the title stay as they are: only the tooltip (and the icon descriptions
      // read with it) follows the status.
      self->status_ = text;
      if (self->status_icon_) self->status_icon_->set_tooltip(text);
      self->emit_item("NewToolTip");
    });
  }
  bool shown() const override { return shown_.load(); }

  // Main thread: one entry's text or enabled state, told to the panel when the menu is served.
  void change_entry(int index, std::optional<std::string> text, std::optional<bool> enabled) {
    auto& slot = slots_.at(static_cast<std::size_t>(index));
    if (text) slot.text = *text;
    if (enabled) slot.enabled = *enabled;
    if (text) menu_->set_text(index, slot.text);
    if (enabled) menu_->set_enabled(index, slot.enabled);
    if (menu_id_ == 0) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (text) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(slot.text).c_str()));
    if (enabled) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(slot.enabled));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&updated, "(ia{sv})", index + 1, &props);
    GVariant* removed = g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0);
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})@a(ias))", &updated, removed), nullptr);
  }

 private:
  // A registration call in flight: only the latest one's reply counts.
  struct Pending {
    WeakTray tray;
    unsigned attempt;
  };

  // The session bus first, then the objects, then the watch of the watcher's name: a watcher
  // that is already there is told of an item that is already served.
  void connect_bus() {
    g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), on_bus, new WeakTray(weak_from_this()));
  }
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakTray> weak(static_cast<WeakTray*>(data));
    GError* raw = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto self = weak->lock();
    if (!self) return;
    if (!bus) {
      self->update_presence();  // no watcher can be there: the status icon
      auto wait = self->bus_retry_.failed(error ? error.get()->message : "no session bus address");
      self->after(wait, [](StatusNotifierTray& tray) { tray.connect_bus(); });
      return;
    }
    self->bus_retry_.succeeded();
    self->bus_ = std::move(bus);
    self->export_objects();
    // Whether the watcher has a host that shows its items: only the watcher's own signals count.
    self->signal_id_ = g_dbus_connection_signal_subscribe(
        self->bus_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_signal, new WeakTray(self), [](gpointer data) { delete static_cast<WeakTray*>(data); });
    // Some watchers follow a host that leaves in their property yet never signal it (the host
    // was killed, say): a host's bus name that comes or goes is reason enough to ask again.
    self->hosts_signal_id_ = g_dbus_connection_signal_subscribe(
        self->bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, new WeakTray(self),
        [](gpointer data) { delete static_cast<WeakTray*>(data); });
    self->watch_id_ = g_bus_watch_name_on_connection(
        self->bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, on_watcher_vanished,
        new WeakTray(self), [](gpointer data) { delete static_cast<WeakTray*>(data); });
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self) return;
    self->watcher_ = true;
    self->registered_ = false;
    self->host_ = false;
    self->settling_ = true;  // the status icon waits for this watcher's answer
    self->remakes_left_ = self->timing_.remakes;
    self->register_item();
    self->update_presence();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self) return;
    self->watcher_ = false;
    self->registered_ = false;
    self->host_ = false;
    self->settling_ = false;
    ++self->attempt_;  // a reply still in flight belongs to the watcher that went
    self->stop_timer();
    self->update_presence();
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant*, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self || !self->registered_) return;
    // A host that goes may leave others: the watcher's property says whether one is left.
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0 ||
        g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
      self->ask_host();
    }
  }

  // Hosts own a name of this form while they show items; the watcher notices the name go at the
  // same moment, so the property is read at once and again a little later, when a watcher that
  // handles the change on a thread of its own has surely followed it.
  static bool is_host_name(const char* name) {
    return g_str_has_prefix(name, "org.kde.StatusNotifierHost") ||
           g_str_has_prefix(name, "org.freedesktop.StatusNotifierHost");
  }
  static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self || !self->registered_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, nullptr);
    if (!is_host_name(name)) return;
    self->ask_host();
    self->after(
        self->timing_.host_recheck_wait,
        [](StatusNotifierTray& tray) {
          if (tray.registered_) tray.ask_host();
        },
        &StatusNotifierTray::host_recheck_);
  }

  // The tray a watcher's reply is for, when it still counts: the tray is there, the call was not
  // cancelled, and it belongs to the watcher and registration of now. A reply is read by `read`.
  template <class Read>
  static std::shared_ptr<StatusNotifierTray> current_reply(GObject* source, GAsyncResult* result, gpointer data,
                                                           Read read) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return nullptr;
    auto self = pending->tray.lock();
    const bool current = self && pending->attempt == self->attempt_ && self->watcher_;
    if (reply && current) read(reply);
    if (reply) g_variant_unref(reply);
    return current ? self : nullptr;
  }

  // Whether the watcher that took the item reports a host; a watcher that cannot say has none.
  void ask_host() {
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(timing_.registration_wait.count()), cancel_.get(), on_host,
                           new Pending{weak_from_this(), attempt_});
  }
  static void on_host(GObject* source, GAsyncResult* result, gpointer data) {
    bool host = false;
    auto self = current_reply(source, result, data, [&](GVariant* reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
    });
    if (!self) return;
    self->host_ = host;
    self->settling_ = false;
    self->update_presence();
  }

  void register_item() {
    stop_timer();
    const unsigned attempt = ++attempt_;
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(timing_.registration_wait.count()), cancel_.get(), on_registered,
                           new Pending{weak_from_this(), attempt});
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    bool answered = false;
    auto self = current_reply(source, result, data, [&](GVariant*) { answered = true; });
    if (!self) return;
    if (answered) {
      self->registered_ = true;
      self->ask_host();
      return;
    }
    self->registration_failed();
  }

  // A refused or unanswered registration: the objects are exported afresh and registered again,
  // a few times per appearance of the watcher, then the tray gives up and says so.
  void registration_failed() {
    registered_ = false;
    settling_ = false;  // the status icon meanwhile, in case a tray can show it
    update_presence();
    if (remakes_left_ <= 0) {
      std::fprintf(stderr, "QEN Tavik Desktop: the tray item did not register with the panel; giving up.\n");
      if (spec_.on_failure) {
        spec_.on_failure(platform_error("tray_registration_failed",
                                        "The tray item did not register with the panel; the tray is not shown."));
      }
      return;
    }
    --remakes_left_;
    std::fprintf(stderr, "QEN Tavik Desktop: the tray item did not register with the panel; making it again.\n");
    after(timing_.remake_wait, [](StatusNotifierTray& tray) {
      if (!tray.watcher_) return;
      tray.unexport();
      tray.export_objects();
      tray.register_item();
    });
  }

  void export_objects() {
    static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
    auto free_weak = [](gpointer data) { delete static_cast<WeakTray*>(data); };
    GError* raw = nullptr;
    item_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_info_->interfaces[0], &item_vtable,
                                                 new WeakTray(weak_from_this()), free_weak, &raw);
    GErrorPtr item_error(raw);
    raw = nullptr;
    menu_id_ = g_dbus_connection_register_object(bus_.get(), kMenuPath, menu_info_->interfaces[0], &menu_vtable,
                                                 new WeakTray(weak_from_this()), free_weak, &raw);
    GErrorPtr menu_error(raw);
    for (const auto* error : {item_error.get(), menu_error.get()}) {
      if (error) std::fprintf(stderr, "QEN Tavik Desktop: the tray item could not be served (%s).\n", error->message);
    }
  }
  void unexport() {
    if (bus_ && item_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), item_id_);
    if (bus_ && menu_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), menu_id_);
    item_id_ = 0;
    menu_id_ = 0;
  }

  void emit_item(const char* signal) {
    if (item_id_ == 0) return;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self) return;
    // The host's token for the click it sends next: the window that click raises takes it.
    if (g_strcmp0(method, "ProvideXdgActivationToken") == 0) {
      const gchar* token = nullptr;
      g_variant_get(params, "(&s)", &token);
      self->main_->activation_tokens().offer(token);
      return;
    }
    // A host without a menu reader of its own asks the item to open its menu where it was clicked.
    if (g_strcmp0(method, "ContextMenu") == 0) {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      self->menu_->pop_up_at(x, y);
      return;
    }
    if (!self->spec_.on_icon) return;
    // A left click is Activate, a middle click SecondaryActivate; the panel opens the menu itself.
    TrayIconEvent event;
    if (g_strcmp0(method, "Activate") == 0) {
      event.button = MouseButton::Left;
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      event.button = MouseButton::Middle;
    } else {
      return;
    }
    self->spec_.on_icon(event);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "The tray has gone.");
      return nullptr;
    }
    const std::string property = name;
    const char* status = self->status_.c_str();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (property == "Title") return g_variant_new_string(self->spec_.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath") return g_variant_new_string(self->icon_theme_path_.c_str());
    if (property == "IconName") return g_variant_new_string(self->icon_.c_str());
    // The attention state keeps an icon of its own, the template image.
    if (property == "AttentionIconName") return g_variant_new_string(self->template_icon_.c_str());
    if (property == "IconAccessibleDesc" || property == "AttentionAccessibleDesc") return g_variant_new_string(status);
    if (property == "OverlayIconName" || property == "AttentionMovieName") return g_variant_new_string("");
    // For hosts that draw pixels rather than look a name up.
    if (property == "IconPixmap") return pixmaps_variant(self->pixmaps_);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), status, "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s.", name);
    return nullptr;
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer) {
    const std::string property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s.", name);
    return nullptr;
  }

  bool known_entry(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= slots_.size(); }

  // The properties of an entry (0: the root), only those asked for.
  GVariant* entry_properties(gint32 id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
      if (wanted(names, name)) {
        g_variant_builder_add(&props, "{sv}", name, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      const auto& slot = slots_[static_cast<std::size_t>(id) - 1];
      if (slot.separator) {
        add("type", g_variant_new_string("separator"));
      } else {
        add("label", g_variant_new_string(menu_label(slot.text).c_str()));
        add("enabled", g_variant_new_boolean(slot.enabled));
      }
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= slots_.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // A click on an enabled entry runs its handler once the call is answered.
  void entry_event(gint32 id, const gchar* event) {
    if (id <= 0 || !known_entry(id) || g_strcmp0(event, "clicked") != 0) return;
    const auto& slot = slots_[static_cast<std::size_t>(id) - 1];
    if (slot.separator || !slot.enabled || !spec_.on_menu) return;
    auto handler = spec_.on_menu;
    (void)main_->post([handler, which = slot.id] { handler(which); });
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = static_cast<WeakTray*>(data)->lock();
    if (!self) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                            "The tray has gone.");
      return;
    }
    self->answer_menu(method, params, invocation);
  }

  void answer_menu(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    auto unknown = [&](gint32 id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu entry %d.",
                                            id);
    };
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (known_entry(parent)) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, names)));
      } else {
        unknown(parent);
      }
      g_variant_unref(names);
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      if (g_variant_n_children(ids) == 0) {
        // No ids asks for every entry.
        for (gint32 id = 0; known_entry(id); ++id) {
          g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, names));
        }
      }
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) {
        if (known_entry(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, names));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      g_variant_unref(ids);
      g_variant_unref(names);
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!known_entry(id)) return unknown(id);
      GVariant* props = g_variant_ref_sink(entry_properties(id, nullptr));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No property %s.", name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known_entry(id)) return unknown(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      entry_event(id, event);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      std::vector<std::pair<gint32, std::string>> taken;
      std::size_t unknown_ids = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (known_entry(id)) {
          taken.emplace_back(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
          ++unknown_ids;
        }
      }
      g_variant_iter_free(events);
      if (unknown_ids > 0 && taken.empty()) {
        // None of the entries is ours: the call fails as a whole.
        g_variant_builder_clear(&errors);
        return unknown(id);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [which, what] : taken) entry_event(which, what.c_str());
    } else if (method == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      // Nothing in the menu changes as it opens: no entry needs an update, none is unknown.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", no_ids(), no_ids()));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s.",
                                            method.c_str());
    }
  }

  // One pending call per slot: a new one replaces the slot's earlier one.
  using TimerSlot = guint StatusNotifierTray::*;
  void after(std::chrono::milliseconds wait, void (*then)(StatusNotifierTray&),
             TimerSlot slot = &StatusNotifierTray::timer_) {
    stop_timer(slot);
    struct Later {
      WeakTray tray;
      void (*then)(StatusNotifierTray&);
      TimerSlot slot;
    };
    this->*slot = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
          auto* later = static_cast<Later*>(data);
          if (auto self = later->tray.lock()) {
            (*self).*(later->slot) = 0;
            later->then(*self);
          }
          return G_SOURCE_REMOVE;
        },
        new Later{weak_from_this(), then, slot}, [](gpointer data) { delete static_cast<Later*>(data); });
  }
  void stop_timer(TimerSlot slot = &StatusNotifierTray::timer_) {
    if (this->*slot != 0) g_source_remove(this->*slot);
    this->*slot = 0;
  }

  // The full-colour icon from the theme folder, for the item's pixmaps and the status icon: each
  // size from its own file when the folder has it, else scaled from the largest. Without the
  // theme's icon, the item names the template image's file and draws it.
  void load_images() {
    const std::filesystem::path apps = std::filesystem::path(spec_.icon_theme_path) / "hicolor";
    auto file = [&](int side) {
      return apps / (std::to_string(side) + "x" + std::to_string(side)) / "apps" / (spec_.icon_name + ".png");
    };
    if (!spec_.icon_name.empty()) {
      for (int side : {256, 48}) {
        if ((image_ = load_image(file(side)))) break;
      }
    }
    const bool themed = static_cast<bool>(image_);
    icon_ = themed ? spec_.icon_name : template_icon_;
    icon_theme_path_ = themed ? spec_.icon_theme_path : "";
    if (!themed) image_ = load_image(template_icon_);
    if (!image_) return;
    for (int side : kPixmapSides) {
      auto own = themed ? load_image(file(side)) : GObjectPtr<GdkPixbuf>{};
      pixmaps_.push_back(to_pixmap(own ? own.get() : image_.get(), side));
    }
  }

  // Main thread: which icon is up. The status icon is there while no watcher holds the item with
  // a host (none on the bus, a watcher without a host, a registration that failed) and not while
  // a watcher that just appeared is still answering, so there is one icon at a time. The tray
  // counts as shown only while a host holds the item or a tray embeds the status icon.
  void update_presence() {
    const bool held = watcher_ && registered_ && host_;
    const bool want_icon = !held && !(watcher_ && settling_);
    if (want_icon && !status_icon_ && image_) make_status_icon();
    if (status_icon_) status_icon_->set_visible(want_icon);
    const bool embedded = want_icon && status_icon_ && status_icon_->embedded();
    shown_.store(held || embedded);
    if (shown_.load()) {
      if (absent_timer_ != 0) g_source_remove(absent_timer_);
      absent_timer_ = 0;
    } else if (absent_timer_ == 0 && !said_absent_) {
      watch_absence();
    }
  }

  void make_status_icon() {
    auto weak = weak_from_this();
    StatusIconHandlers handlers;
    handlers.activate = [weak] {
      auto self = weak.lock();
      if (!self || !self->spec_.on_icon) return;
      self->spec_.on_icon(TrayIconEvent{TrayClickKind::Click, MouseButton::Left, ButtonState::Up});
    };
    handlers.popup = [weak](const GdkEvent* trigger) {
      if (auto self = weak.lock()) self->menu_->pop_up_at_pointer(trigger);
    };
    handlers.embedded_changed = [weak] {
      if (auto self = weak.lock()) self->update_presence();
    };
    status_icon_ = std::make_unique<StatusIcon>(image_.get(), status_, std::move(handlers));
  }

  // Said once: when, a while after start or after the icon went, neither a host nor a tray shows
  // it, so a user reading the log knows why closing the window only minimises it.
  void watch_absence() {
    absent_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(timing_.no_tray_wait.count()),
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<WeakTray*>(data)->lock()) {
            self->absent_timer_ = 0;
            if (!self->shown_.load() && !self->said_absent_) {
              self->said_absent_ = true;
              std::fprintf(stderr,
                           "QEN Tavik Desktop: no tray shows the icon (no StatusNotifierItem host, no XEmbed tray); "
                           "closing the window minimises it.\n");
            }
          }
          return G_SOURCE_REMOVE;
        },
        new WeakTray(weak_from_this()), [](gpointer data) { delete static_cast<WeakTray*>(data); });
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
  std::string icon_;             // the item's icon: the theme's name or the template image's file
  std::string icon_theme_path_;  // the theme folder when the icon is the theme's, else empty
  std::string status_;  // the tooltip's text
  GObjectPtr<GdkPixbuf> image_;    // the full-colour icon (else the template image)
  std::vector<IconPixmap> pixmaps_;
  std::unique_ptr<TrayMenu> menu_;
  std::unique_ptr<StatusIcon> status_icon_;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  std::vector<MenuSlot> slots_;
  std::map<std::string, std::shared_ptr<GtkTrayItem>> items_;
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint watch_id_ = 0;
  guint signal_id_ = 0;
  guint hosts_signal_id_ = 0;
  guint host_recheck_ = 0;
  guint timer_ = 0;
  guint absent_timer_ = 0;
  guint32 revision_ = 1;
  unsigned attempt_ = 0;  // the registration whose reply counts
  bool watcher_ = false;
  bool registered_ = false;  // the watcher took the item
  bool host_ = false;        // and reports a host that shows it
  bool settling_ = false;    // a watcher that appeared has not answered yet
  bool said_absent_ = false;
  int remakes_left_ = 0;
  std::atomic<bool> shown_{false};
};

PlatformResult<> GtkTrayItem::set_text(const std::string& text) {
  return queue_on_main(*main_, [tray = tray_, index = index_, text] {
    if (auto self = tray.lock()) self->change_entry(index, text, std::nullopt);
  });
}

PlatformResult<> GtkTrayItem::set_enabled(bool enabled) {
  return queue_on_main(*main_, [tray = tray_, index = index_, enabled] {
    if (auto self = tray.lock()) self->change_entry(index, std::nullopt, enabled);
  });
}

}  // namespace

PlatformResult<std::shared_ptr<Tray>> build_indicator_tray(std::shared_ptr<GtkMainThread> main, TraySpec spec,
                                                           TrayTiming timing) {
  require_main_thread("the tray");
  auto tray = std::make_shared<StatusNotifierTray>(std::move(main), std::move(spec), timing);
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return std::shared_ptr<Tray>(std::move(tray));
}

}  // namespace tavik::gtk
