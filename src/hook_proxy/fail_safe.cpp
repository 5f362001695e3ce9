/*
 * Builds an answer from the event name in the payload and the harness, with no daemon reply.
 * fail_safe_output sorts the event by its key, while the name itself goes into the documents that
 * carry one. Only the action form can end with a blocking exit status, by the same
 * hook_reply_blocks rule as a daemon verdict of "block".
 */
#include "hook_proxy/fail_safe.h"

#include <algorithm>
#include <array>
#include <string>

#include "hook_proxy/event_names.h"

namespace tavik::hook_proxy {
namespace {

// Whole keys as hook_event_key makes them: lower case, without "_" or "-". An entry spelled
// otherwise would never match, and its event would be denied.
constexpr std::array<std::string_view, 13> kFailOpenEventKeys = {
    "stop",         "taskstart",     "taskerror",       "sessionend",       "subagentend",
    "sessionstart", "subagentstop",  "notification",    "subagentstart",    "sessionshutdown",
    "userpromptsubmit", "permissiondenied", "userpromptsubmitted"};

HookProxyOutput continue_form(std::string_view event_name) {
  const Json doc = {{"continue", true}, {"hookSpecificOutput", {{"hookEventName", std::string(event_name)}}}};
  return {hook_json_to_string(doc), "", HOOK_EXIT_CONTINUE};
}

// `h` must already be a harness_key result. Any harness not named here gets the hookSpecificOutput
// form.
Json action_form(const std::string& h, std::string_view event_name) {
  const std::string m(kFailSafeActionMessage);
  if (h == "pi" || h == "omp" || h == "grok" || h == "openclaw") return {{"decision", "deny"}, {"reason", m}};
  if (h == "hermes") return {{"decision", "block"}, {"reason", m}};
  if (h == "copilot") return {{"permissionDecision", "deny"}, {"permissionDecisionReason", m}};
  return {{"hookSpecificOutput",
           {{"hookEventName", std::string(event_name)}, {"permissionDecision", "deny"}, {"permissionDecisionReason", m}}}};
}

}  // namespace

HookProxyOutput fail_closed_action_output(std::string_view harness, std::string_view event_name) {
  HookProxyOutput out{hook_json_to_string(action_form(harness_key(harness), event_name)), "", HOOK_EXIT_CONTINUE};
  if (hook_reply_blocks(harness, event_name, "block")) {
    out.exit_code = HOOK_EXIT_BLOCK;
    if (harness_key(harness) == "kimi") out.stderr_text = kFailSafeActionMessage;
  }
  return out;
}

// The exit status is 0 for every harness, so the denial rests on the document alone.
HookProxyOutput fail_closed_approval_output(std::string_view harness, std::string_view event_name) {
  const std::string a(kFailSafeApprovalMessage);
  Json doc;
  if (harness_key(harness) == "copilot") {
    doc = {{"behavior", "deny"}, {"interrupt", true}, {"message", a}};
  } else {
    doc = {{"continue", false},
           {"hookSpecificOutput", {{"decision", {{"behavior", "deny"}, {"message", a}}},
                                   {"hookEventName", std::string(event_name)}}},
           {"stopReason", a}};
  }
  return {hook_json_to_string(doc), "", HOOK_EXIT_CONTINUE};
}

HookProxyOutput fail_safe_output(std::string_view payload, std::string_view harness) {
  const std::string e = hook_event_name_from_payload(payload);
  const std::string k = hook_event_key(e);
  // The key is empty when the payload is unreadable or names no event, and then nothing is denied.
  if (k.empty() || k.starts_with("after")) return {"{}", "", HOOK_EXIT_CONTINUE};
  // Must come before the permission test: "permissiondenied" is in the table and would otherwise
  // be answered as an approval request. The substring test also catches longer names, such as
  // "PostToolUseFailure".
  if (k.find("posttool") != std::string::npos ||
      std::find(kFailOpenEventKeys.begin(), kFailOpenEventKeys.end(), k) != kFailOpenEventKeys.end()) {
    return continue_form(e);
  }
  if (k.starts_with("permission")) return fail_closed_approval_output(harness, e);
  return fail_closed_action_output(harness, e);
}

}  // namespace tavik::hook_proxy
