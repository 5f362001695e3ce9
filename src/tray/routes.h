// The tray's dashboard routes: "Open QEN Tavik", "Review approvals" and a click on a review
// notice bring the main window forward and lead it to the Core's dashboard (start page or inbox)
// with a fresh scoped session address. The menu action runs on the main thread and returns at
// once; the request runs on a tray worker. The newest request wins (a ticket); nothing happens
// when the user moved the window elsewhere meanwhile. Checking the address and navigating run
// as one task on the main thread, so no navigation lock is held while waiting for it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tavik {

enum class TrayRoute : std::uint8_t { Home = 0, Inbox = 1 };

// Every dashboard page the Desktop leads the window to, with its word for the log and its path on
// the Core's dashboard. A Core (the demo one too) must answer a page at each path.
struct TrayRouteInfo {
  TrayRoute route;
  std::string_view word;
  std::string_view path;
};
inline constexpr std::array<TrayRouteInfo, 2> kTrayRoutes{{
    {TrayRoute::Home, "home", "/"},
    {TrayRoute::Inbox, "inbox", "/inbox"},
}};

std::string_view tray_route_word(TrayRoute route);
std::string_view tray_route_path(TrayRoute route);

inline constexpr const char* kUpdateOpenAlert =
    "window.alert('An update is open. Finish or close the update, then choose Review approvals again to open your "
    "inbox.');";

void open_tray_dashboard_route(DesktopApp& app, TrayRoute route);
void tray_dashboard_navigation(DesktopApp& app, std::uint64_t ticket, TrayRoute route, const std::string& address_at_click,
                               std::stop_token stop);
// On the main thread: validate, swap the allowed dashboard, navigate; the failure text otherwise.
std::expected<void, std::string> open_dashboard_route(DesktopApp& app, const std::string& address, TrayRoute route);
void record_tray_navigation(DesktopApp& app, TrayRoute route, std::string code, std::string detail);

}  // namespace tavik
