// A top-level GTK window holding a web view with the injected bridge. Leaving our own page for
// another site's (the Core's dashboard) moves to a web view of its own, so that page runs in a web
// process of its own and our interface's heap ends with the view that held it: the first such
// view is made once our start-up page has loaded, or as soon as a page is prepared (its process
// starts meanwhile; later ones on demand), lies beneath until its page has painted, and then the
// old view goes. A page the window
// is told it will likely be led to next (prepare_page: the Core's dashboard once the Core is
// ready) loads in that first view beneath ours, out of sight, so a navigation to exactly that
// address shows it at once while it is recent (prepared_view.h); any other address, or a
// prepared page grown old, gets a fresh view as before. Its public
// operations may be called from any thread: off the main thread, commands are posted there and
// questions (is_visible, current_url, ...) wait for its answer with a time-out. The web views' and
// the window's signal handlers are disconnected when the window is destroyed or let go of, so no
// callback reaches a freed object. The last reference may be dropped on any thread: the object
// is deleted on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/bridge.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/prepared_view.h"
#include "platform/window_fit.h"

namespace tavik::gtk {

class GtkWebWindow;

// What a window reports to the platform that made it (main thread).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The title bar's close button or request_close; true keeps the window.
  virtual bool window_close_requested(GtkWebWindow& window) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  // Automated start-up measurements: our interface painted for the first time, or another page
  // (the dashboard) painted after its load committed; `origin` is that page's origin only.
  virtual void first_paint() = 0;
  virtual void page_painted(const std::string& origin) = 0;
};

// What a window borrows from the platform; all of it outlives the window's live use.
struct WindowParts {
  WindowHost& host;
  std::shared_ptr<GtkMainThread> main;
  ReplyBook& replies;
  const WebContent& content;
  const CommandHandler& dispatcher;
  const Clock& clock;  // how old a prepared page is
};

