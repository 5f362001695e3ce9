// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/org.qen.tavik.desktop.desktop
// (XDG_CONFIG_HOME when absolute, else ~/.config). Turning it on writes the entry whole (sibling
// temporary file, then rename) with Exec= the running executable's absolute path, quoted as
// desktop entries require, behind /usr/bin/env and the variables this session was started with
// that choose what it runs (the Core override), so the login starts what the user ran; turning it
// off removes it. It is on when the file is there, is ours and is not hidden. Any thread; no
// process is run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/launch_at_login.h"
#include "support/env.h"

namespace tavik {

inline constexpr const char* kAutostartFileName = "org.qen.tavik.desktop.desktop";
inline constexpr const char* kAutostartMarkerKey = "X-QEN-Tavik-Desktop-Autostart";

// The autostart folder; absent when neither XDG_CONFIG_HOME nor HOME is absolute.
std::optional<std::filesystem::path> autostart_dir(const Environment& env);

// One Exec argument: quoted when it holds a reserved character, with the quoting escapes and then
// the string escapes of the value type; "%" doubled.
std::string desktop_exec_argument(std::string_view argument);

// Variables the entry sets for the program it starts, as NAME and value.
using AutostartVariables = std::vector<std::pair<std::string, std::string>>;

// The whole entry for this executable, started with these variables set.
std::string autostart_entry_text(const std::filesystem::path& executable, const AutostartVariables& variables = {});

// On when the text is one of our entries and not Hidden=true.
bool autostart_entry_enabled(std::string_view text);

class XdgAutostart final : public LaunchAtLogin {
 public:
  // dir absent: every change fails with a clear sentence.
  XdgAutostart(std::optional<std::filesystem::path> dir, std::filesystem::path executable,
               AutostartVariables variables = {});
  PlatformResult<> enable() override;
  PlatformResult<> disable() override;
  PlatformResult<bool> is_enabled() override;

  std::optional<std::filesystem::path> entry_path() const;

 private:
  std::optional<std::filesystem::path> dir_;
  std::filesystem::path executable_;
  AutostartVariables variables_;
};

}  // namespace tavik
