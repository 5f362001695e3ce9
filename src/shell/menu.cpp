/*
 * Builds the application and tray menus as plain data and turns the ids of chosen entries back
 * into actions. Builders and handlers are tied together only by the id strings, so an id changed
 * on one side must change on the other. Minimize, zoom and close act on the main window directly,
 * while restoring the interface, update checks and dashboard routes go out through callbacks that
 * may be empty and are tested before each call. The tray picture is calculated, not loaded.
 */
#include "shell/menu.h"

#include <cmath>
#include <cstdlib>

#include "app_context/app_context.h"
#include "shell/shell_view.h"

namespace tavik {

AppMenu build_app_menu() {
  AppMenu menu;
  menu.about = {kProductName, kAppVersionText, kAppAuthors, kAppDescription};
  menu.submenus.push_back({kProductName,
                           {MenuEntry::standard_item(StandardItem::About, "About QEN Tavik"), MenuEntry::separator(),
                            MenuEntry::item("app-menu-settings", "Settings\u2026", "CmdOrCtrl+,"),
                            MenuEntry::item("app-menu-check-updates", "Check for Updates\u2026"),
                            MenuEntry::separator(), MenuEntry::standard_item(StandardItem::Quit, "Quit QEN Tavik")}});
  menu.submenus.push_back({"Edit",
                           {MenuEntry::standard_item(StandardItem::Undo), MenuEntry::standard_item(StandardItem::Redo),
                            MenuEntry::separator(), MenuEntry::standard_item(StandardItem::Cut),
                            MenuEntry::standard_item(StandardItem::Copy), MenuEntry::standard_item(StandardItem::Paste),
                            MenuEntry::standard_item(StandardItem::SelectAll)}});
  menu.submenus.push_back({"Window",
                           {MenuEntry::item("app-menu-minimize", "Minimize"), MenuEntry::item("app-menu-zoom", "Zoom"),
                            MenuEntry::item("app-menu-close", "Close", "CmdOrCtrl+W")}});
  return menu;
}

// The ids status and summary have no branch in handle_tray_menu_event, so those two entries only
// carry text.
std::vector<MenuEntry> build_tray_menu_entries() {
  return {MenuEntry::item("status", "Starting local protection", {}, false),
          MenuEntry::item("summary", "Preparing verified Core", {}, false),
          MenuEntry::separator(),
          MenuEntry::item("route-home", "Open QEN Tavik"),
          MenuEntry::item("route-inbox", "Review approvals"),
          MenuEntry::separator(),
          MenuEntry::item("core-update", "Check for Updates\u2026"),
          MenuEntry::separator(),
          MenuEntry::item("desktop-settings", "Settings\u2026"),
          MenuEntry::item("quit", "Quit QEN Tavik")};
}

std::filesystem::path app_icon_file(const std::filesystem::path& bundle_root) {
  return bundle_root / "share" / "icons" / "hicolor" / "256x256" / "apps" / "qen-tavik-desktop.png";
}

std::vector<std::uint8_t> tray_template_image() {
  constexpr int kSide = 64;
  std::vector<std::uint8_t> px(kSide * kSide * 4, 0);
  // Inside of a shield: flat top, straight sides down to y = 36, then tapering to a point.
  auto inside = [](double x, double y, double inset) {
    double top = 6 + inset, bottom = 60 - inset, half = 24 - inset;
    if (y < top || y > bottom) return false;
    // For the outer shape (inset 0), row 48 gives 24 * (60 - 48) / (60 - 36) = 12, half of the
    // full 24. Both insets in use keep bottom above 36, so the divisor is not zero.
    double width = y < 36 ? half : half * (bottom - y) / (bottom - 36);
    return std::abs(x - 31.5) <= width;
  };
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // In row 20 the outer shape covers x 8 to 55 and the inner one 13 to 50, which leaves 5
      // opaque pixels on each side. Only the alpha byte is written because the zero fill already
      // gives black.
      if (inside(x, y, 0) && !inside(x, y, 5)) px[(y * kSide + x) * 4 + 3] = 0xff;  // black, opaque
    }
  }
  return px;
}

namespace {
void settings_then_restore(DesktopApp& app, const MenuActions& actions) {
  set_shell_view(app, ShellView::Settings);
  if (actions.restore_native_frontend) actions.restore_native_frontend(app);
}
}  // namespace

void handle_app_menu_event(DesktopApp& app, const MenuActions& actions, const std::string& id) {
  if (id == "app-menu-settings") return settings_then_restore(app, actions);
  if (id == "app-menu-check-updates") {
    if (actions.start_tray_update_check) actions.start_tray_update_check(app);
    return;
  }
  // Unknown ids leave here, which lets the last else below stand for close alone.
  if (id != "app-menu-minimize" && id != "app-menu-zoom" && id != "app-menu-close") return;
  auto window = main_webview_window(app);
  if (!window) return;
  if (id == "app-menu-minimize") {
    (void)window->minimize();
  } else if (id == "app-menu-zoom") {
    // A window that gives no answer is treated as not maximized, so zoom then maximizes it.
    auto maximized = window->is_maximized();
    if (maximized && *maximized) {
      (void)window->unmaximize();
    } else {
      (void)window->maximize();
    }
  } else {
    (void)window->request_close();
  }
}

void handle_tray_menu_event(DesktopApp& app, const MenuActions& actions, const std::string& id) {
  if (id == "quit") {
    // Without a platform, or when it refuses the request, the process ends at once, and neither
    // destructors nor atexit handlers run.
    if (app.platform == nullptr || !app.platform->request_exit(0)) std::_Exit(0);
  } else if (id == "route-home" || id == "route-inbox") {
    if (actions.open_tray_dashboard_route) actions.open_tray_dashboard_route(app, id == "route-home" ? "home" : "inbox");
  } else if (id == "core-update" || id == "desktop-settings") {
    // The choice was made in the panel, another program: the window is brought forward as the
    // user's request before the screen it shows is worked out.
    show_main_window(app);
    if (id == "desktop-settings") {
      settings_then_restore(app, actions);
    } else if (actions.start_tray_update_check) {
      actions.start_tray_update_check(app);
    }
  }
}

void handle_tray_icon_click(DesktopApp& app, const TrayIconEvent& event) {
  // Only the release of the left button acts, so one press and release shows the window once.
  if (event.kind == TrayClickKind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace tavik
