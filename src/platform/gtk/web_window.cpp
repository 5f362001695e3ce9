#include "platform/gtk/web_window.h"

#include <algorithm>

#include <gdk/gdkx.h>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/view_settings.h"
#include "platform/window_fit.h"
#include "support/url.h"

namespace tavik::gtk {

namespace {

constexpr const char* kPaintHandler = "tavikPaint";
constexpr const char* kPaintScript = R"JS((() => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
      window.webkit.messageHandlers.tavikPaint.postMessage(String(performance.now()))));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", report, { once: true });
  else report();
})();)JS";

// The frame is not known before the window manager has put one around the window: room for a
// usual title bar and borders is kept, and the real frame is checked once the window is mapped.
constexpr FrameExtents kExpectedFrame{4, 4, 34, 4};
// Without an X server GTK draws the frame itself (client-side decorations): the title bar, and
// around it a shadow that the compositor places and counts as part of the window.
constexpr FrameExtents kExpectedClientFrame{24, 24, 62, 24};
// A Wayland compositor tells its clients nothing of its panels: GDK's work area is the whole
// monitor, and a compositor that does not fit new windows itself (weston) puts one taller than
// the room beside its panel at the panel's edge, its bottom off the screen. Room for a usual
// panel is kept.
constexpr int kUnknownPanelRoom = 48;

bool on_x11(GtkWindow* window) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window))); }

// The monitor a new window opens on: the one under the pointer (as GTK centres), else the
// primary one.
GdkMonitor* opening_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
  }
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) return monitor;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

std::optional<ScreenRect> work_area_of(GdkMonitor* monitor, bool panels_known) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (!panels_known) area.height -= kUnknownPanelRoom;
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return ScreenRect{area.x, area.y, area.width, area.height};
}

// What lies around the content on each side: the window manager's frame (outside the window's
// surface) and the frame GTK draws itself (inside it, around the content's widget).
FrameExtents frame_around(GdkWindow* surface, GtkWidget* content) {
  GdkRectangle outer{};
  gdk_window_get_frame_extents(surface, &outer);
  int x = 0, y = 0;
  gdk_window_get_origin(surface, &x, &y);
  const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
  GtkAllocation inner{};
  gtk_widget_get_allocation(content, &inner);
  const int wm_left = std::max(0, x - outer.x), wm_top = std::max(0, y - outer.y);
  const int wm_right = std::max(0, outer.x + outer.width - x - width);
  const int wm_bottom = std::max(0, outer.y + outer.height - y - height);
  return {wm_left + inner.x, wm_right + width - inner.x - inner.width, wm_top + inner.y,
          wm_bottom + height - inner.y - inner.height};
}

// The user's click happened in another program (the notification server, the panel), so our
// process holds no input time newer than that program's. A window manager that prevents focus
// stealing keeps a window that asks without a time, or with the last time the user touched it,
// behind the window the user last used: the window would stay out of sight while the request
// runs. The X server's current time stands for the click's, which came just before it.
//
// The request may bring a token from that program (see platform/activation.h): set as the
// window's startup id before the present, GTK hands it to the compositor's xdg-activation on
// Wayland, and on X11 answers the launcher's startup notification with it, now when the window
// is mapped or when it maps, so that a launcher's busy cursor ends.
void raise_for_user(GtkWindow* w, const std::optional<std::string>& token) {
  if (token) gtk_window_set_startup_id(w, token->c_str());
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w));
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    time = gdk_x11_get_server_time(surface);
    // A hidden window is mapped again with this time as its user's last action.
    gdk_x11_window_set_user_time(surface, time);
  }
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present_with_time(w, time);
}

void add_user_script(WebKitUserContentManager* manager, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

PlatformError window_gone() { return platform_error("window_closed", "The window is no longer open."); }

GtkWebWindow::GtkWebWindow(const WindowParts& parts, std::string label, WebViewCallbacks callbacks)
    : host_(parts.host),
      main_(parts.main),
      content_(parts.content),
      clock_(parts.clock),
      label_(std::move(label)),
      callbacks_(std::move(callbacks)),
      bridge_(parts.replies, parts.content, parts.dispatcher) {}

PlatformResult<std::shared_ptr<GtkWebWindow>> GtkWebWindow::create(const WindowParts& parts, const WindowSpec& spec,
                                                                   WebViewCallbacks callbacks,
                                                                   WebKitWebContext* context, bool report_paint) {
  require_main_thread("GtkWebWindow::create");
  // Whoever drops the last reference, the window goes on the main thread. Once the loop has
  // ended nothing runs there again; by then the platform's teardown has made the window inert.
  std::weak_ptr<GtkMainThread> main = parts.main;
  std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(parts, spec.label, std::move(callbacks)),
                                       [main](GtkWebWindow* w) {
                                         auto thread = main.lock();
                                         if (thread && !thread->is_main_thread() && thread->post([w] { delete w; })) {
                                           return;
                                         }
                                         delete w;
                                       });
  if (auto built = window->build(spec, context, report_paint); !built) return std::unexpected(built.error());
  return window;
}

