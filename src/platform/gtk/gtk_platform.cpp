#include "platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "bridge/origin_policy.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

namespace {

constexpr const char* kPaintHandler = "tavikPaint";
constexpr const char* kPaintScript = R"JS((() => {
  if (location.protocol !== "tavik:") return;
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
      window.webkit.messageHandlers.tavikPaint.postMessage(String(performance.now()))));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", report, { once: true });
  else report();
})();)JS";

PlatformError window_gone() { return platform_error("window_closed", "The window is no longer open."); }

// ---- main thread ----

class GtkMainThread final : public MainThread {
 public:
  GtkMainThread() : owner_(std::this_thread::get_id()) {}
  bool post(std::function<void()> task) override {
    if (ended_.load()) return false;
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          try {
            (*fn)();
          } catch (...) {
            // A posted task reports its own failures; nothing escapes into GLib.
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  void mark_ended() { ended_.store(true); }

 private:
  std::thread::id owner_;
  std::atomic<bool> ended_{false};
};

class UnavailableOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_url(const std::string&) override {
    return std::unexpected(std::string("The operating system could not start the default browser."));
  }
  std::expected<void, std::string> reveal(const std::filesystem::path&) override {
    return std::unexpected(std::string("The file manager could not be opened."));
  }
};

class UnavailableNotifier final : public Notifier {
 public:
  NotificationPermission permission() override { return NotificationPermission::Unavailable; }
  NotificationPermission request_permission() override { return NotificationPermission::Unavailable; }
  PlatformResult<> show(const std::string&, const std::string&) override {
    return std::unexpected(platform_error("notifications_unavailable", "Notifications are not available yet."));
  }
};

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

class GtkPlatformImpl;

// ---- a window with its web view ----

class GtkWebWindow final : public WebViewWindow, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkPlatformImpl& platform, std::string label, WebViewCallbacks callbacks)
      : platform_(platform), label_(std::move(label)), callbacks_(std::move(callbacks)) {}
  ~GtkWebWindow() override;

  PlatformResult<> build(const WindowSpec& spec, WebKitWebContext* context, bool report_paint);

  std::string label() const override { return label_; }
  PlatformResult<> show() override { return with_window([](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); }); }
  PlatformResult<> hide() override { return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
  PlatformResult<> focus() override { return with_window([](GtkWindow* w) { gtk_window_present(w); }); }
  PlatformResult<> minimize() override { return with_window([](GtkWindow* w) { gtk_window_iconify(w); }); }
  PlatformResult<> unminimize() override { return with_window([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  PlatformResult<> maximize() override { return with_window([](GtkWindow* w) { gtk_window_maximize(w); }); }
  PlatformResult<> unmaximize() override { return with_window([](GtkWindow* w) { gtk_window_unmaximize(w); }); }
  PlatformResult<bool> is_maximized() const override {
    if (!window_) return std::unexpected(window_gone());
    return gtk_window_is_maximized(window_) != FALSE;
  }
  PlatformResult<bool> is_visible() const override {
    if (!window_) return std::unexpected(window_gone());
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  }
  PlatformResult<> request_close() override { return with_window([](GtkWindow* w) { gtk_window_close(w); }); }
  PlatformResult<> navigate(const std::string& url) override;
  std::optional<std::string> current_url() const override;
  PlatformResult<> eval(const std::string& script) override;
  PlatformResult<> emit(const std::string& event, const nlohmann::json& payload) override;

  void attach_menu_bar(GtkWidget* bar, GtkAccelGroup* accel);
  WebKitWebView* web_view() const { return view_; }

 private:
  template <class F>
  PlatformResult<> with_window(F&& f) {
    if (!window_) return std::unexpected(window_gone());
    f(window_);
    return {};
  }
  CallerWebView caller() const { return {label_, committed_url_}; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_paint_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void handle_bridge_message(const std::string& text, WebKitScriptMessageReply* reply);

  GtkPlatformImpl& platform_;
  std::string label_;
  WebViewCallbacks callbacks_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  std::string committed_url_;
  struct Listener {
    std::uint64_t event_id;
    std::uint64_t handler;
  };
  std::map<std::string, std::vector<Listener>> listeners_;
  std::uint64_t next_event_id_ = 1;
  bool paint_reported_ = false;
};

// ---- the platform ----

class GtkPlatformImpl final : public Platform {
 public:
  GtkPlatformImpl(const AppContext& context, CommandHandler dispatcher, GtkPlatformOptions options)
      : context_(context),
        dispatcher_(std::move(dispatcher)),
        pool_(make_detached_thread_pool()),
        opener_(options.opener ? std::move(options.opener) : std::make_unique<UnavailableOpener>()),
        report_paint_(options.report_first_paint) {}

  bool init_web_context();

  MainThread& main_thread() override { return main_; }
  BlockingPool& blocking_pool() override { return *pool_; }
  const Clock& clock() const override { return system_clock_source(); }

  std::shared_ptr<WebViewWindow> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  PlatformResult<std::shared_ptr<WebViewWindow>> create_window(const WindowSpec& spec,
                                                                WebViewCallbacks callbacks) override;
  void set_window_event_handler(WindowEventHandler handler) override { window_handler_ = std::move(handler); }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    for (auto& [_, w] : windows_) (void)w->emit(event, payload);
  }
  PlatformResult<> install_app_menu(const AppMenu& menu, MenuHandler handler) override;
  PlatformResult<std::shared_ptr<Tray>> create_tray(TraySpec) override {
    return std::unexpected(platform_error("tray_unavailable", "The tray icon is not available in this build."));
  }
  Notifier& notifier() override { return notifier_; }
  LaunchAtLogin& launch_at_login() override { return launch_; }
  SystemOpener& opener() override { return *opener_; }
  PlatformResult<> show_application() override {
    for (auto& [_, w] : windows_) (void)w->show();
    return {};
  }
  int run_event_loop(std::function<void()> on_ready) override {
    (void)main_.post(std::move(on_ready));
    // A termination request ends the loop like the Quit item: windows go, the exit code is 0.
    auto on_signal = [](gpointer data) -> gboolean {
      static_cast<GtkPlatformImpl*>(data)->request_exit(0);
      return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_signal, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);
    main_.mark_ended();
    return exit_code_;
  }
  bool request_exit(int code) override {
    exit_code_ = code;
    if (main_.is_main_thread()) {
      gtk_main_quit();
      return true;
    }
    return main_.post([] { gtk_main_quit(); });
  }

  // Called by windows.
  const AppContext& context() const { return context_; }
  const CommandHandler& dispatcher() const { return dispatcher_; }
  JSCContext* js_context() { return js_context_.get(); }
  bool handle_close(GtkWebWindow& window) {
    if (!window_handler_) return false;
    WindowEvent event{WindowEventKind::CloseRequested, false};
    window_handler_(window, event);
    return event.prevent_default;
  }
  void forget_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto keep = it->second;  // outlives the erase while its destroy handler returns
    windows_.erase(it);
    if (windows_.empty()) {
      exit_code_ = 0;
      gtk_main_quit();  // nothing keeps the application once its last window has closed
    }
  }
  void dispatch_menu(const std::string& id) {
    if (menu_handler_) menu_handler_(id);
  }
  void run_standard(StandardItem item);
  void report_paint() {
    std::fprintf(stderr, "QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT=1\n");
    std::fflush(stderr);
  }

 private:
  void serve(WebKitURISchemeRequest* request);
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);

  const AppContext& context_;
  CommandHandler dispatcher_;
  GtkMainThread main_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<SystemOpener> opener_;
  UnavailableNotifier notifier_;
  UnavailableLaunchAtLogin launch_;
  bool report_paint_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<JSCContext> js_context_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
  WindowEventHandler window_handler_;
  std::optional<AppMenu> menu_;
  MenuHandler menu_handler_;
  int exit_code_ = 0;
};

// ---- serving our scheme ----

bool GtkPlatformImpl::init_web_context() {
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  js_context_ = GObjectPtr<JSCContext>::adopt(jsc_context_new());
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkPlatformImpl*>(self)->serve(request); },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  return true;
}

