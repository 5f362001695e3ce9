/*
 * Pins what the hook answers when no verdict could be had: fail_safe_output gets the raw payload
 * and the harness name and returns standard output, standard error and exit code together. The
 * answer depends on the event read from the payload first, and then on the form the harness
 * expects. Expected outputs are compared as text, so member order and spacing count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_proxy/fail_safe.h"

namespace tavik::hook_proxy {
namespace {

// One text is for actions and the other for approval requests. Both are spliced into JSON below
// without escaping, so they must stay free of quotes and backslashes.
const std::string M = "QEN Tavik paused this action because native review was unavailable.";
const std::string A = "QEN Tavik paused this approval because native review was unavailable.";

// The event is inserted as it is; a name with a quote or backslash would make the payload invalid
// and test the "{}" answer instead.
std::string payload(const std::string& event) { return R"({"hook_event_name":")" + event + R"("})"; }

// The name passed in is the one the proxy reports, which may differ from the payload's:
// user_prompt_submitted comes back as UserPromptSubmit, while session_end stays as written.
std::string continue_form(const std::string& e) {
  return R"({"continue":true,"hookSpecificOutput":{"hookEventName":")" + e + R"("}})";
}

struct FailSafeCase {
  const char* harness;
  std::string payload;
  std::string out;
  std::string err;
  int exit_code;
};

// Exit code 2 appears for PreToolUse on pi, omp, grok, kimi and zcode; hermes, copilot and
// openclaw state the denial in the JSON and exit with 0. Of these, kimi alone also gets the reason
// on standard error.
TEST(HookFailSafe, FormsByEventAndHarness) {
  const std::string kimi_deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
      M + R"("}})";
  const std::string other_approval =
      R"({"continue":false,"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + A +
      R"("},"hookEventName":"PermissionRequest"},"stopReason":")" + A + R"("})";
  // A name that merely contains "posttool" lets the agent continue, as xPostTool does, but a
  // leading "after" takes precedence: after_post_tool gives "{}". An unknown name such as "ab" is
  // denied, whereas a payload with no event name gives "{}". On zcode, permission_denied
  // continues, so a "permission" prefix does not by itself make an approval request.
  const std::vector<FailSafeCase> cases = {
      {"pi", payload("PreToolUse"), R"({"decision":"deny","reason":")" + M + R"("})", "", 2},
      {"omp", payload("PreToolUse"), R"({"decision":"deny","reason":")" + M + R"("})", "", 2},
      {"grok", payload("PreToolUse"), R"({"decision":"deny","reason":")" + M + R"("})", "", 2},
      {"kimi", payload("PreToolUse"), kimi_deny, M, 2},
      {"zcode", payload("PreToolUse"), kimi_deny, "", 2},
      {"hermes", payload("PreToolUse"), R"({"decision":"block","reason":")" + M + R"("})", "", 0},
      {"copilot", payload("PreToolUse"), R"({"permissionDecision":"deny","permissionDecisionReason":")" + M + R"("})",
       "", 0},
      {"openclaw", payload("PreToolUse"), R"({"decision":"deny","reason":")" + M + R"("})", "", 0},
      {"pi", payload("UserPromptSubmit"), continue_form("UserPromptSubmit"), "", 0},
      {"kimi", payload("user_prompt_submitted"), continue_form("UserPromptSubmit"), "", 0},
      {"pi", payload("Stop"), continue_form("Stop"), "", 0},
      {"pi", payload("SessionStart"), continue_form("SessionStart"), "", 0},
      {"pi", payload("Notification"), continue_form("Notification"), "", 0},
      {"pi", payload("SubagentStop"), continue_form("SubagentStop"), "", 0},
      {"pi", payload("session_end"), continue_form("session_end"), "", 0},
      {"hermes", payload("TaskError"), continue_form("TaskError"), "", 0},
      {"pi", payload("PostToolUse"), continue_form("PostToolUse"), "", 0},
      {"pi", payload("post_tool_use_failure"), continue_form("post_tool_use_failure"), "", 0},
      {"pi", payload("posttool"), continue_form("posttool"), "", 0},
      {"pi", payload("xPostTool"), continue_form("xPostTool"), "", 0},
      {"pi", payload("AfterAgent"), "{}", "", 0},
      {"pi", payload("after_post_tool"), "{}", "", 0},
      {"copilot", payload("PermissionRequest"), R"({"behavior":"deny","interrupt":true,"message":")" + A + R"("})",
       "", 0},
      {"zcode", payload("PermissionRequest"), other_approval, "", 0},
      {"kimi", payload("PermissionRequest"), other_approval, "", 0},
      {"zcode", payload("permission_denied"), continue_form("permission_denied"), "", 0},
      {"zcode", payload("permission_posttool"), continue_form("permission_posttool"), "", 0},
      {"zcode", payload("PreCompact"),
       R"({"hookSpecificOutput":{"hookEventName":"PreCompact","permissionDecision":"deny","permissionDecisionReason":")" +
           M + R"("}})",
       "", 0},
      {"pi", payload("ab"), R"({"decision":"deny","reason":")" + M + R"("})", "", 0},
      {"pi", "not json", "{}", "", 0},
      {"kimi", R"({"tool":"bash"})", "{}", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.payload);
    EXPECT_EQ(fail_safe_output(c.payload, c.harness), (HookProxyOutput{c.out, c.err, c.exit_code}));
  }
}

}  // namespace
}  // namespace tavik::hook_proxy
