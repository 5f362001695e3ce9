#include "platform/gtk/view_settings.h"

#include <glib.h>

#include "support/env.h"

namespace tavik::gtk {

void configure_view_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Our pages and the Core's dashboard are plain documents: painted on the processor they need no
  // GL context, whose buffers and driver made up half of the idle web process (measured with
  // bench/startup), and they paint sooner too.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void configure_process_before_display() {
  // WebKit's DMA-BUF renderer sets up EGL in our own process (on a machine without a GPU, the
  // software rasteriser's dozen threads) only to take frames that are drawn on the processor
  // anyway; frames in shared memory need none of it. Measured with bench/startup: the window is
  // up about 80 ms sooner, our process runs half the threads, and the web process writes
  // about 6 MiB less.
  set_own_display_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Two more loads of the GL driver into our process, for GL nothing of ours draws with: GTK
  // picks its visuals for GL contexts as the display opens, and WebKit asks EGL, as the first
  // page loads, which render node the web processes should use for GPU buffers, which views that
  // paint on the processor never take. Told the node, it asks nothing. On a machine without a GPU
  // the driver is mesa's software rasteriser with its compiler: about 20 MiB of our process's
  // PSS (bench/startup), and the first page paints sooner. The node named is the usual first
  // one; a machine without it has none, as WebKit would have found.
  set_own_display_variable("GDK_GL", "disable");
  set_own_display_variable("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128");
}

}  // namespace tavik::gtk
