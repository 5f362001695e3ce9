#include "platform/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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

// Each line of the text, without its line feed, in file order; `main` says whether it lies in the
// [Desktop Entry] group (a group header itself is not in it).
void for_each_line(std::string_view text, const std::function<void(std::string_view line, bool main)>& visit) {
  bool in_main_group = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto trimmed = trim_ascii(line);
    const bool header = !trimmed.empty() && trimmed.front() == '[';
    if (header) in_main_group = trimmed == "[Desktop Entry]";
    visit(line, in_main_group && !header);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The key of a key=value line, trimmed; absent for any other line.
std::optional<std::string> line_key(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_ascii(line.substr(0, eq));
}

// Each key and value of the [Desktop Entry] group, trimmed, in file order.
void for_each_main_entry(std::string_view text,
                         const std::function<void(const std::string& key, const std::string& value)>& visit) {
  for_each_line(text, [&](std::string_view line, bool main) {
    if (!main) return;
    if (auto key = line_key(line)) visit(*key, trim_ascii(line.substr(line.find('=') + 1)));
  });
}

// A desktop's own switch for an autostart entry (X-GNOME-Autostart-enabled, X-MATE-..., and the
// like): each desktop writes its own key when the user turns the entry off in its settings.
bool is_desktop_autostart_switch(std::string_view key) {
  constexpr std::string_view suffix = "-Autostart-enabled";
  return key.size() > 2 + suffix.size() && key.starts_with("X-") && key.ends_with(suffix);
}

// Hidden=true, or a desktop's own switch that says false: the entry starts nothing at login.
bool is_off_switch(std::string_view key, std::string_view value) {
  return (key == "Hidden" && value == "true") || (is_desktop_autostart_switch(key) && value == "false");
}

// The text with each line of the [Desktop Entry] group that `replace` answers for (given its key
// and value, trimmed) replaced by that answer; every other line kept as it is.
std::string with_main_lines_replaced(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string& key, const std::string& value)>& replace) {
  std::string out;
  std::size_t seen = 0;
  for_each_line(text, [&](std::string_view line, bool main) {
    if (seen++ > 0) out += '\n';
    auto key = main ? line_key(line) : std::nullopt;
    auto replaced = key ? replace(*key, trim_ascii(line.substr(line.find('=') + 1))) : std::nullopt;
    out += replaced ? std::string_view(*replaced) : line;
  });
  return out;
}

// The Exec line of the [Desktop Entry] group replaced by `exec`; every other line kept as it is.
std::string with_exec_line(std::string_view text, const std::string& exec) {
  return with_main_lines_replaced(text, [&](const std::string& key, const std::string&) -> std::optional<std::string> {
    if (key == "Exec") return "Exec=" + exec;
    return std::nullopt;
  });
}

// Whether an entry is ours (our marker key says true), whether something turned it off (Hidden, a
// desktop's own switch) and whether it has an Exec line.
struct EntryState {
  bool ours = false;
  bool off = false;
  bool has_exec = false;
};

EntryState entry_state(std::string_view text) {
  EntryState state;
  for_each_main_entry(text, [&](const std::string& key, const std::string& value) {
    if (key == kAutostartMarkerKey) state.ours = value == "true";
    if (is_off_switch(key, value)) state.off = true;
    if (key == "Exec") state.has_exec = true;
  });
  return state;
}

// The Exec line replaced by `exec` and the off switches turned back on: Hidden=true becomes
// Hidden=false and a desktop's own switch that says false says true, its key kept as the desktop
// spelled it.
std::string with_exec_line_and_switches_on(std::string_view text, const std::string& exec) {
  auto replace = [&](const std::string& key, const std::string& value) -> std::optional<std::string> {
    if (key == "Exec") return "Exec=" + exec;
    if (is_off_switch(key, value)) return key == "Hidden" ? "Hidden=false" : key + "=true";
    return std::nullopt;
  };
  return with_main_lines_replaced(text, replace);
}

// The string type's escapes undone, and "%%" made "%", as desktop_exec_argument applies them last.
std::optional<std::string> unescape_exec_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '%') {
      out += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    const char next = value[i];
    if (c == '%') {
      if (next != '%') return std::nullopt;  // a field code: not an entry of ours
      out += '%';
    } else if (next == 's') {
      out += ' ';
    } else if (next == 'n' || next == 't' || next == 'r') {
      out += next == 'n' ? '\n' : next == 't' ? '\t' : '\r';
    } else {
      out += next;
    }
  }
  return out;
}

