// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/org.qen.tavik.desktop.desktop
// (XDG_CONFIG_HOME when absolute, else ~/.config). Turning it on writes the entry (sibling
// temporary file, then rename) with Exec= the running executable's absolute path, quoted as
// desktop entries require, behind /usr/bin/env and the variables this session was started with
// that choose what it runs (the Core override), so the login starts what the user ran: a new entry
// whole, and over one of ours only its Exec= line and the switches that kept it off, so what the
// user and the desktop set in it stays. Turning it off removes it, except one of ours that the
// desktop already turned off, which stays listed (off) in the desktop's own start-up settings.
// It is on when the file is there, is ours, is not hidden and no desktop's own
// switch (X-GNOME-Autostart-enabled, X-MATE-Autostart-enabled, ...) says false. An entry left
// naming a program that is gone (the application moved, the Core it was started with removed)
// gets a new Exec= line at start for the program that runs, its other lines kept. Any thread; no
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

// The arguments of an Exec value that desktop_exec_argument wrote, joined by spaces; absent when
// the value is not in that form (an unclosed quote, a field code).
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view value);

// Variables the entry sets for the program it starts, as NAME and value. A value that is an
// absolute path names a program (the Core override).
using AutostartVariables = std::vector<std::pair<std::string, std::string>>;

// What one of our entries starts: the executable and the variables set before it.
struct AutostartCommand {
  std::filesystem::path executable;
  AutostartVariables variables;
  bool operator==(const AutostartCommand&) const = default;
};

// What the text's Exec starts, when the text is one of our entries in the form we write.
std::optional<AutostartCommand> autostart_entry_command(std::string_view text);

// The Exec value that starts this executable with these variables set.
std::string autostart_exec_value(const std::filesystem::path& executable, const AutostartVariables& variables = {});

// The whole entry for this executable, started with these variables set.
std::string autostart_entry_text(const std::filesystem::path& executable, const AutostartVariables& variables = {});

// On when the text is one of our entries, not Hidden=true, and no X-*-Autostart-enabled key of a
// desktop says false.
bool autostart_entry_enabled(std::string_view text);

class XdgAutostart final : public LaunchAtLogin {
 public:
  // dir absent: every change fails with a clear sentence.
  XdgAutostart(std::optional<std::filesystem::path> dir, std::filesystem::path executable,
               AutostartVariables variables = {});
  PlatformResult<> enable() override;
  PlatformResult<> disable() override;
  PlatformResult<bool> is_enabled() override;
  // An entry of ours that is on but names an executable or a Core no longer there gets the Exec=
  // line of this executable and the variables of this session whose programs exist (a Core
  // override that is gone is left out, so the login finds the Core as any start does); its other
  // lines stay as the user and the desktop left them. True when it was written; an entry that is
  // off, names what exists, or is not ours is left as it is.
  PlatformResult<bool> renew_if_stale() override;

  std::optional<std::filesystem::path> entry_path() const;

 private:
  std::optional<std::filesystem::path> dir_;
  std::filesystem::path executable_;
  AutostartVariables variables_;
};

}  // namespace tavik