PlatformResult<GtkWebWindow::PageView> GtkWebWindow::make_view() {
  PageView page;
  page.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* manager = page.content.get();
  add_user_script(manager, kBridgeScript);
  g_signal_connect(manager, "script-message-with-reply-received::tavikBridge", G_CALLBACK(on_bridge_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeMessageHandler,
                                                                              nullptr)) {
    disconnect(page);
    return std::unexpected(platform_error("bridge_unavailable", "The web bridge could not be registered."));
  }
  // Every view reports its paints: a view that replaces another is shown once its page painted.
  add_user_script(manager, kPaintScript);
  g_signal_connect(manager, "script-message-received::tavikPaint", G_CALLBACK(on_paint_message), this);
  webkit_user_content_manager_register_script_message_handler(manager, kPaintHandler);

  page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                           "user-content-manager", manager, nullptr));
  page.held = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(page.view)));
  configure_view_settings(webkit_web_view_get_settings(page.view));
  g_signal_connect(page.view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(page.view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(page.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(page.view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(page.view, "draw", G_CALLBACK(on_draw), this);
  return page;
}

PlatformResult<> GtkWebWindow::build(const WindowSpec& spec, WebKitWebContext* context, bool report_paint) {
  context_ = GObjectPtr<WebKitWebContext>::retain(context);
  report_paint_ = report_paint;
  auto first = make_view();
  if (!first) return std::unexpected(first.error());
  current_ = std::move(*first);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  place(spec);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_width);
    geometry.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_decorated(window_, spec.decorations);
  const int side = content_.icon_side;
  if (side > 0 && content_.icon_rgba.size() == static_cast<std::size_t>(side) * side * 4) {
    // The pixbuf borrows the pixels; the window keeps its own scaled copies.
    if (auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            content_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4, nullptr, nullptr))) {
      gtk_window_set_icon(window_, icon.get());
    }
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  stage_ = gtk_overlay_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(stage_), GTK_WIDGET(current_.view));
  current_.held = {};  // the overlay holds it
  gtk_box_pack_end(GTK_BOX(box_), stage_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (fit_) g_signal_connect(window_, "map-event", G_CALLBACK(on_first_map), this);

  std::string url = spec.url.find("://") == std::string::npos ? content_.origin + "/" + spec.url : spec.url;
  webkit_web_view_load_uri(current_.view, url.c_str());
  if (spec.maximized) gtk_window_maximize(window_);
  if (spec.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (spec.focus) gtk_window_present(window_);
  }
  // A second launch that came before this window existed left its token (nothing could be
  // raised then): the window shown now is raised with it; a window that starts hidden still
  // completes that launch's startup notification, so that the launcher's busy cursor ends.
  if (auto token = main_->activation_tokens().take()) {
    if (spec.visible) {
      raise_for_user(window_, token);
    } else {
      gdk_notify_startup_complete_with_id(token->c_str());
    }
  }
  return {};
}

void GtkWebWindow::place(const WindowSpec& spec) {
  const bool x11 = on_x11(window_);
  const auto area = spec.maximized ? std::nullopt : work_area_of(opening_monitor(window_), x11);
  if (!area) {
    gtk_window_set_default_size(window_, static_cast<int>(spec.width), static_cast<int>(spec.height));
    if (spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    return;
  }
  fit_ = WindowFitRequest{static_cast<int>(spec.width), static_cast<int>(spec.height), static_cast<int>(spec.min_width),
                          static_cast<int>(spec.min_height), *area, x11 ? kExpectedFrame : kExpectedClientFrame};
  fit_centred_ = spec.center;
  const WindowFit fit = fit_window(*fit_);
  gtk_window_set_default_size(window_, fit.width, fit.height);
  if (fit_centred_) gtk_window_move(window_, fit.x, fit.y);
}

gboolean GtkWebWindow::on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!self->fit_ || gdk == nullptr || gtk_window_is_maximized(self->window_)) return FALSE;
  WindowFitRequest request = *self->fit_;
  const WindowFit opened = fit_window(request);
  request.frame = frame_around(gdk, self->box_);
  WindowFit fit = fit_window(request);
  if (GDK_IS_X11_WINDOW(gdk)) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk, &outer);
    if (rect_within({outer.x, outer.y, outer.width, outer.height}, request.work_area)) return FALSE;
  } else {
    // Where the compositor put the window is not known (nor can it be moved): a window that grew
    // there could run off the screen, so it only shrinks to what its real frame leaves.
    fit.width = std::min(fit.width, opened.width);
    fit.height = std::min(fit.height, opened.height);
    if (fit.width == opened.width && fit.height == opened.height) return FALSE;
  }
  // The real frame is larger than the room kept for it: fit again with it.
  gtk_window_resize(self->window_, fit.width, fit.height);
  if (self->fit_centred_) gtk_window_move(self->window_, fit.x, fit.y);
  return FALSE;
}

