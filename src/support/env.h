// The process environment as an injected seam: logic reads variables through an Environment,
// never through getenv directly, so tests give each case its own variables without setenv.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable as "NAME=value", for building a child's environment.
  virtual std::vector<std::string> entries() const = 0;
};

// The real environment of this process, snapshotted on first use.
const Environment& process_environment();

// Variables this process sets for the display libraries it runs (GTK, WebKit), before its first
// thread starts; a variable the user set already is kept as it is and not counted. Every program
// we start gets the environment without them: ChildProcess leaves them out, and a process that
// execs another program filters its environment here.
void set_own_display_variable(const char* name, const char* value);
std::vector<std::string> without_own_display_variables(std::vector<std::string> entries);
// Whether a "NAME=value" entry is one of those variables.
bool is_own_display_entry(std::string_view entry);

// A fixed set of variables, for tests and for derived environments.
class MapEnvironment final : public Environment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;
  MapEnvironment() = default;
  explicit MapEnvironment(Vars vars) : vars_(std::move(vars)) {}
  static MapEnvironment copy_of(const Environment& other);

  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::string> entries() const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  Vars vars_;
};

}  // namespace tavik