void GtkPlatformImpl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/index.html";
  std::optional<std::vector<std::uint8_t>> body;
  // One host serves everything: another host on our scheme is another origin and gets nothing.
  if (uri != nullptr && is_app_page_url(uri) && context_.assets) body = context_.assets->get(path);
  if (!body) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto* data = new std::vector<std::uint8_t>(std::move(*body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, data));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Setting the headers replaces all of them, the content type included: it goes on the object.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string mime(asset_mime_type(path));
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  std::string csp = context_.config.csp;
  for (const auto& hash : context_.assets->script_hashes(path)) csp += " " + hash;
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- windows ----

PlatformResult<std::shared_ptr<WebViewWindow>> GtkPlatformImpl::create_window(const WindowSpec& spec,
                                                                               WebViewCallbacks callbacks) {
  if (windows_.contains(spec.label)) {
    return std::unexpected(platform_error("window_exists", "A window with this label already exists."));
  }
  auto window = std::make_shared<GtkWebWindow>(*this, spec.label, std::move(callbacks));
  if (auto built = window->build(spec, web_context_.get(), report_paint_); !built) {
    return std::unexpected(built.error());
  }
  windows_[spec.label] = window;
  if (menu_) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    window->attach_menu_bar(build_menu_bar(accel), accel);
    g_object_unref(accel);  // the window holds it
  }
  return std::shared_ptr<WebViewWindow>(window);
}

