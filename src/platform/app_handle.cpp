/*
 * Works out the data and home directories from environment variables, the first match winning, and
 * fills the process's handle with version, environment, data directory and executable.
 */
#include "platform/app_handle.h"

#include "support/self_executable.h"

namespace tavik {

std::optional<std::filesystem::path> default_app_data_dir(const Environment& env) {
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME is tried
  // next.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg) / kBundleIdentifier;
  }
  if (auto home = env.get("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / kBundleIdentifier;
  }
  return std::nullopt;
}

std::filesystem::path tavik_home_dir(const Environment& env) {
  if (auto home = env.get("QEN_TAVIK_HOME")) return std::filesystem::path(*home);
  if (auto home = env.get("HOME")) return std::filesystem::path(*home) / ".qen-tavik";
  if (auto home = env.get("USERPROFILE")) return std::filesystem::path(*home) / ".qen-tavik";
  return std::filesystem::path(".") / ".qen-tavik";
}

AppHandle process_app_handle() {
  AppHandle handle;
  handle.version = TAVIK_APP_VERSION;
  handle.env = &process_environment();
  // Reads through handle.env, so it must come after the line that sets it.
  handle.data_dir = default_app_data_dir(*handle.env);
  if (auto self = self_executable_path()) handle.executable = std::move(*self);
  return handle;
}

}  // namespace tavik
