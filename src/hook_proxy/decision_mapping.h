// The daemon's verdict (`DaemonHookReply`, a JSON object) turned into the agent's own decision
// document, exit status and message, per harness. Never fails: every reply gives an output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hook_proxy/hook_json.h"

namespace tavik::hook_proxy {

inline constexpr int HOOK_EXIT_CONTINUE = 0;
inline constexpr int HOOK_EXIT_BLOCK = 2;

struct HookProxyOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = HOOK_EXIT_CONTINUE;

  bool operator==(const HookProxyOutput&) const = default;
};

// Trimmed, ASCII lower-cased, "_" as "-".
std::string harness_key(std::string_view harness);

bool hook_reply_blocks(std::string_view harness, std::string_view event_name, std::string_view action);

// Nothing for a missing value or null; a string as itself; anything else rendered.
std::optional<std::string> json_value_text(const Json* value);

std::string daemon_reply_reason(const Json& reply);

HookProxyOutput hook_output_from_daemon_reply(const Json& reply, std::string_view harness,
                                              std::string_view event_name);

// The same from the daemon's answer as text; nothing when that is not a JSON object (read as
// parse_json_lenient reads it). The reply agents get most, the policy form with text values, is
// read from the text's top level without building a tree: an exchange starts a process of its
// own every time, so each part of the program it runs is run cold.
std::optional<HookProxyOutput> hook_output_from_daemon_reply_text(std::string_view body, std::string_view harness,
                                                                std::string_view event_name);

}  // namespace tavik::hook_proxy
