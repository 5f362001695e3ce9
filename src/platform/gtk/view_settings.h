// The WebKit settings of every web view of ours, in one place, so that the start-up benchmark's
// bare window can carry exactly the same ones beside WebKit's defaults.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::gtk {

void configure_view_settings(WebKitSettings* settings);

}  // namespace tavik::gtk
