// The application menu (a menu bar in the main window here) and the tray menu's items, and the
// handlers of their events. The handlers run on the main thread. Actions that belong to other
// modules (bringing back our own interface, the tray update check, dashboard routes) come in
// through MenuActions so this module stays free of them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tavik {

struct MenuActions {
  std::function<void(DesktopApp&)> restore_native_frontend;
  std::function<void(DesktopApp&)> start_tray_update_check;
  std::function<void(DesktopApp&, const std::string& route)> open_tray_dashboard_route;  // "home" or "inbox"
};

AppMenu build_app_menu();
std::vector<MenuEntry> build_tray_menu_entries();

inline constexpr const char* kTrayIconId = "qen-tavik-desktop";
// The tray's theme icon: the full-colour one, installed under share/icons/hicolor/<n>x<n>/apps/ in
// the application folder, with "qen-tavik-desktop-symbolic" (scalable) beside it for hosts that
// ask for symbolic icons.
inline constexpr const char* kTrayIconName = "qen-tavik-desktop";
// How panels list the tray item: the application's name (the tooltip carries the status).
inline constexpr const char* kTrayTitle = "QEN Tavik";
// The full-colour application icon (the launcher entry's), a PNG in the application folder and
// in the build folder beside the executable: notices and the About window show it.
std::filesystem::path app_icon_file(const std::filesystem::path& bundle_root);
inline constexpr const char* kTrayInitialTooltip = "QEN Tavik \u2014 Starting local protection";
// A monochrome 64 x 64 RGBA shield outline on a transparent ground.
std::vector<std::uint8_t> tray_template_image();

void handle_app_menu_event(DesktopApp& app, const MenuActions& actions, const std::string& id);
void handle_tray_menu_event(DesktopApp& app, const MenuActions& actions, const std::string& id);
void handle_tray_icon_click(DesktopApp& app, const TrayIconEvent& event);

}  // namespace tavik
