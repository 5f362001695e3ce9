/*
 * Reads the hook configuration in two stages. ordered_values brings both accepted JSON forms into
 * the order of kKeys, and read_proxy_config takes the typed values from there by position.
 * parse_proxy_config then checks what the values say, leaving hook_cli_args_match to the end
 * because it compares the arguments with the harness and home that were checked before it. A
 * caller gets either a complete ProxyConfig or one error.
 */
#include "hook_proxy/proxy_config.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "hook_proxy/strict_json.h"

namespace tavik::hook_proxy {
namespace {

// The order matters: it defines the positions of the array form and the indexes 0 to 6 in
// read_proxy_config, so a key moved here must move there too.
constexpr std::array<std::string_view, 7> kKeys = {"python_executable", "package_root", "tavik_home",
                                              "cli_args",          "harness",      "timeout_seconds",
                                              "frozen_launcher"};

ProxyError invalid(std::string code, std::string message) {
  return ProxyError{std::move(code), std::move(message)};
}

std::optional<std::string> as_string(const JsonSpan& v) {
  if (v.kind != JsonKind::string) return std::nullopt;
  return json_string_value(v);
}

std::optional<std::vector<std::string>> as_string_list(const JsonSpan& v) {
  if (v.kind != JsonKind::array) return std::nullopt;
  // The first reading skips over a nested array without keeping its elements, so the array's own
  // text is read again to get them.
  const auto elements = read_json_top_level(v.text);  // checked already, so only decoded here
  if (!elements) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(elements->members.size());
  for (const auto& e : elements->members) {
    auto s = as_string(e.value);
    // One element that is not a string refuses the whole list; an empty array gives an empty list.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// The seven values in table order, from either form: the array of seven, or the object with each
// key exactly once (so seven members, every key known, none repeated).
std::optional<std::array<const JsonSpan*, 7>> ordered_values(const JsonTopLevel& top) {
  // The pointers refer into `top`, which must outlive them. Null marks a key not met yet; on
  // success none is null, so the caller dereferences them without a test.
  std::array<const JsonSpan*, 7> values{};
  if ((top.kind != JsonKind::array && top.kind != JsonKind::object) || top.members.size() != kKeys.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const JsonMember& member = top.members[i];
    if (top.kind == JsonKind::array) {
      values[i] = &member.value;
      continue;
    }
    const auto key = std::find(kKeys.begin(), kKeys.end(), member.key);
    if (key == kKeys.end()) return std::nullopt;
    const JsonSpan*& slot = values[static_cast<std::size_t>(key - kKeys.begin())];
    if (slot != nullptr) return std::nullopt;
    slot = &member.value;
  }
  return values;
}

// Looks at the first character only; the path is neither normalised nor looked up on disk.
bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

bool is_allowed_harness(std::string_view harness) {
  return std::find(HOOK_PROXY_HARNESSES.begin(), HOOK_PROXY_HARNESSES.end(), harness) !=
         HOOK_PROXY_HARNESSES.end();
}

std::expected<ProxyConfig, ProxyError> read_proxy_config(std::string_view text) {
  const auto top = read_json_top_level(text);
  if (!top) return std::unexpected(invalid("config_syntax", "The hook configuration is not JSON."));
  auto values = ordered_values(*top);
  if (!values) {
    return std::unexpected(invalid("config_shape", "The hook configuration does not have the seven fields."));
  }
  const auto& v = *values;
  auto python = as_string(*v[0]);
  auto root = as_string(*v[1]);
  auto home = as_string(*v[2]);
  auto args = as_string_list(*v[3]);
  auto harness = as_string(*v[4]);
  // These tests must come before the moves below, which dereference the optionals. Number and
  // boolean need only their kind checked, as the scanner has already stored the one and matched
  // the other letter by letter.
  if (!python || !root || !home || !args || !harness || v[5]->kind != JsonKind::number ||
      v[6]->kind != JsonKind::boolean) {
    return std::unexpected(invalid("config_type", "A hook configuration field has the wrong type."));
  }
  return ProxyConfig{std::move(*python), std::move(*root),    std::move(*home), std::move(*args),
                     std::move(*harness), v[5]->number, v[6]->text == "true"};
}

std::expected<ProxyConfig, ProxyError> parse_proxy_config(std::string_view text) {
  auto config = read_proxy_config(text);
  if (!config) return config;
  const ProxyConfig& c = *config;
  if (!c.frozen_launcher) {
    return std::unexpected(invalid("config_not_frozen", "The hook command was not written for this launcher."));
  }
  // Writing the lower bound as a negated comparison refuses NaN as well as zero and negative
  // values. The upper bound is inclusive: 120 passes and 120.5 does not.
  if (!std::isfinite(c.timeout_seconds) || !(c.timeout_seconds > 0) || c.timeout_seconds > kMaxTimeoutSeconds) {
    return std::unexpected(invalid("config_timeout", "The hook timeout is out of range."));
  }
  if (!is_allowed_harness(c.harness)) {
    return std::unexpected(invalid("config_harness", "The hook harness is not supported."));
  }
  if (!is_absolute(c.python_executable) || !is_absolute(c.package_root) || !is_absolute(c.tavik_home)) {
    return std::unexpected(invalid("config_path", "A hook configuration path is not absolute."));
  }
  if (!hook_cli_args_match(c)) {
    return std::unexpected(invalid("config_cli_args", "The hook command arguments do not match."));
  }
  return config;
}

// Accepts the six fixed arguments, then --home and --workspace pairs in either order, then an
// optional --json. With tavik hook --tavik-home /h --harness pi --workspace /w --json there are
// nine arguments: `end` drops to 8, `n` is 2, and one pair is checked.
bool hook_cli_args_match(const ProxyConfig& config) {
  const auto& args = config.cli_args;
  const std::array<std::string_view, 6> required = {"tavik",           "hook",     "--tavik-home",
                                                    config.tavik_home, "--harness", config.harness};
  // Comes first because the loop indexes six arguments and the later subtraction would wrap around
  // on a shorter list.
  if (args.size() < required.size()) return false;
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (args[i].size() != required[i].size() || args[i] != required[i]) return false;
  }
  std::size_t end = args.size();
  // --json counts only in last place; anywhere else after the fixed arguments it is refused as an
  // unknown flag or a path that is not absolute.
  if (end > required.size() && args[end - 1] == "--json") --end;
  const std::size_t n = end - required.size();
  // An even count guarantees that each flag in the loop has a value before `end`.
  if (n % 2 != 0) return false;
  bool seen_home = false, seen_workspace = false;
  for (std::size_t i = required.size(); i < end; i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    bool* seen = flag == "--home" ? &seen_home : flag == "--workspace" ? &seen_workspace : nullptr;
    // Null means an unknown flag, and an already set mark means a repeated one.
    if (seen == nullptr || *seen) return false;
    *seen = true;
    if (!is_absolute(value)) return false;
  }
  return true;
}

}  // namespace tavik::hook_proxy