GtkWebWindow::~GtkWebWindow() {
  if (window_ != nullptr || current_.view != nullptr || leaving_.view != nullptr || spare_.view != nullptr) close_now();
}

GtkWebWindow::PageView* GtkWebWindow::page_of(WebKitWebView* view) {
  for (PageView* page : {&current_, &leaving_, &spare_}) {
    if (view != nullptr && page->view == view) return page;
  }
  return nullptr;
}

GtkWebWindow::PageView* GtkWebWindow::page_of(WebKitUserContentManager* manager) {
  for (PageView* page : {&current_, &leaving_, &spare_}) {
    if (manager != nullptr && page->content.get() == manager) return page;
  }
  return nullptr;
}

void GtkWebWindow::disconnect(PageView& page) {
  if (page.view) g_signal_handlers_disconnect_by_data(page.view, this);
  if (page.content) g_signal_handlers_disconnect_by_data(page.content.get(), this);
}

void GtkWebWindow::disconnect_handlers() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  for (PageView* page : {&current_, &leaving_, &spare_}) disconnect(*page);
}

void GtkWebWindow::close_now() {
  require_main_thread("GtkWebWindow::close_now");
  disconnect_handlers();
  GtkWindow* window = std::exchange(window_, nullptr);
  box_ = nullptr;
  stage_ = nullptr;
  drop_spare(spare_);
  if (window) gtk_widget_destroy(GTK_WIDGET(window));
  current_ = {};
  leaving_ = {};
  context_ = {};  // the object itself may be let go of on another thread
}

void GtkWebWindow::place_beneath(PageView& page) {
  gtk_overlay_add_overlay(GTK_OVERLAY(stage_), GTK_WIDGET(page.view));
  gtk_overlay_reorder_overlay(GTK_OVERLAY(stage_), GTK_WIDGET(page.view), 0);
  page.held = {};  // the overlay holds it
  gtk_widget_show(GTK_WIDGET(page.view));
}

void GtkWebWindow::swap_in(PageView next) {
  prepared_url_.clear();  // later moves make their view when they come
  webkit_web_view_stop_loading(current_.view);
  leaving_ = std::exchange(current_, std::move(next));
  left_ours_ = true;
  // As when a new page starts in one view: the old page's subscriptions and calls end.
  leaving_.committed_url.clear();
  bridge_.forget_listeners();
}

void GtkWebWindow::report_page_paint_after_frame() {
  auto url = parse_url(current_.committed_url);
  if (!report_paint_ || current_.page_paint_reported || !window_ || !url) return;
  current_.page_paint_reported = true;
  // The page painted while out of sight: it counts once the window has drawn a frame showing it.
  struct Pending {
    std::weak_ptr<GtkWebWindow> window;
    std::string origin;
    gulong id = 0;
  };
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
  if (clock == nullptr) {
    host_.page_painted(url->origin());
    return;
  }
  auto* pending = new Pending{weak_from_this(), url->origin()};
  auto after_paint = +[](GdkFrameClock* frame_clock, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    auto self = p->window.lock();
    const std::string origin = p->origin;
    g_signal_handler_disconnect(frame_clock, p->id);  // frees p
    if (self) self->host_.page_painted(origin);
  };
  pending->id = g_signal_connect_data(clock, "after-paint", G_CALLBACK(after_paint), pending,
                                      +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                                      GConnectFlags(0));
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

bool GtkWebWindow::move_to_own_view(const std::string& url) {
  if (leaving_.view || !stage_ || !content_.is_own_page || !content_.is_own_page(current_.committed_url) ||
      content_.is_own_page(url)) {
    return false;
  }
  if (spare_.prepared.shows(url, clock_.steady_now())) {
    take_prepared();
    return true;
  }
  if (reload_prepared(url)) return true;
  PageView next = std::exchange(spare_, {});
  if (!next.blank_loaded || !next.prepared.empty()) {
    // Still loading its empty page, whose late events would reach the page that replaces it, or
    // holding another page than the one asked for.
    drop_spare(next);
    auto made = make_view();
    if (!made) return false;
    next = std::move(*made);
  }
  place_beneath(next);
  swap_in(std::move(next));
  webkit_web_view_load_uri(current_.view, url.c_str());
  return true;
}

void GtkWebWindow::finish_move() {
  if (!leaving_.view) return;
  const bool had_focus = gtk_widget_is_focus(GTK_WIDGET(leaving_.view));
  PageView old = std::exchange(leaving_, {});
  disconnect(old);
  // Its page closes with it, and with the last page its web process ends.
  gtk_widget_destroy(GTK_WIDGET(old.view));
  gtk_widget_queue_draw(GTK_WIDGET(current_.view));  // no longer covered: its first drawing
  if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(current_.view));
}

