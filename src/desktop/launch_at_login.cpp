/*
 * Builds the login autostart entry from the session's environment and executable, and has a stale
 * entry renewed at start, with the outcome logged.
 */
#include "desktop/launch_at_login.h"

#include <system_error>

#include "core/discovery.h"
#include "records/diagnostics.h"

namespace tavik {

AutostartVariables autostart_variables(const AppHandle& handle) {
  auto core = handle.environment().get(kCoreOverrideVariable);
  if (!core) return {};
  std::filesystem::path path(*core);
  // With working directory /opt/demo, bin/core becomes /opt/demo/bin/core. An empty value is
  // carried as it is, and a relative one stays relative if it cannot be resolved.
  if (!path.empty() && path.is_relative()) {
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(path, ec); !ec) path = absolute;
  }
  return {{kCoreOverrideVariable, path.string()}};
}

std::unique_ptr<XdgAutostart> make_launch_at_login(const AppHandle& handle) {
  return std::make_unique<XdgAutostart>(autostart_dir(handle.environment()), handle.executable,
                                        autostart_variables(handle));
}

void renew_stale_launch_at_login(const AppHandle& handle, LaunchAtLogin& login) {
  auto renewed = login.renew_if_stale();
  // The outer test is for success, the inner one for whether an entry was renewed: success with
  // false logs nothing.
  if (renewed && *renewed) {
    append_diagnostic_event(
        handle, diagnostic_event("launch_at_login", "renewed",
                                 {.detail = "The launch-at-login entry named a program that is no longer there; "
                                            "it now starts this one."}));
  } else if (!renewed) {
    append_diagnostic_event(handle, diagnostic_event("launch_at_login", "failed",
                                                     {.code = renewed.error().code, .detail = renewed.error().message}));
  }
}

}  // namespace tavik
