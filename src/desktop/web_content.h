// What the GTK backend serves and lets in, built from the application context: the embedded
// assets with their types and the content-security policy (plus the page's script hashes), our
// origin, the bridge's origin policy and the window icon. The context must outlive the result.
#pragma once

#include "app_context/app_context.h"
#include "platform/gtk/gtk_platform.h"

namespace tavik {

gtk::WebContent app_web_content(const AppContext& context);

}  // namespace tavik
