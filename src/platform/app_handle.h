// The application handle that desktop functions receive in place of the framework's: the version,
// the application data directory (absent when it cannot be determined), the environment and the
// executable's path, and the application's stop token. Tests build one over a temporary home.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "support/env.h"

namespace tavik {

inline constexpr const char* kBundleIdentifier = "org.qen.tavik.desktop";

struct AppHandle {
  std::string version;
  std::optional<std::filesystem::path> data_dir;
  const Environment* env = &process_environment();
  std::filesystem::path executable;  // this program; its directory is the bundle root
  // Requested when the application quits: long work (Core runs, probes) ends early. Default: never.
  std::stop_token stop;

  const Environment& environment() const { return *env; }
  std::filesystem::path bundle_root() const { return executable.parent_path(); }
};

// $XDG_DATA_HOME/org.qen.tavik.desktop when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/org.qen.tavik.desktop; absent when neither can be used.
std::optional<std::filesystem::path> default_app_data_dir(const Environment& env);

// The Core home: QEN_TAVIK_HOME unchanged when set (even empty or relative), else HOME, else
// USERPROFILE, joined with ".qen-tavik", else "./.qen-tavik". Only presence counts, not emptiness.
std::filesystem::path tavik_home_dir(const Environment& env);

// The handle of this process: the real environment, version and executable path.
AppHandle process_app_handle();

}  // namespace tavik
