#include "platform/gtk/view_settings.h"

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

}  // namespace tavik::gtk
