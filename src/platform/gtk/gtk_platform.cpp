/*
 * Builds the platform object on top of GTK: the factory opens the display first, then one
 * implementation object owns the main-thread handle, the reply book, the window table, the web
 * context and the menu. Creating windows, trays and the menu goes through ask_main_thread, which
 * waits for a result, while setting the window handler and emitting events go through on_main,
 * which does not wait. Windows report back through WindowHost and menu items through MenuTarget.
 * The loop ends on request_exit or when the last window leaves the table, and from then on posted
 * tasks are refused.
 */
#include "platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/gtk/bridge.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/notifier.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/scheme.h"
#include "platform/gtk/web_window.h"

namespace tavik::gtk {

namespace {

// Takes the place of an unset options.opener, so opener() can hand out a reference without a null
// check; both calls fail with a text and start nothing.
class UnavailableOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_url(const std::string&) override {
    return std::unexpected(std::string("The operating system could not start the default browser."));
  }
  std::expected<void, std::string> reveal(const std::filesystem::path&) override {
    return std::unexpected(std::string("The file manager could not be opened."));
  }
};

// Used when options.launch_at_login is unset. Changes fail with an error, but the query succeeds
// with false, so a caller that only shows the current state sees "off" and not a failure.
class UnavailableLaunchAtLogin final : public LaunchAtLogin {
 public:
  PlatformResult<> enable() override { return std::unexpected(unavailable()); }
  PlatformResult<> disable() override { return std::unexpected(unavailable()); }
  PlatformResult<bool> is_enabled() override { return false; }

 private:
  static PlatformError unavailable() {
    return platform_error("launch_at_login_unavailable", "Launch at login is not available yet.");
  }
};

// The windows carry the application's own icon, the one its launcher entry, notices and About
// show, so the title bar and the task bar name it alike; the picture built into the content stays
// for a run whose icon file cannot be read. GTK scales the one large picture to each place.
WebContent with_app_icon(WebContent content, const std::string& icon_path) {
  if (icon_path.empty()) return content;
  auto loaded = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(icon_path.c_str(), nullptr));
  // WebContent has a single icon_side for both dimensions, so only a square picture fits: 256×256
  // goes on, 256×128 keeps the content's own icon.
  if (!loaded || gdk_pixbuf_get_width(loaded.get()) != gdk_pixbuf_get_height(loaded.get())) return content;
  // Adds an opaque alpha channel where the file has none and keeps an existing one; FALSE means no
  // colour is turned transparent. From here each pixel is four bytes, which the row size below
  // relies on.
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return content;
  const int side = gdk_pixbuf_get_width(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const auto row = static_cast<std::size_t>(side) * 4;
  content.icon_rgba.assign(row * side, 0);
  // Copies row by row because the pixbuf's rows may be padded to a longer stride, while icon_rgba
  // is tightly packed. With side 48 a row is 192 bytes and the buffer 9216; row 2 is read at 2 *
  // stride and written at offset 384.
  for (int y = 0; y < side; ++y) std::memcpy(content.icon_rgba.data() + row * y, pixels + stride * y, row);
  content.icon_side = side;
  return content;
}

// The loop, the windows by label, the web context with our scheme, and the menu. Calls from
// other threads hop to the main thread; the window table alone is also read from other threads.
class GtkPlatformImpl final : public Platform, public WindowHost, public MenuTarget {
 public:
  // Members are initialised in the order they are declared, not the order written here. content_
  // and notifier_ read options.app_icon_path, so app_icon_path_, which moves it away, has to stay
  // declared after both; likewise main_ has to come before replies_ and notifier_, which receive
  // it.
  GtkPlatformImpl(CommandHandler dispatcher, GtkPlatformOptions options)
      : content_(with_app_icon(std::move(options.content), options.app_icon_path)),
        dispatcher_(std::move(dispatcher)),
        main_(std::make_shared<GtkMainThread>()),
        replies_(main_),
        pool_(make_detached_thread_pool()),
        opener_(options.opener ? std::move(options.opener) : std::make_unique<UnavailableOpener>()),
        notifier_(make_session_bus_notifier(main_, options.notification_app_name, options.app_icon_path)),
        launch_(options.launch_at_login ? std::move(options.launch_at_login)
                                        : std::make_unique<UnavailableLaunchAtLogin>()),
        report_paint_(options.report_first_paint),
        clock_(options.clock ? *options.clock : system_clock_source()),
        app_icon_path_(std::move(options.app_icon_path)) {
    web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    register_app_scheme(web_context_.get(), content_);
  }

