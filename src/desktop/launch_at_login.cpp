#include "desktop/launch_at_login.h"

#include <system_error>

#include "core/discovery.h"

namespace tavik {

AutostartVariables autostart_variables(const AppHandle& handle) {
  auto core = handle.environment().get(kCoreOverrideVariable);
  if (!core) return {};
  std::filesystem::path path(*core);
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

}  // namespace tavik
