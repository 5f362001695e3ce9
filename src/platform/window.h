// The main window and its web view, and the window events the close handler sees.
// Every operation runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace tavik {

enum class LoadStage { Started, Redirected, Committed, Finished };

// The three web-view callbacks set-up installs on the main window. All run on the main thread.
struct WebViewCallbacks {
  std::function<void(const std::string& url, LoadStage stage)> on_page_load;
  // True: the web view may open the target. Unset: every navigation is allowed.
  std::function<bool(const std::string& url)> allow_navigation;
  // A page asked for a new window; the platform always refuses to open one.
  std::function<void(const std::string& url)> on_new_window;
};

// What a window is created from (the main window's configuration maps onto this).
struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";  // relative: an embedded asset; else an absolute address
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
};

class WebViewWindow {
 public:
  virtual ~WebViewWindow() = default;
  virtual std::string label() const = 0;
  virtual PlatformResult<> show() = 0;
  virtual PlatformResult<> hide() = 0;
  virtual PlatformResult<> focus() = 0;
  // Shows, unminimises and focuses the window for something the user asked for just now in
  // another program (a notice or the tray clicked, the application launched again). A window
  // system that holds back windows asking to be raised without a user's action takes this one
  // as that action. Each step runs even when one before it failed; the first failure is answered.
  virtual PlatformResult<> bring_forward() {
    auto shown = show();
    auto restored = unminimize();
    auto focused = focus();
    if (!shown) return shown;
    return restored ? focused : restored;
  }
  virtual PlatformResult<> minimize() = 0;
  virtual PlatformResult<> unminimize() = 0;
  virtual PlatformResult<> maximize() = 0;
  virtual PlatformResult<> unmaximize() = 0;
  virtual PlatformResult<bool> is_maximized() const = 0;
  virtual PlatformResult<bool> is_visible() const = 0;
  // Sends the window a close request, as the title bar's close button does (the close handler runs).
  virtual PlatformResult<> request_close() = 0;
  // The web view: navigate, its current (committed) address, evaluate a script, emit an event.
  virtual PlatformResult<> navigate(const std::string& url) = 0;
  virtual std::optional<std::string> current_url() const = 0;
  // A page of another site the window is likely to be led to next (the Core's dashboard once the
  // Core is ready): the window may load it out of sight, so that navigating to exactly that
  // address shows it at once. Nothing is shown and nothing is navigated; a window that does not
  // prepare pages ignores it.
  virtual void prepare_page(const std::string& url) { (void)url; }
  virtual PlatformResult<> eval(const std::string& script) = 0;
  // Delivers {event, id, payload} to this page's listeners; only the application's own pages
  // receive events, so an emit to another page is dropped without an error.
  virtual PlatformResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// A window-level event the close handler sees.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool prevent_default = false;  // set by a handler to keep the window from closing
};
using WindowEventHandler = std::function<void(WebViewWindow& window, WindowEvent& event)>;

}  // namespace tavik