  // Answers what still waits and closes the windows while everything they borrow is alive.
  ~GtkPlatformImpl() override {
    require_main_thread("GtkPlatformImpl teardown");
    replies_.close_all();
    std::map<std::string, std::shared_ptr<GtkWebWindow>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      // The table is emptied before any window closes, so a window_destroyed call arriving
      // meanwhile finds no entry and returns without quitting a loop. Closing happens outside the
      // lock because that call takes the same non-recursive mutex.
      windows.swap(windows_);
    }
    for (auto& [_, w] : windows) w->close_now();
    windows.clear();
    main_->mark_ended();
  }

  MainThread& main_thread() override { return *main_; }
  BlockingPool& blocking_pool() override { return *pool_; }
  const Clock& clock() const override { return clock_; }

  std::shared_ptr<WebViewWindow> window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  PlatformResult<std::shared_ptr<WebViewWindow>> create_window(const WindowSpec& spec,
                                                                WebViewCallbacks callbacks) override {
    // The lambda copies spec and callbacks because after a time-out it may still run when this
    // call has long returned. A "late" error therefore does not prove that no window was made: a
    // retry with the same label can then get window_exists.
    auto made = ask_main_thread<PlatformResult<std::shared_ptr<WebViewWindow>>>(
        *main_, [this, spec, callbacks] { return create_window_here(spec, callbacks); });
    if (!made) return std::unexpected(main_thread_late());
    return std::move(*made);
  }
  void set_window_event_handler(WindowEventHandler handler) override {
    on_main([this, handler = std::move(handler)] { window_handler_ = handler; });
  }
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    // Captures copies of the event and payload, since off the main thread the caller's references
    // may be gone before the task runs.
    on_main([this, event, payload] {
      for (auto& w : windows_snapshot()) (void)w->emit(event, payload);
    });
  }
  PlatformResult<> install_app_menu(const AppMenu& menu, MenuHandler handler) override {
    auto done = ask_main_thread<PlatformResult<>>(*main_, [this, menu, handler] { return install_menu_here(menu, handler); });
    if (!done) return std::unexpected(main_thread_late());
    return *done;
  }
  PlatformResult<std::shared_ptr<Tray>> create_tray(TraySpec spec) override {
    // The item exists whether or not a panel shows it yet: it registers when a watcher appears.
    auto made = ask_main_thread<PlatformResult<std::shared_ptr<Tray>>>(
        *main_, [this, spec = std::move(spec)]() mutable { return build_indicator_tray(main_, std::move(spec)); });
    if (!made) return std::unexpected(main_thread_late());
    return std::move(*made);
  }
  Notifier& notifier() override { return *notifier_; }
  LaunchAtLogin& launch_at_login() override { return *launch_; }
  SystemOpener& opener() override { return *opener_; }
  void offer_activation_token(std::string token) override { main_->activation_tokens().offer(std::move(token)); }
  PlatformResult<> show_application() override {
    for (auto& w : windows_snapshot()) (void)w->show();
    return {};
  }
  // Call once per platform: on_ready is queued before gtk_main and runs inside the loop, but
  // mark_ended at the end makes post refuse tasks, so a second run would drop its on_ready.
  int run_event_loop(std::function<void()> on_ready) override {
    require_main_thread("run_event_loop");
    (void)main_->post(std::move(on_ready));
    // A termination request ends the loop like the Quit item: windows go, the exit code is 0.
    auto on_signal = [](gpointer data) -> gboolean {
      static_cast<GtkPlatformImpl*>(data)->request_exit(0);
      // Keeps the source installed, so its id is still valid for g_source_remove after the loop;
      // the sources hold a raw pointer to this object and must not outlast it.
      return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_signal, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);
    main_->mark_ended();
    return exit_code_;
  }
  // exit_code_ is written on the main thread in both branches, so it needs no lock. From another
  // thread, true means only that the request was queued; false means the platform has already
  // ended.
  bool request_exit(int code) override {
    if (main_->is_main_thread()) {
      exit_code_ = code;
      gtk_main_quit();
      return true;
    }
    return main_->post([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  // WindowHost
  bool window_close_requested(GtkWebWindow& window) override {
    // Without a handler the answer is false. The event also starts with prevent_default false, so
    // a handler has to set it to get true back.
    if (!window_handler_) return false;
    WindowEvent event{WindowEventKind::CloseRequested, false};
    window_handler_(window, event);
    return event.prevent_default;
  }
  void window_destroyed(const std::string& label) override {
    std::shared_ptr<GtkWebWindow> keep;  // let go of after the table's lock
    bool none_left = false;
    {
      std::lock_guard lock(windows_mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      // Moving the pointer out keeps a possibly last reference alive past the lock; otherwise
      // erase could run the window's destructor with windows_mutex_ held.
      keep = std::move(it->second);
      windows_.erase(it);
      // Only a removal that empties the table ends the loop: with two windows, the first to go
      // leaves one entry and the loop runs on, the second sets none_left and the exit code becomes
      // 0.
      none_left = windows_.empty();
    }
    if (none_left) {
      exit_code_ = 0;
      gtk_main_quit();  // nothing keeps the application once its last window has closed
    }
  }
  void first_paint() override {
    std::fprintf(stderr, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=1\n");
    std::fflush(stderr);
  }
  void page_painted(const std::string& origin) override {
    std::fprintf(stderr, "QEN_TAVIK_DESKTOP_E2E_PAGE_PAINT=%s\n", origin.c_str());
    std::fflush(stderr);
  }

  // MenuTarget
  void run_standard(StandardItem item) override {
    // menu_ is dereferenced unchecked below: this object is handed out as a menu target by
    // attach_menu, which runs only once menu_ is set. The web view is null when no window is
    // labelled "main".
    auto main = windows_find("main");
    run_standard_item(item, menu_->about, app_icon_path_, main ? main->web_view() : nullptr,
                      [this] { (void)request_exit(0); });
  }
  void dispatch_menu(const std::string& id) override {
    if (menu_handler_) menu_handler_(id);
  }

 private:
  // Runs f at once on the main thread, otherwise queues it and returns without waiting. A refused
  // post is ignored, so after the platform has ended f is silently dropped.
  template <class F>
  void on_main(F f) {
    if (main_->is_main_thread()) {
      f();
      return;
    }
    (void)main_->post(std::move(f));
  }
  // Returns shared pointers so that callers can call into windows without the lock: a window that
  // removes itself from the table during such a loop stays alive and does not disturb the
  // iteration.
  std::vector<std::shared_ptr<GtkWebWindow>> windows_snapshot() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<GtkWebWindow>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
  }
  std::shared_ptr<GtkWebWindow> windows_find(const std::string& label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  PlatformResult<std::shared_ptr<WebViewWindow>> create_window_here(const WindowSpec& spec,
                                                                    WebViewCallbacks callbacks);
  PlatformResult<> install_menu_here(const AppMenu& menu, MenuHandler handler);
  void attach_menu(GtkWebWindow& window) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    window.attach_menu_bar(build_menu_bar(*menu_, accel, *this), accel);
    g_object_unref(accel);  // the window holds it
  }

  WebContent content_;
  CommandHandler dispatcher_;
  std::shared_ptr<GtkMainThread> main_;
  ReplyBook replies_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<SystemOpener> opener_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<LaunchAtLogin> launch_;
  bool report_paint_;
  const Clock& clock_;
  std::string app_icon_path_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::mutex windows_mutex_;  // guards the table only; never held while calling out
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
  WindowEventHandler window_handler_;
  std::optional<AppMenu> menu_;
  MenuHandler menu_handler_;
  int exit_code_ = 0;
};

PlatformResult<std::shared_ptr<WebViewWindow>> GtkPlatformImpl::create_window_here(const WindowSpec& spec,
                                                                                   WebViewCallbacks callbacks) {
  // The lock is released between this check and the insertion below, yet no duplicate can slip in,
  // because creation runs only on the main thread.
  if (windows_find(spec.label)) {
    return std::unexpected(platform_error("window_exists", "A window with this label already exists."));
  }
  WindowParts parts{*this, main_, replies_, content_, dispatcher_, clock_};
  auto window = GtkWebWindow::create(parts, spec, std::move(callbacks), web_context_.get(), report_paint_);
  if (!window) return std::unexpected(window.error());
  {
    std::lock_guard lock(windows_mutex_);
    windows_[spec.label] = *window;
  }
  // Covers windows made after the menu was installed; install_menu_here covers those already open,
  // so the two may come in either order.
  if (menu_) attach_menu(**window);
  return std::shared_ptr<WebViewWindow>(*window);
}

PlatformResult<> GtkPlatformImpl::install_menu_here(const AppMenu& menu, MenuHandler handler) {
  // Refused before menu_ is touched, so an empty menu leaves the stored menu and handler as they
  // were.
  if (menu.submenus.empty()) return std::unexpected(platform_error("menu_empty", "The menu has no entries."));
  bool replacing = menu_.has_value();
  menu_ = menu;
  menu_handler_ = std::move(handler);
  if (replacing) return std::unexpected(platform_error("menu_installed", "The application menu is already installed."));
  for (auto& window : windows_snapshot()) attach_menu(*window);
  return {};
}

}  // namespace

PlatformResult<std::unique_ptr<Platform>> create_gtk_platform(CommandHandler dispatcher, GtkPlatformOptions options) {
  // gtk_init_check reports a missing display by its return value, where gtk_init would end the
  // process. It has to succeed before the platform is constructed, and the constructing thread is
  // the one recorded as the main thread.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(platform_error(
        "display_unavailable",
        "No graphical display could be opened (DISPLAY and WAYLAND_DISPLAY name none that answers)."));
  }
  return std::unique_ptr<Platform>(std::make_unique<GtkPlatformImpl>(std::move(dispatcher), std::move(options)));
}

}  // namespace tavik::gtk
