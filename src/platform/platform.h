// What the desktop shell needs of a windowing framework, as interfaces: the main thread and its
// event loop, a blocking pool, named threads, the main window and its web view, the application
// menu, the tray, notifications, launch at login, the system opener, the clock, the application's
// services by name, and the command invocation that the web bridge hands to the dispatcher.
// gtk/ implements it for GTK 3 + WebKitGTK 4.1; fake_platform.h gives in-memory versions for tests.
// Window, web-view, menu and tray operations run on the main thread only: other threads post.
// Nothing here logs command arguments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/error.h"
#include "platform/launch_at_login.h"
#include "platform/menu.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/threads.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace tavik {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual MainThread& main_thread() = 0;
  virtual BlockingPool& blocking_pool() = 0;
  virtual const Clock& clock() const = 0;

  // Windows by label; absent when no such window exists.
  virtual std::shared_ptr<WebViewWindow> window(std::string_view label) = 0;
  virtual PlatformResult<std::shared_ptr<WebViewWindow>> create_window(const WindowSpec& spec,
                                                                        WebViewCallbacks callbacks) = 0;
  // The handler of window events (the close handler); set before the window is created.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Sends an event to every web view (our own pages only receive it).
  virtual void emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  virtual PlatformResult<> install_app_menu(const AppMenu& menu, MenuHandler handler) = 0;
  virtual PlatformResult<std::shared_ptr<Tray>> create_tray(TraySpec spec) = 0;
  virtual Notifier& notifier() = 0;
  virtual LaunchAtLogin& launch_at_login() = 0;
  virtual SystemOpener& opener() = 0;
  // The user's request made in another program came with this token (a second launch's): the
  // window raised next for it is presented with the token.
  virtual void offer_activation_token(std::string token) { (void)token; }

  // Makes the application visible again when it was hidden.
  virtual PlatformResult<> show_application() = 0;
  // Runs the event loop on the calling (main) thread; on_ready runs once inside it. Returns the
  // exit code given to request_exit (0 when the last window closed).
  virtual int run_event_loop(std::function<void()> on_ready) = 0;
  // Asks the event loop to end with this exit code; false when the request could not be delivered.
  virtual bool request_exit(int code) = 0;
};

}  // namespace tavik

#include "platform/desktop_app.h"
