/*
 * Copies the process's variables into a map once, and records which names the process set for
 * itself so they can be filtered out of entry lists. A variable set after the first
 * process_environment() call does not show in that copy.
 */
#include "support/env.h"

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace tavik {

namespace {
MapEnvironment snapshot_process_environment() {
  MapEnvironment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so A=b=c gives the name A and the value b=c.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}
}  // namespace

std::vector<std::string>& own_display_variables() {
  static std::vector<std::string> names;
  return names;
}

void set_own_display_variable(const char* name, const char* value) {
  // A variable set to empty text still counts as present and is left alone. The name is recorded
  // only once setenv has succeeded.
  if (std::getenv(name) != nullptr || ::setenv(name, value, 0) != 0) return;
  own_display_variables().emplace_back(name);
}

bool is_own_display_entry(std::string_view entry) {
  const auto& own = own_display_variables();
  // Without an '=' find gives npos and the whole entry is taken as the name.
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(own.begin(), own.end(), name) != own.end();
}

std::vector<std::string> without_own_display_variables(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return is_own_display_entry(entry); });
  return entries;
}

const Environment& process_environment() {
  static const MapEnvironment env = snapshot_process_environment();
  return env;
}

MapEnvironment MapEnvironment::copy_of(const Environment& other) {
  MapEnvironment env;
  for (const auto& entry : other.entries()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MapEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  // The map's order makes the entries come out sorted by name.
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tavik
