// A top-level GTK window holding one web view with the injected bridge. Its public operations may
// be called from any thread: off the main thread, commands are posted there and questions
// (is_visible, current_url, ...) wait for its answer with a time-out. The web view's and the
// window's signal handlers are disconnected when the window is destroyed or let go of, so no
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
  PlatformResult<> minimize() override;
  PlatformResult<> unminimize() override;
  PlatformResult<> maximize() override;
  PlatformResult<> unmaximize() override;
  PlatformResult<bool> is_maximized() const override;
  PlatformResult<bool> is_visible() const override;
  PlatformResult<> request_close() override;
  PlatformResult<> navigate(const std::string& url) override;
  std::optional<std::string> current_url() const override;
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
  CallerWebView caller() const { return {label_, committed_url_}; }
  void disconnect_handlers();

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_paint_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer self);

  WindowHost& host_;
  std::shared_ptr<GtkMainThread> main_;
  const WebContent& content_;
  std::string label_;
  WebViewCallbacks callbacks_;
  GtkBridge bridge_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  std::string committed_url_;
  bool paint_reported_ = false;
  bool page_paint_reported_ = false;  // for the committed page that is not ours
  std::optional<WindowFitRequest> fit_;  // how the window was fitted to its work area, if it was
  bool fit_centred_ = false;
};

}  // namespace tavik::gtk
