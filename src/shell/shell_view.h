// The screen the application's own interface shows (ShellView), its shared holder
// (ShellViewController), the two commands that read and set it, and the two helpers through which
// everything reaches the one main window (label "main"). set_shell_view may be called from any
// thread: the event goes out on the main thread.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace tavik {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kShellViewEvent = "desktop-shell-view";
inline constexpr const char* kScreenUnavailableMessage = "That screen is not available.";

enum class ShellView { Startup, Settings, Diagnostics };

std::string_view shell_view_name(ShellView view);
// Exact, case-sensitive match of a wire name; anything else is absent.
std::optional<ShellView> parse_shell_view(std::string_view name);

class ShellViewController {
 public:
  ShellView get() const;
  void set(ShellView view);

 private:
  mutable std::mutex mutex_;
  ShellView view_ = ShellView::Startup;
};

// Stores the view when the controller is managed, then tells every web view. A finished update
// session gives way: the user asked for another screen, and the session's result is no longer
// news (a running one keeps the window).
void set_shell_view(DesktopApp& app, ShellView view);
// Replaces a finished update session by the empty one and tells every web view; true when it did.
bool dismiss_finished_update_session(DesktopApp& app);

// The current screen's name as a JSON string; rejected (with the text) when no controller is managed.
std::expected<nlohmann::json, std::string> desktop_get_shell_view(DesktopApp& app);
// Resolves with null, or rejects with kScreenUnavailableMessage (or an argument error text).
std::expected<nlohmann::json, std::string> desktop_set_shell_view(DesktopApp& app, const nlohmann::json& args);

std::shared_ptr<WebViewWindow> main_webview_window(DesktopApp& app);
// Show, unminimise and focus the main window for the user's request made just now elsewhere (a
// notice, the tray, a second launch), so that it comes in front of the program the user was in;
// each failure ignored; nothing without the window.
void show_main_window(DesktopApp& app);

}  // namespace tavik
