/*
 * Pins the exact JSON text of action responses: ok, then message, then an optional snapshot, with
 * no spaces between tokens and with quotes, backslashes and control characters escaped.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "records/action_response.h"
#include "support/json.h"

namespace tavik {
namespace {

TEST(ActionResponseJson, WritesKeysInOrderAndCompact) {
  const std::pair<ActionResponse, std::string> cases[] = {
      {action_response(true, "Opened QEN Tavik."), R"({"ok":true,"message":"Opened QEN Tavik."})"},
      {failed_action_response("No."), R"({"ok":false,"message":"No."})"},
      {action_response(false, "a \"q\" \\ b\nc\td"), R"({"ok":false,"message":"a \"q\" \\ b\nc\td"})"},
  };
  for (const auto& [response, json] : cases) {
    auto text = serialize_action_response(response);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json);
  }
  DesktopSnapshot snapshot;
  snapshot.status = "ready";
  auto with = serialize_action_response(ActionResponse{true, "With.", snapshot});
  ASSERT_TRUE(with);
  // The nested part comes from the snapshot's own writer, so this checks where it sits in the
  // response, not its fields.
  EXPECT_EQ(*with, R"({"ok":true,"message":"With.","snapshot":)" + write_json_compact(serialize_desktop_snapshot(snapshot)) + "}");
}

}  // namespace
}  // namespace tavik