class GtkWebWindow final : public WebViewWindow, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // Main thread: the window with its web view, loading spec's address.
  static PlatformResult<std::shared_ptr<GtkWebWindow>> create(const WindowParts& parts, const WindowSpec& spec,
                                                              WebViewCallbacks callbacks, WebKitWebContext* context,
                                                              bool report_paint);
  ~GtkWebWindow() override;

  std::string label() const override { return label_; }
  PlatformResult<> show() override;
  PlatformResult<> hide() override;
  PlatformResult<> focus() override;
  PlatformResult<> bring_forward() override;
  PlatformResult<> minimize() override;
  PlatformResult<> unminimize() override;
  PlatformResult<> maximize() override;
  PlatformResult<> unmaximize() override;
  PlatformResult<bool> is_maximized() const override;
  PlatformResult<bool> is_visible() const override;
  PlatformResult<> request_close() override;
  PlatformResult<> navigate(const std::string& url) override;
  std::optional<std::string> current_url() const override;
  void prepare_page(const std::string& url) override;
  PlatformResult<> eval(const std::string& script) override;
  PlatformResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) override;

  // Main thread only.
  void attach_menu_bar(GtkWidget* bar, GtkAccelGroup* accel);
  WebKitWebView* web_view() const;
  // Disconnects every handler and destroys the window; the object stays, inert.
  void close_now();

 private:
  GtkWebWindow(const WindowParts& parts, std::string label, WebViewCallbacks callbacks);
  PlatformResult<> build(const WindowSpec& spec, WebKitWebContext* context, bool report_paint);
  // The opening size and place on the monitor's work area (main thread, before the window shows).
  void place(const WindowSpec& spec);

  // Runs op on the main thread: now when called there, else posted (its result is dropped).
  template <class Op>
  PlatformResult<> on_main(Op op);
  // Runs a question on the main thread and waits for its answer.
  template <class T, class Op>
  PlatformResult<T> ask_main(Op op) const;
  template <class F>
  PlatformResult<> with_window(F&& f);
  // One web view and what the window knows of its page.
  struct PageView {
    WebKitWebView* view = nullptr;  // owned by the window's widgets, or by `held` while outside them
    GObjectPtr<WebKitWebView> held;
    GObjectPtr<WebKitUserContentManager> content;
    std::string committed_url;  // empty while no page of it counts as committed
    bool page_paint_reported = false;  // for the committed page that is not ours
    bool blank_loaded = false;  // the spare's empty page has finished loading
    PreparedPage prepared;  // the spare's page of another site, loaded out of sight
  };
  PlatformResult<PageView> make_view();
  PageView* page_of(WebKitWebView* view);
  PageView* page_of(WebKitUserContentManager* manager);
  void disconnect(PageView& page);
  void disconnect_handlers();
  CallerWebView caller() const { return {label_, current_.committed_url}; }
  // The current view shows our page, or loads it as its first.
  bool on_our_page() const;
  // Our own page has loaded before any other site's, or a page was prepared while it loads: the
  // spare view for that site's page starts its process.
  void prepare_spare();
  void drop_spare(PageView& spare);
  // The spare loads the prepared address beneath the current view, where it lays out at the
  // window's size and paints unseen.
  void load_prepared();
  // Navigation to the address the spare has loaded: the spare becomes the current view as it is.
  void take_prepared();
  // Navigation to the address the spare loaded too long ago: the spare becomes the current view,
  // its page reloading beneath ours. False when that page is not one to reload.
  bool reload_prepared(const std::string& url);
  // A view beneath the current one, shown, so that its page lays out at the window's size and
  // paints while ours stays in sight.
  void place_beneath(PageView& page);
  // `next` becomes the current view and the current one the view being left.
  void swap_in(PageView next);
  // Reports the current page's paint once the window has drawn a frame with it in sight.
  void report_page_paint_after_frame();
  // Loads url in a view of its own when the current view shows our page and url is not ours.
  bool move_to_own_view(const std::string& url);
  // The current view's new page has painted (or finished loading): the view it replaces goes.
  void finish_move();

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_paint_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static gboolean on_draw(GtkWidget* widget, cairo_t*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer self);

  WindowHost& host_;
  std::shared_ptr<GtkMainThread> main_;
  const WebContent& content_;
  const Clock& clock_;
  std::string label_;
  WebViewCallbacks callbacks_;
  GtkBridge bridge_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* stage_ = nullptr;  // an overlay: the view being left lies above the current one
  GObjectPtr<WebKitWebContext> context_;
  bool report_paint_ = false;
  PageView current_;  // the view every operation acts on
  PageView leaving_;  // still shown above current_ until current_'s new page has painted
  PageView spare_;    // its process started, for the next page of another site: outside the widgets,
                      // or beneath the current view while it holds a prepared page
  std::string prepared_url_;  // asked for before the spare could load it
  bool left_ours_ = false;  // a page of another site has had a view of its own
  bool paint_reported_ = false;
  std::optional<WindowFitRequest> fit_;  // how the window was fitted to its work area, if it was
  bool fit_centred_ = false;
};

// The error of an operation on a window that has been closed.
PlatformError window_gone();

// The window's member templates are defined here, not in web_window.cpp: the window's operations
// are split over more than one source (prepared_view.cpp posts through on_main), and each source
// that calls one must see its definition.
template <class Op>
PlatformResult<> GtkWebWindow::on_main(Op op) {
  if (main_->is_main_thread()) return op(*this);
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  bool posted = main_->post([weak, op = std::move(op)]() mutable {
    if (auto self = weak.lock()) (void)op(*self);
  });
  if (!posted) return std::unexpected(main_thread_gone());
  return {};
}

template <class T, class Op>
PlatformResult<T> GtkWebWindow::ask_main(Op op) const {
  if (main_->is_main_thread()) return op(*this);
  std::weak_ptr<const GtkWebWindow> weak = weak_from_this();
  auto answer = ask_main_thread<PlatformResult<T>>(*main_, [weak, op = std::move(op)]() -> PlatformResult<T> {
    auto self = weak.lock();
    if (!self) return std::unexpected(window_gone());
    return op(*self);
  });
  if (!answer) return std::unexpected(main_thread_late());
  return std::move(*answer);
}

template <class F>
PlatformResult<> GtkWebWindow::with_window(F&& f) {
  return on_main([f = std::forward<F>(f)](GtkWebWindow& self) -> PlatformResult<> {
    if (!self.window_) return std::unexpected(window_gone());
    f(self.window_);
    return {};
  });
}

}  // namespace tavik::gtk