PlatformResult<> GtkWebWindow::build(const WindowSpec& spec, WebKitWebContext* context, bool report_paint) {
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(content_.get(), "script-message-with-reply-received::tavikBridge",
                   G_CALLBACK(on_bridge_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeMessageHandler,
                                                                              nullptr)) {
    return std::unexpected(platform_error("bridge_unavailable", "The web bridge could not be registered."));
  }
  if (report_paint) {
    WebKitUserScript* paint = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), paint);
    webkit_user_script_unref(paint);
    g_signal_connect(content_.get(), "script-message-received::tavikPaint", G_CALLBACK(on_paint_message), this);
    webkit_user_content_manager_register_script_message_handler(content_.get(), kPaintHandler);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_width);
    geometry.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_decorated(window_, spec.decorations);
  if (spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
          default_window_icon().data(), GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSide, kDefaultIconSide,
          kDefaultIconSide * 4, nullptr, nullptr))) {
    gtk_window_set_icon(window_, icon.get());
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  std::string url = spec.url.find("://") == std::string::npos ? std::string(kAppOrigin) + "/" + spec.url : spec.url;
  webkit_web_view_load_uri(view_, url.c_str());
  if (spec.maximized) gtk_window_maximize(window_);
  if (spec.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (spec.focus) gtk_window_present(window_);
  }
  return {};
}

GtkWebWindow::~GtkWebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

void GtkWebWindow::attach_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
  if (!window_) return;
  gtk_window_add_accel_group(window_, accel);
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

