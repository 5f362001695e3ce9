// Our custom scheme on a web context: requests from our own pages are answered with the file the
// content lookup gives, its type, its content-security policy and "nosniff"; anything else is
// "not found". The handler runs on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_platform.h"

namespace tavik::gtk {

// Registers the scheme as secure and CORS-enabled; content must outlive the web context.
void register_app_scheme(WebKitWebContext* context, const WebContent& content);

}  // namespace tavik::gtk
