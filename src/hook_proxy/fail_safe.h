// The proxy's own answer when the daemon cannot decide: lifecycle and after-the-fact events pass,
// approval requests are denied, every other action is paused, each in the harness's own form.
// Needs only the payload and the harness; never fails.
#pragma once

#include <string_view>

#include "hook_proxy/decision_mapping.h"

namespace tavik::hook_proxy {

inline constexpr std::string_view kFailSafeActionMessage =
    "QEN Tavik paused this action because native review was unavailable.";
inline constexpr std::string_view kFailSafeApprovalMessage =
    "QEN Tavik paused this approval because native review was unavailable.";

HookProxyOutput fail_safe_output(std::string_view payload, std::string_view harness);
HookProxyOutput fail_closed_action_output(std::string_view harness, std::string_view event_name);
HookProxyOutput fail_closed_approval_output(std::string_view harness, std::string_view event_name);

}  // namespace tavik::hook_proxy