PlatformResult<> GtkWebWindow::navigate(const std::string& url) {
  if (!view_) return std::unexpected(window_gone());
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

std::optional<std::string> GtkWebWindow::current_url() const {
  if (!view_) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

PlatformResult<> GtkWebWindow::eval(const std::string& script) {
  if (!view_) return std::unexpected(window_gone());
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

PlatformResult<> GtkWebWindow::emit(const std::string& event, const nlohmann::json& payload) {
  if (!view_) return std::unexpected(window_gone());
  if (!may_receive_events(caller())) return {};  // only our own pages hear our events
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return {};
  for (const auto& listener : it->second) {
    nlohmann::json message = {{"event", event}, {"id", listener.event_id}, {"payload", payload}};
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "handler", "s", std::to_string(listener.handler).c_str());
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    g_variant_dict_insert(&args, "message", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "window.__QEN_TAVIK_BRIDGE__.runCallback(Number(handler), JSON.parse(message));", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return {};
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  LoadStage stage = LoadStage::Started;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      stage = LoadStage::Started;
      // A new page starts: the old page's subscriptions end, and no caller counts as committed.
      self->listeners_.clear();
      self->committed_url_.clear();
      break;
    case WEBKIT_LOAD_REDIRECTED: stage = LoadStage::Redirected; break;
    case WEBKIT_LOAD_COMMITTED:
      stage = LoadStage::Committed;
      self->listeners_.clear();
      self->committed_url_ = uri ? uri : "";
      break;
    case WEBKIT_LOAD_FINISHED: stage = LoadStage::Finished; break;
  }
  if (self->callbacks_.on_page_load) self->callbacks_.on_page_load(uri ? uri : "", stage);
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string target = request ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (self->callbacks_.on_new_window) self->callbacks_.on_new_window(target);
    webkit_policy_decision_ignore(decision);  // new windows are always refused
    return TRUE;
  }
  if (self->callbacks_.allow_navigation && !self->callbacks_.allow_navigation(target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (self->callbacks_.on_new_window && request) self->callbacks_.on_new_window(webkit_uri_request_get_uri(request));
  return nullptr;
}

void GtkWebWindow::on_paint_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->paint_reported_ || !is_app_page_url(self->committed_url_)) return;
  self->paint_reported_ = true;
  self->platform_.report_paint();
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  return self->platform_.handle_close(*self) ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->box_ = nullptr;
  self->platform_.forget_window(self->label_);
}

// ---- the bridge ----

namespace {

// Holds a reply until the command settles; the answer is given on the main thread.
// It owns one reference to the reply: built in place, never copied, so the reference is dropped
// exactly once (a second drop would let WebKit answer the page itself before the command does).
struct PendingReply {
  PendingReply(GtkMainThread* main_thread, WebKitScriptMessageReply* message_reply, GObjectPtr<JSCContext> context)
      : main(main_thread), reply(webkit_script_message_reply_ref(message_reply)), js(std::move(context)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  GtkMainThread* main;
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
};

// The event name and one unsigned number (the handler or the event id) of a subscription call.
std::optional<std::pair<std::string, std::uint64_t>> event_args(const nlohmann::json& args, const char* number_key) {
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains(number_key) ||
      !args[number_key].is_number_unsigned()) {
    return std::nullopt;
  }
  return std::pair{args["event"].get<std::string>(), args[number_key].get<std::uint64_t>()};
}

// The envelope keeps the reply's member order: the page sees the writer's order.
void send_envelope(const std::shared_ptr<PendingReply>& pending, bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = value;
  std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto deliver = [pending, text] {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(pending->js.get(), text.c_str()));
    webkit_script_message_reply_return_value(pending->reply, value.get());
  };
  if (pending->main->is_main_thread()) {
    deliver();
  } else {
    (void)pending->main->post(deliver);
  }
}

}  // namespace

gboolean GtkWebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  self->handle_bridge_message(text ? text.get() : "", reply);
  return TRUE;
}

void GtkWebWindow::handle_bridge_message(const std::string& text, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(static_cast<GtkMainThread*>(&platform_.main_thread()), reply,
                                                GObjectPtr<JSCContext>::retain(platform_.js_context()));
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    send_envelope(pending, false, "The bridge message is not valid.");
    return;
  }
  std::string command = message["command"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  BridgeDecision decision = check_bridge_call(caller(), command, platform_.context());
  switch (decision.route) {
    case BridgeRoute::Refuse:
      send_envelope(pending, false, decision.refusal);
      return;
    case BridgeRoute::EventListen: {
      auto parsed = event_args(args, "handler");
      if (!parsed) {
        send_envelope(pending, false, "invalid args for command plugin:event|listen");
        return;
      }
      std::uint64_t id = next_event_id_++;
      listeners_[parsed->first].push_back({id, parsed->second});
      send_envelope(pending, true, id);
      return;
    }
    case BridgeRoute::EventUnlisten: {
      auto parsed = event_args(args, "eventId");
      if (!parsed) {
        send_envelope(pending, false, "invalid args for command plugin:event|unlisten");
        return;
      }
      std::uint64_t id = parsed->second;
      std::erase_if(listeners_[parsed->first], [id](const Listener& l) { return l.event_id == id; });
      send_envelope(pending, true, nullptr);
      return;
    }
    case BridgeRoute::Dispatch:
      break;
  }
  CommandInvocation call;
  call.command = command;
  call.args = std::move(args);
  call.caller = caller();
  call.resolver = std::make_shared<Resolver>(
      [pending](bool ok, nlohmann::ordered_json value) { send_envelope(pending, ok, value); });
  const auto& dispatcher = platform_.dispatcher();
  bool handled = false;
  try {
    handled = dispatcher && dispatcher(call);
  } catch (...) {
    call.resolver->reject("The command failed unexpectedly.");
    return;
  }
  if (!handled) call.resolver->reject("Command " + command + " not found");
}

