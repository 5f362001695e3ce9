#include "platform/autostart.h"

#include <cerrno>
#include <system_error>

#include "support/atomic_file.h"
#include "support/capped_read.h"

namespace tavik {
namespace {

constexpr std::size_t kEntryLimit = 65'536;
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trim_ascii(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

PlatformError autostart_error(std::string_view what, const std::string& detail) {
  return platform_error("launch_at_login_failed", std::string(what) + detail);
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir(const Environment& env) {
  if (auto config = env.get("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return std::filesystem::path(*config) / "autostart";
  }
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".config" / "autostart";
  }
  return std::nullopt;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  if (argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted.assign(argument);
  }
  // The value is of the string type: its own escapes apply on top of the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(const std::filesystem::path& executable, const AutostartVariables& variables) {
  std::string exec;
  if (!variables.empty()) {
    exec = "/usr/bin/env ";
    for (const auto& [name, value] : variables) exec += desktop_exec_argument(name + "=" + value) + " ";
  }
  exec += desktop_exec_argument(executable.string());
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=QEN Tavik Desktop\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += std::string(kAutostartMarkerKey) + "=true\n";
  return text;
}

bool autostart_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  bool ours = false;
  bool hidden = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
    } else if (in_main_group) {
      auto eq = line.find('=');
      if (eq != std::string::npos) {
        auto key = trim_ascii(std::string_view(line).substr(0, eq));
        auto value = trim_ascii(std::string_view(line).substr(eq + 1));
        if (key == kAutostartMarkerKey) ours = value == "true";
        if (key == "Hidden") hidden = value == "true";
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ours && !hidden;
}

XdgAutostart::XdgAutostart(std::optional<std::filesystem::path> dir, std::filesystem::path executable,
                           AutostartVariables variables)
    : dir_(std::move(dir)), executable_(std::move(executable)), variables_(std::move(variables)) {}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kAutostartFileName;
}

PlatformResult<> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(autostart_error("", "The autostart folder is unavailable (HOME is not set)."));
  if (!executable_.is_absolute()) {
    return std::unexpected(autostart_error("", "The path of the running executable is unknown."));
  }
  auto written = write_file_atomically(*path, autostart_entry_text(executable_, variables_), {.mode = 0644});
  if (!written) return std::unexpected(autostart_error("", written.error().message));
  return {};
}

PlatformResult<> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(autostart_error("", "The autostart folder is unavailable (HOME is not set)."));
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec.value() != ENOENT) return std::unexpected(autostart_error("", describe_os_error(ec.value())));
  return {};
}

PlatformResult<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return false;
  auto text = read_regular_file_capped(*path, kEntryLimit);
  return text && autostart_entry_enabled(*text);
}

}  // namespace tavik
