// The GTK 3 + WebKitGTK 4.1 platform: the GTK main loop as the main thread, windows holding one
// web view each, our custom scheme serving the embedded assets with the content-security policy
// header, the injected bridge with its origin check, and the application menu as a menu bar in
// the window. Create it on the thread that will run the loop; window and menu calls run there.
#pragma once

#include <memory>

#include "app_context/app_context.h"
#include "platform/platform.h"

namespace tavik::gtk {

struct GtkPlatformOptions {
  // Builds the system opener; unset: links cannot be opened (a clear failure text).
  std::unique_ptr<SystemOpener> opener;
  // Print the first-paint line of automated start-up measurements on standard error.
  bool report_first_paint = false;
};

// Fails with code "display_unavailable" when no display can be opened (never exits the process).
PlatformResult<std::unique_ptr<Platform>> create_gtk_platform(const AppContext& context, CommandHandler dispatcher,
                                                             GtkPlatformOptions options = {});

}  // namespace tavik::gtk