// ---- the application menu ----

namespace {

struct MenuAction {
  GtkPlatformImpl* platform;
  std::string id;
  StandardItem standard;
};

std::string accelerator_to_gtk(std::string_view accel) {
  std::string out;
  std::string_view rest = accel;
  constexpr std::string_view kCmd = "CmdOrCtrl+";
  if (rest.starts_with(kCmd)) {
    out = "<Control>";
    rest.remove_prefix(kCmd.size());
  }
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

}  // namespace

PlatformResult<> GtkPlatformImpl::install_app_menu(const AppMenu& menu, MenuHandler handler) {
  if (menu.submenus.empty()) return std::unexpected(platform_error("menu_empty", "The menu has no entries."));
  bool replacing = menu_.has_value();
  menu_ = menu;
  menu_handler_ = std::move(handler);
  if (replacing) return std::unexpected(platform_error("menu_installed", "The application menu is already installed."));
  for (auto& [_, window] : windows_) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    window->attach_menu_bar(build_menu_bar(accel), accel);
    g_object_unref(accel);
  }
  return {};
}

GtkWidget* GtkPlatformImpl::build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_->submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel);
    for (const auto& entry : sub.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(list), gtk_separator_menu_item_new());
        continue;
      }
      bool standard = entry.kind == MenuEntry::Kind::Standard;
      std::string text = standard && entry.text.empty() ? standard_text(entry.standard, menu_->about) : entry.text;
      GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      std::string accel_text = standard ? standard_accelerator(entry.standard) : accelerator_to_gtk(entry.accelerator);
      if (!accel_text.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel_text.c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      auto* action = new MenuAction{this, entry.id, standard ? entry.standard : StandardItem::None};
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<MenuAction*>(data);
            if (a->standard != StandardItem::None) {
              a->platform->run_standard(a->standard);
            } else {
              a->platform->dispatch_menu(a->id);
            }
          }),
          action, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void GtkPlatformImpl::run_standard(StandardItem item) {
  auto main = windows_.find("main");
  WebKitWebView* view = main == windows_.end() ? nullptr : main->second->web_view();
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item) {
    case StandardItem::About: {
      const AboutInfo& about = menu_->about;
      const char* authors[] = {about.authors.c_str(), nullptr};
      gtk_show_about_dialog(nullptr, "program-name", about.name.c_str(), "version",
                            about.version.c_str(), "comments", about.description.c_str(), "authors", authors,
                            nullptr);
      break;
    }
    case StandardItem::Quit: (void)request_exit(0); break;
    case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::None: break;
  }
}

}  // namespace

PlatformResult<std::unique_ptr<Platform>> create_gtk_platform(const AppContext& context, CommandHandler dispatcher,
                                                             GtkPlatformOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(platform_error(
        "display_unavailable",
        "No graphical display could be opened (DISPLAY and WAYLAND_DISPLAY name none that answers)."));
  }
  auto platform = std::make_unique<GtkPlatformImpl>(context, std::move(dispatcher), std::move(options));
  platform->init_web_context();
  return std::unique_ptr<Platform>(std::move(platform));
}

}  // namespace tavik::gtk
