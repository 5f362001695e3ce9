// `ProxyConfig`: the hook command's configuration argument, read strictly (object with the seven
// keys exactly once, or the seven-element array) and checked in order. Only `tavik_home`,
// `harness` and `timeout_seconds` are used afterwards; the rest is validated only.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/proxy_error.h"

namespace tavik::hook_proxy {

inline constexpr std::array<std::string_view, 8> HOOK_PROXY_HARNESSES = {
    "copilot", "grok", "hermes", "openclaw", "kimi", "pi", "omp", "zcode"};

inline constexpr double kMaxTimeoutSeconds = 120.0;

struct ProxyConfig {
  std::string python_executable;
  std::string package_root;
  std::string tavik_home;
  std::vector<std::string> cli_args;
  std::string harness;
  double timeout_seconds = 0;
  bool frozen_launcher = false;
};

// Reading only: syntax, shape and types.
std::expected<ProxyConfig, ProxyError> read_proxy_config(std::string_view text);
// Reading and every check, the first failing check decides the error.
std::expected<ProxyConfig, ProxyError> parse_proxy_config(std::string_view text);

bool hook_cli_args_match(const ProxyConfig& config);
bool is_allowed_harness(std::string_view harness);

}  // namespace tavik::hook_proxy
