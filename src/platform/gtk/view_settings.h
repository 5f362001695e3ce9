// The WebKit settings of every web view of ours (and what the process sets up for them), in one
// place, so that the start-up benchmark's bare window can carry exactly the same ones beside
// WebKit's defaults.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::gtk {

void configure_view_settings(WebKitSettings* settings);

// Before GTK opens the display, while the process still runs one thread (it sets the
// environment): our web views paint on the processor, so their frames reach the window without
// GL. The environment's own choice stands.
void configure_process_before_display();

}  // namespace tavik::gtk
