// The GTK 3 + WebKitGTK 4.1 platform: the GTK main loop as the main thread, windows holding one
// web view each, our custom scheme serving our pages' files with their headers, the injected
// bridge, and the application menu as a menu bar in the window. Create it on the thread that
// will run the loop. Window, web-view and menu calls from other threads hop to that thread.
// What it serves and whom the bridge lets in is handed over as plain data and functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tavik::gtk {

// One of our pages' files as the scheme answers it.
struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::string content_security_policy;
};

// Our pages: where they are served from, what is served, and what the bridge allows them.
struct WebContent {
  std::string scheme;  // e.g. "tavik"
  std::string origin;  // e.g. "tavik://localhost"; relative window addresses resolve against it
  // The file at a path key ("/index.html"); absent: not found.
  std::function<std::optional<ServedFile>(std::string_view path)> file;
  // True for an address of our own pages (only those are served).
  std::function<bool(std::string_view url)> is_own_page;
  // Who may call what over the bridge, and who hears events.
  std::function<BridgeDecision(const CallerWebView& caller, std::string_view command)> check_call;
  std::function<bool(const CallerWebView& page)> may_receive_events;
  // The windows' icon: icon_side × icon_side RGBA pixels; empty: none.
  std::vector<std::uint8_t> icon_rgba;
  int icon_side = 0;
};

struct GtkPlatformOptions {
  WebContent content;
  // Builds the system opener; unset: links cannot be opened (a clear failure text).
  std::unique_ptr<SystemOpener> opener;
  // The application name notification servers are told.
  std::string notification_app_name = "QEN Tavik";
  // The application's icon, a PNG file: on every notice, in the About window and as the windows'
  // icon (in place of the content's own picture); empty: none.
  std::string app_icon_path;
  // Launch at login; unset: every change fails with a clear text.
  std::unique_ptr<LaunchAtLogin> launch_at_login;
  // Print the first-paint line of automated start-up measurements on standard error.
  bool report_first_paint = false;
  // The clocks the platform hands out and its windows read; unset: the system's. It outlives the platform.
  const Clock* clock = nullptr;
};

// Fails with code "display_unavailable" when no display can be opened (never exits the process).
PlatformResult<std::unique_ptr<Platform>> create_gtk_platform(CommandHandler dispatcher, GtkPlatformOptions options);

}  // namespace tavik::gtk