// Names a file the login could start: an absolute path to a regular file we may execute.
bool names_program(const std::string& path) {
  std::error_code ec;
  return !path.empty() && path.front() == '/' && std::filesystem::is_regular_file(path, ec) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A variable whose value is an absolute path names a program; any other value names nothing.
bool names_missing_program(const std::pair<std::string, std::string>& variable) {
  const std::string& value = variable.second;
  return !value.empty() && value.front() == '/' && !names_program(value);
}

bool names_missing_program(const AutostartCommand& command) {
  return !names_program(command.executable.string()) ||
         std::ranges::any_of(command.variables, [](const auto& variable) { return names_missing_program(variable); });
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

std::string autostart_exec_value(const std::filesystem::path& executable, const AutostartVariables& variables) {
  std::string exec;
  if (!variables.empty()) {
    exec = "/usr/bin/env ";
    for (const auto& [name, value] : variables) exec += desktop_exec_argument(name + "=" + value) + " ";
  }
  return exec + desktop_exec_argument(executable.string());
}

std::string autostart_entry_text(const std::filesystem::path& executable, const AutostartVariables& variables) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=QEN Tavik Desktop\n";
  text += "Exec=" + autostart_exec_value(executable, variables) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += std::string(kAutostartMarkerKey) + "=true\n";
  return text;
}

bool autostart_entry_enabled(std::string_view text) {
  const EntryState state = entry_state(text);
  return state.ours && !state.off;
}

std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view value) {
  auto text = unescape_exec_value(value);
  if (!text) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < text->size()) {
    if ((*text)[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    if ((*text)[i] == '"') {
      for (++i; i < text->size() && (*text)[i] != '"'; ++i) {
        if ((*text)[i] == '\\' && i + 1 < text->size()) ++i;
        argument += (*text)[i];
      }
      if (i == text->size()) return std::nullopt;  // the quote never closes
      ++i;
    } else {
      for (; i < text->size() && (*text)[i] != ' '; ++i) argument += (*text)[i];
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::optional<AutostartCommand> autostart_entry_command(std::string_view text) {
  if (!autostart_entry_enabled(text)) return std::nullopt;
  std::optional<std::string> exec;
  for_each_main_entry(text, [&](const std::string& key, const std::string& value) {
    if (key == "Exec") exec = value;
  });
  auto arguments = exec ? desktop_exec_arguments(*exec) : std::nullopt;
  if (!arguments || arguments->empty()) return std::nullopt;
  AutostartCommand command;
  std::size_t next = 0;
  if (arguments->size() > 1 && arguments->front() == "/usr/bin/env") {
    for (next = 1; next + 1 < arguments->size(); ++next) {
      const std::string& assignment = (*arguments)[next];
      const auto eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) break;
      command.variables.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
  }
  // We write the executable alone after the assignments: anything else is not our form.
  if (next + 1 != arguments->size()) return std::nullopt;
  command.executable = (*arguments)[next];
  return command;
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
  // An entry of ours keeps what the user and the desktop set in it (a comment, a start delay, a
  // desktop's own keys): only the command and the switches that kept it off change.
  const auto text = read_regular_file_capped(*path, kEntryLimit);
  const EntryState state = text ? entry_state(*text) : EntryState{};
  const std::string next = state.ours && state.has_exec
                               ? with_exec_line_and_switches_on(*text, autostart_exec_value(executable_, variables_))
                               : autostart_entry_text(executable_, variables_);
  if (text && next == *text) return {};
  auto written = write_file_atomically(*path, next, {.mode = 0644});
  if (!written) return std::unexpected(autostart_error("", written.error().message));
  return {};
}

PlatformResult<> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(autostart_error("", "The autostart folder is unavailable (HOME is not set)."));
  // An entry of ours that the desktop already turned off starts nothing: it stays where the
  // desktop's own start-up settings list it, off.
  if (auto text = read_regular_file_capped(*path, kEntryLimit)) {
    if (const EntryState state = entry_state(*text); state.ours && state.off) return {};
  }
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

PlatformResult<bool> XdgAutostart::renew_if_stale() {
  auto path = entry_path();
  if (!path) return false;
  auto text = read_regular_file_capped(*path, kEntryLimit);
  // An entry turned off (Hidden, a desktop's own switch) names nothing: written again, it would be
  // on once more.
  auto named = text ? autostart_entry_command(*text) : std::nullopt;
  if (!named || !names_missing_program(*named)) return false;
  // This session's own executable gone too: nothing written now would start anything.
  if (!names_program(executable_.string())) return false;
  AutostartVariables carried;
  for (const auto& variable : variables_) {
    if (!names_missing_program(variable)) carried.push_back(variable);
  }
  // Only the command changes: what the user or the desktop set in the entry (its comment, a start
  // delay, a desktop's own keys) stays.
  auto written = write_file_atomically(*path, with_exec_line(*text, autostart_exec_value(executable_, carried)),
                                       {.mode = 0644});
  if (!written) return std::unexpected(autostart_error("", written.error().message));
  return true;
}

}  // namespace tavik
