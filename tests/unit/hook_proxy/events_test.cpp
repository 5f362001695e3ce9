/*
 * Runs raw payload texts through hook_event_name_from_payload and hands the name it returns to
 * hook_event_key, so one table row pins both stages. The second test calls the key function alone,
 * with texts the first stage need not have produced. A payload without a usable name gives two
 * empty strings, not an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_proxy/event_names.h"

namespace tavik::hook_proxy {
namespace {

struct EventCase {
  std::string payload;
  std::string name;
  std::string key;
};

TEST(HookEventNames, NameAndKeyFromPayload) {
  // Members are tried in a fixed order, not in payload order: hook_event_name beats an earlier
  // hookName, and a blank or non-string value passes the turn to the next member. A blank in front
  // keeps a spelling from being replaced: "pre-tool-use" becomes PreToolUse, but " pre_tool_use"
  // is merely trimmed. The two std::string rows state their lengths, 25 and 17, because a plain
  // literal would end at the zero byte.
  const std::vector<EventCase> cases = {
      {"not json", "", ""},
      {"", "", ""},
      {"[1,2]", "", ""},
      {R"("PreToolUse")", "", ""},
      {R"({"other":"Stop"})", "", ""},
      {R"({"hook_event_name":"   ","hookEventName":"pre-tool-use"})", "PreToolUse", "pretooluse"},
      {R"({"event":5,"eventName":"Stop"})", "Stop", "stop"},
      {R"({"event":null,"eventName":["x"],"hook_name":{"a":1},"hookName":"Notification"})", "Notification",
       "notification"},
      {R"({"hook_event_name":"USER_PROMPT_SUBMITTED"})", "UserPromptSubmit", "userpromptsubmit"},
      {R"({"hook_event_name":"user-prompt-submit"})", "UserPromptSubmit", "userpromptsubmit"},
      {R"({"hook_event_name":"permission-request-v2"})", "PermissionRequestV2", "permissionrequestv2"},
      {R"({"hook_event_name":"permission_request"})", "PermissionRequest", "permissionrequest"},
      {R"({"hook_event_name":"Post_Tool_Use"})", "PostToolUse", "posttooluse"},
      {R"({"hook_event_name":"session_start"})", "SessionStart", "sessionstart"},
      {R"({"hook_event_name":"custom_event "})", "custom_event", "customevent"},
      {R"({"hook_event_name":" pre_tool_use"})", "pre_tool_use", "pretooluse"},
      {R"({"hook_event_name":" PreToolUse "})", "PreToolUse", "pretooluse"},
      {R"({"hook_event_name":"session_end"})", "session_end", "sessionend"},
      {R"({"hookName":"Stop","hook_event_name":"Notification"})", "Notification", "notification"},
      {R"({"hook_event_name":"Stop","hook_event_name":"PreToolUse"})", "PreToolUse", "pretooluse"},
      {"{\"event\":\"\xC2\xA0SubagentStop\xE2\x80\x83\"}", "SubagentStop", "subagentstop"},
      {"{\"event\":\"\xE3\x80\x80\"}", "", ""},
      {R"({"\u0065vent":"St\u006fp"})", "Stop", "stop"},
      {std::string("{\"event\":\"Stop\"}\0trailing", 25), "Stop", "stop"},
      {std::string("{\"event\":\"St\0op\"}", 17), "", ""},
      {"\xEF\xBB\xBF{\"event\":\"Stop\"}", "", ""},
      {R"({"event":"Stop","tool_input":{"command":[1,]}})", "", ""},
      {R"({"event":"Stop","tool_input":{"a":{"b":[{"c":"\ud83d\ude00"}]}}})", "Stop", "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string name = hook_event_name_from_payload(c.payload);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(hook_event_key(name), c.key);
  }
}

// Trimming belongs to the name stage, so the key keeps a leading blank. Lower-casing touches ASCII
// letters alone: the X turns into x while Ü stays.
TEST(HookEventNames, KeyKeepsBlanksAndDropsSeparators) {
  EXPECT_EQ(hook_event_key(" pre_tool_use"), " pretooluse");
  EXPECT_EQ(hook_event_key("Pre-Tool_Use"), "pretooluse");
  EXPECT_EQ(hook_event_key("Ünïcode_X"), "Ünïcodex");
  EXPECT_EQ(hook_event_key(""), "");
}

}  // namespace
}  // namespace tavik::hook_proxy