PlatformResult<> GtkWebWindow::show() { return with_window([](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); }); }
PlatformResult<> GtkWebWindow::hide() { return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
PlatformResult<> GtkWebWindow::focus() { return with_window([](GtkWindow* w) { gtk_window_present(w); }); }
PlatformResult<> GtkWebWindow::bring_forward() {
  return with_window([main = main_](GtkWindow* w) { raise_for_user(w, main->activation_tokens().take()); });
}

PlatformResult<> GtkWebWindow::minimize() { return with_window([](GtkWindow* w) { gtk_window_iconify(w); }); }
PlatformResult<> GtkWebWindow::unminimize() { return with_window([](GtkWindow* w) { gtk_window_deiconify(w); }); }
PlatformResult<> GtkWebWindow::maximize() { return with_window([](GtkWindow* w) { gtk_window_maximize(w); }); }
PlatformResult<> GtkWebWindow::unmaximize() { return with_window([](GtkWindow* w) { gtk_window_unmaximize(w); }); }
PlatformResult<> GtkWebWindow::request_close() { return with_window([](GtkWindow* w) { gtk_window_close(w); }); }

PlatformResult<bool> GtkWebWindow::is_maximized() const {
  return ask_main<bool>([](const GtkWebWindow& self) -> PlatformResult<bool> {
    if (!self.window_) return std::unexpected(window_gone());
    return gtk_window_is_maximized(self.window_) != FALSE;
  });
}

PlatformResult<bool> GtkWebWindow::is_visible() const {
  return ask_main<bool>([](const GtkWebWindow& self) -> PlatformResult<bool> {
    if (!self.window_) return std::unexpected(window_gone());
    return gtk_widget_get_visible(GTK_WIDGET(self.window_)) != FALSE;
  });
}

std::optional<std::string> GtkWebWindow::current_url() const {
  auto answer = ask_main<std::optional<std::string>>(
      [](const GtkWebWindow& self) -> PlatformResult<std::optional<std::string>> {
        if (!self.current_.view) return std::optional<std::string>{};
        const char* uri = webkit_web_view_get_uri(self.current_.view);
        if (uri == nullptr || *uri == '\0') return std::optional<std::string>{};
        return std::optional<std::string>(uri);
      });
  return answer ? *answer : std::nullopt;
}

PlatformResult<> GtkWebWindow::navigate(const std::string& url) {
  return on_main([url](GtkWebWindow& self) -> PlatformResult<> {
    if (!self.current_.view) return std::unexpected(window_gone());
    if (!self.move_to_own_view(url)) webkit_web_view_load_uri(self.current_.view, url.c_str());
    return {};
  });
}

PlatformResult<> GtkWebWindow::eval(const std::string& script) {
  return on_main([script](GtkWebWindow& self) -> PlatformResult<> {
    if (!self.current_.view) return std::unexpected(window_gone());
    webkit_web_view_evaluate_javascript(self.current_.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

PlatformResult<> GtkWebWindow::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  return on_main([event, payload](GtkWebWindow& self) -> PlatformResult<> {
    if (!self.current_.view) return std::unexpected(window_gone());
    self.bridge_.emit(self.current_.view, self.caller(), event, payload);
    return {};
  });
}

void GtkWebWindow::attach_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
  require_main_thread("GtkWebWindow::attach_menu_bar");
  if (!window_) {
    g_object_ref_sink(bar);
    g_object_unref(bar);
    return;
  }
  gtk_window_add_accel_group(window_, accel);
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

WebKitWebView* GtkWebWindow::web_view() const {
  require_main_thread("GtkWebWindow::web_view");
  return current_.view;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  PageView* page = self->page_of(view);
  if (page == &self->spare_) {
    // Nobody's concern but the window's until the spare becomes the current view.
    if (!page->prepared.empty()) {
      page->prepared.note_load(event, self->clock_.steady_now());
    } else if (event == WEBKIT_LOAD_FINISHED) {
      page->blank_loaded = true;
      if (!self->prepared_url_.empty()) self->load_prepared();
    }
    return;
  }
  if (page != &self->current_) return;  // the page being left is nobody's concern
  const char* uri = webkit_web_view_get_uri(view);
  LoadStage stage = LoadStage::Started;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      stage = LoadStage::Started;
      // A new page starts: the old page's subscriptions end, and no caller counts as committed.
      self->bridge_.forget_listeners();
      page->committed_url.clear();
      break;
    case WEBKIT_LOAD_REDIRECTED: stage = LoadStage::Redirected; break;
    case WEBKIT_LOAD_COMMITTED:
      stage = LoadStage::Committed;
      self->bridge_.forget_listeners();
      page->committed_url = uri ? uri : "";
      page->page_paint_reported = false;
      break;
    case WEBKIT_LOAD_FINISHED:
      stage = LoadStage::Finished;
      // A page that never painted (a failed load among them) is shown all the same once done.
      self->finish_move();
      self->prepare_spare();
      break;
  }
  if (self->callbacks_.on_page_load) self->callbacks_.on_page_load(uri ? uri : "", stage);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A prepared page that did not load is not shown: the navigation loads it afresh.
  if (self->page_of(view) == &self->spare_ && !self->spare_.prepared.empty()) self->spare_.prepared.note_failed();
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string target = request ? webkit_uri_request_get_uri(request) : "";
  if (self->page_of(view) == &self->spare_) {
    // The spare loads its empty page, or the prepared page and others of its site, and nothing
    // else until it becomes the current view; it opens no window.
    const PreparedPage& prepared = self->spare_.prepared;
    const bool wanted = prepared.empty() ? target == "about:blank" : prepared.allows(target);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && wanted) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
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

GtkWidget* GtkWebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->page_of(view) == &self->spare_) return nullptr;  // a page out of sight opens nothing
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (self->callbacks_.on_new_window && request) self->callbacks_.on_new_window(webkit_uri_request_get_uri(request));
  return nullptr;
}

gboolean GtkWebWindow::on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Only the current view's committed page counts as the caller: the others have none.
  PageView* page = self->page_of(manager);
  const std::string committed = page ? page->committed_url : "";
  self->bridge_.handle_message(value, reply, {self->label_, committed});
  return TRUE;
}

void GtkWebWindow::on_paint_message(WebKitUserContentManager* manager, JSCValue*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  PageView* page = self->page_of(manager);
  if (page == &self->spare_) {
    page->prepared.note_paint();
    return;
  }
  if (page != &self->current_ || page->committed_url.empty()) return;
  // The current view has a committed page only once its new page committed: the view it replaces goes.
  self->finish_move();
  if (!self->report_paint_ || !self->content_.is_own_page) return;
  if (self->content_.is_own_page(page->committed_url)) {
    if (self->paint_reported_) return;
    self->paint_reported_ = true;
    self->host_.first_paint();
    return;
  }
  // Only the origin is told: the dashboard's address carries its session in the fragment.
  auto url = parse_url(page->committed_url);
  if (page->page_paint_reported || !url) return;
  page->page_paint_reported = true;
  self->host_.page_painted(url->origin());
}

gboolean GtkWebWindow::on_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A covered view is not drawn: the spare beneath the current view, and a new current view
  // beneath the page being left until its own page paints. Drawn, it makes our main thread wait
  // for its web process to take the view's size, up to half a second while that process is still
  // starting, and the window and every bridge call of our page stand still meanwhile (measured
  // with bench/startup: about 45 ms at every launch, the full half second at one launch in five).
  // Its page loads and paints all the same; it is drawn once nothing covers it.
  const PageView* page = self->page_of(WEBKIT_WEB_VIEW(widget));
  const bool covered = page == &self->spare_ || (page == &self->current_ && self->leaving_.view != nullptr);
  return covered ? TRUE : FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  return self->host_.window_close_requested(*self) ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // The web view and its content manager may live on past the window (WebKit holds them):
  // nothing they emit may reach this object any more.
  self->disconnect_handlers();
  self->window_ = nullptr;
  self->box_ = nullptr;
  self->stage_ = nullptr;
  self->drop_spare(self->spare_);
  self->current_ = {};
  self->leaving_ = {};
  self->context_ = {};
  self->host_.window_destroyed(self->label_);  // may drop the platform's reference: nothing follows
}

}  // namespace tavik::gtk
