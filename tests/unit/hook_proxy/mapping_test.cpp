/*
 * Checks how the daemon's JSON reply becomes the hook's standard output, standard error and exit
 * code, and how the JSON writer behind those texts renders values. The mapping can start from the
 * reply's text or from a parsed tree; the two large tables go through map(), which runs both ways
 * and demands equal results. A reply that already has the harness's form is passed on, and
 * otherwise its policy_action is translated. The writer is checked on its own for order, escapes,
 * number forms and depth, since outputs are compared as exact text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hook_proxy/decision_mapping.h"
#include "hook_proxy/hook_json.h"

namespace tavik::hook_proxy {
namespace {

struct MappingCase {
  const char* harness;
  const char* event;
  const char* reply;
  std::string out;
  std::string err;
  int exit_code;
};

// An exchange maps the answer's text; the tree of the same reply must give the same.
HookProxyOutput map(const MappingCase& c) {
  const auto by_text = hook_output_from_daemon_reply_text(c.reply, c.harness, c.event);
  // The parse result is used unchecked, so a reply in these tables must be valid JSON. A missing
  // output from the text side compares unequal to the tree's result and fails here.
  EXPECT_EQ(by_text, hook_output_from_daemon_reply(*parse_json_lenient(c.reply), c.harness, c.event));
  // This stand-by value has exit code -1, which no row expects, so a missing output is reported as
  // a mismatch and the loop can go on.
  return by_text.value_or(HookProxyOutput{"(no output)", "", -1});
}

// These replies carry nothing the harness would recognise as a finished answer, so the policy
// action decides. If it is absent or null, "continue" must be the boolean true to allow; "yes" or
// nothing blocks. An action that is not a string, is unknown or has other letter case gives an
// output without permissionDecision and exit code 0.
TEST(HookDecisionMapping, PolicyForm) {
  const std::string deny_pre =
      R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Blocked by policy"}})j";
  // In the hook form block turns into deny and review into ask, yet both exit with 2 where harness
  // and event block. UserPromptSubmit has a form of its own: a decision with its reason, or "{}"
  // when allowed. An allowed action drops its reason unless that contains "unreachable" in
  // whatever case. For kimi, standard error repeats a reason the daemon gave, not the default
  // text. The raw strings need the delimiter j because a text such as "(block)" before a quote
  // would end a plain one.
  const std::vector<MappingCase> cases = {
      {"pi", "PreToolUse", R"j({"policy_action":"block","reason":"Blocked by policy"})j", deny_pre, "", 2},
      {"kimi", "PreToolUse", R"j({"policy_action":"block","reason":"Blocked by policy"})j", deny_pre,
       "Blocked by policy", 2},
      {"kimi", "PreToolUse", R"j({"policy_action":"block"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 2},
      {"hermes", "PreToolUse", R"j({"policy_action":"block","reason":"Blocked by policy"})j", deny_pre, "", 0},
      {"hermes", "PreToolUse", R"j({"policy_action":"review"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"QEN Tavik review this action"}})j",
       "", 0},
      {"grok", "UserPromptSubmit", R"j({"policy_action":"sandbox-required"})j",
       R"j({"decision":"block","reason":"QEN Tavik blocked this action (sandbox-required)"})j", "", 2},
      {"omp", "UserPromptSubmit", R"j({"policy_action":"require-reapproval","reason":"again"})j",
       R"j({"decision":"block","reason":"again"})j", "", 2},
      {"openclaw", "UserPromptSubmit", R"j({"policy_action":"allow"})j", "{}", "", 0},
      {"openclaw", "UserPromptSubmit", R"j({"policy_action":"block"})j",
       R"j({"decision":"block","reason":"QEN Tavik blocked this action (block)"})j", "", 0},
      {"zcode", "PostToolUse", R"j({"continue":true})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse","permissionDecision":"allow"}})j", "", 0},
      {"zcode", "PostToolUse", "{}",
       R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 0},
      {"zcode", "PreToolUse", R"j({"continue":"yes"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 2},
      {"pi", "Stop", R"j({"policy_action":"warn","reason":"Native review UNREACHABLE; allowed"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow","permissionDecisionReason":"Native review UNREACHABLE; allowed"}})j",
       "", 0},
      {"pi", "Stop", R"j({"policy_action":"allow","reason":"fine"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow"}})j", "", 0},
      {"pi", "PreToolUse", R"j({"policy_action":"quarantine"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})j", "", 0},
      {"pi", "PreToolUse", R"j({"policy_action":null,"continue":true})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})j", "", 0},
      {"pi", "PreToolUse", R"j({"policy_action":5})j", R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})j", "",
       0},
      {"pi", "PreToolUse", R"j({"policy_action":"Block"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})j", "", 0},
      {"kimi", "PreToolUse", R"j({"policy_action":"block","reason":null,"permission_decision_reason":{"a":1}})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"{\"a\":1}"}})j",
       R"j({"a":1})j", 2},
      {"kimi", "PreToolUse", R"j({"policy_action":"block","reason":""})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 2},
      {"copilot", "PreToolUse", R"j({"policy_action":"block"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 0},
      {"pi", "", R"j({"policy_action":"allow"})j", R"j({"hookSpecificOutput":{"hookEventName":"","permissionDecision":"allow"}})j",
       "", 0},
      // Read from the text as from the tree: a repeated key keeps its last value, keys are decoded,
      // texts are written again with the proxy's escapes, other members are ignored.
      {"pi", "PreToolUse", R"j({"policy_action":"allow","policy_action":"block","continue":true})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 2},
      {"pi", "PreToolUse", R"j({"continue":true,"continue":false})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 2},
      {"kimi", "PreToolUse", R"j({"policy\u005faction":"review","reason":"a\"b\\c\u0001\u00e9\/","x":[{}]})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"a\"b\\c\u0001é/"}})j",
       "a\"b\\c\x01é/", 2},
      {"pi", "UserPromptSubmit", R"j({"policy_action":"block","reason":null,"permission_decision_reason":"pdr"})j",
       R"j({"decision":"block","reason":"pdr"})j", "", 2},
      {"pi", "Pre\"Tool", R"j({"policy_action":"allow","reason":"x unreachable"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"Pre\"Tool","permissionDecision":"allow","permissionDecisionReason":"x unreachable"}})j",
       "", 0},
      {"pi", "PreToolUse", R"j({"policy_action":true})j", R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})j", "",
       0},
      {"pi", "PreToolUse", R"j({"policy_action":"allow","reason":1e2})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})j", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.event + " " + c.reply);
    EXPECT_EQ(map(c), (HookProxyOutput{c.out, c.err, c.exit_code}));
  }
}

// For copilot an approval reply without a "behavior" member becomes a denial, even when
// policy_action is allow, and one with the member is passed on, even if it is null. On pi the same
// member means nothing and the policy form applies. Elsewhere the presence of "decision" or
// "hookSpecificOutput" is enough to pass the whole reply on, with its keys sorted.
TEST(HookDecisionMapping, ApprovalAndPassThrough) {
  // The exit code of a passed-on reply follows permissionDecision first: allow there outweighs
  // decision block and gives 0. If it is not a string, as with 7, decision is used, so deny gives
  // 2. The harness and event must still be blocking ones: kimi on Stop exits with 0 and leaves
  // standard error empty.
  const std::vector<MappingCase> cases = {
      {"copilot", "PermissionRequest", R"j({"policy_action":"allow"})j",
       R"j({"behavior":"deny","interrupt":true,"message":"QEN Tavik denied this approval request."})j", "", 0},
      {"copilot", "PermissionRequest", R"j({"policy_action":"allow","reason":"Approved"})j",
       R"j({"behavior":"deny","interrupt":true,"message":"Approved"})j", "", 0},
      {"copilot", "PermissionRequestV2", R"j({"hookSpecificOutput":{"permissionDecisionReason":"via hso"}})j",
       R"j({"behavior":"deny","interrupt":true,"message":"via hso"})j", "", 0},
      {"copilot", "PermissionRequest", R"j({"behavior":"allow","z":1,"a":[1e2,0.5]})j",
       R"j({"a":[100.0,0.5],"behavior":"allow","z":1})j", "", 0},
      {"copilot", "PermissionRequest", R"j({"behavior":null})j", R"j({"behavior":null})j", "", 0},
      {"pi", "PermissionRequest", R"j({"behavior":"allow"})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})j",
       "", 0},
      {"omp", "PreToolUse", R"j({"hookSpecificOutput":{"permissionDecision":"ask","hookEventName":"PreToolUse"}})j",
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})j", "", 2},
      {"omp", "PreToolUse", R"j({"hookSpecificOutput":{"permissionDecision":"allow"},"decision":"block"})j",
       R"j({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow"}})j", "", 0},
      {"omp", "PreToolUse", R"j({"hookSpecificOutput":{"permissionDecision":7},"decision":"deny"})j",
       R"j({"decision":"deny","hookSpecificOutput":{"permissionDecision":7}})j", "", 2},
      {"kimi", "UserPromptSubmit", R"j({"decision":"block","reason":"no"})j", R"j({"decision":"block","reason":"no"})j",
       "no", 2},
      {"kimi", "PreToolUse",
       R"j({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"why"}})j",
       R"j({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"why"}})j", "why", 2},
      {"kimi", "Stop", R"j({"decision":"block","reason":"no"})j", R"j({"decision":"block","reason":"no"})j", "", 0},
      {"pi", "PreToolUse", R"j({"decision":null})j", R"j({"decision":null})j", "", 0},
      {"hermes", "PreToolUse", R"j({"decision":"block"})j", R"j({"decision":"block"})j", "", 0},
      {"pi", "PreToolUse", R"j({"hookSpecificOutput":null,"policy_action":"block"})j", R"j({"hookSpecificOutput":null,"policy_action":"block"})j",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.event + " " + c.reply);
    EXPECT_EQ(map(c), (HookProxyOutput{c.out, c.err, c.exit_code}));
  }
}

// An answer that is not one JSON object, as the general reader reads it, gives no output.
TEST(HookDecisionMapping, AnswerTextThatIsNoObject) {
  const std::string block = R"j({"policy_action":"block"})j";
  // A byte order mark, a second value after the first and invalid UTF-8 inside a string are
  // refused along with plain non-objects. The result is no output at all, which a caller can tell
  // apart from an output that allows.
  for (const std::string text : {"", "[]", "5", "\"x\"", "not json", "{\"a\":1", "{} {}", "\xEF\xBB\xBF{}", "{\"a\":\"\xFF\"}"}) {
    EXPECT_EQ(hook_output_from_daemon_reply_text(text, "pi", "PreToolUse"), std::nullopt) << text;
  }
  // A zero byte ends the text, so what follows it is not trailing junk. The length 5 covers the
  // zero and the four letters; without it the literal would add nothing.
  const auto after_zero = hook_output_from_daemon_reply_text(block + std::string("\0junk", 5), "pi", "PreToolUse");
  ASSERT_TRUE(after_zero.has_value());
  EXPECT_EQ(after_zero->exit_code, HOOK_EXIT_BLOCK);
}

// Harness, event and action must all qualify. Only the harness is normalised, so " ZCODE " blocks,
// while the event and the action are compared as they stand. A caller therefore has to pass the
// event name in its replaced form, PreToolUse and not pre_tool_use.
TEST(HookDecisionMapping, BlocksOnlyForBlockingHarnessEventAndAction) {
  struct Case {
    const char* harness;
    const char* event;
    const char* action;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"pi", "PreToolUse", "block", true},           {"omp", "UserPromptSubmit", "review", true},
      {"kimi", "PreToolUse", "sandbox-required", true}, {"grok", "PreToolUse", "require-reapproval", true},
      {"zcode", "PreToolUse", "block", true},        {" ZCODE ", "PreToolUse", "block", true},
      {"copilot", "PreToolUse", "block", false},     {"hermes", "PreToolUse", "block", false},
      {"openclaw", "UserPromptSubmit", "block", false}, {"pi", "PostToolUse", "block", false},
      {"pi", "pre_tool_use", "block", false},        {"pi", "PreToolUse", "allow", false},
      {"pi", "PreToolUse", "warn", false},           {"pi", "PreToolUse", "BLOCK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.event + " " + c.action);
    EXPECT_EQ(hook_reply_blocks(c.harness, c.event, c.action), c.blocks);
  }
  // The key is trimmed and lower-cased, and an underscore becomes a hyphen; it is not dropped as
  // in the event key.
  EXPECT_EQ(harness_key(" Open_Claw\t"), "open-claw");
}

TEST(HookJsonRendering, CompactSortedEscapedShortest) {
  // Keys are sorted by byte value: B is 42 hex, the underscore 5F, a is 61 and é starts with C3.
  // Control characters are escaped, but the slash, the delete character and non-ASCII text are
  // written raw. A number read as a float stays recognisable as one, so 1e2 becomes 100.0, while
  // integers up to 18446744073709551615 keep all their digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"j({ "b" : 1 , "a" : [ true , false , null ] })j", R"j({"a":[true,false,null],"b":1})j"},
      {R"j({"a":1,"a":2})j", R"j({"a":2})j"},
      {R"j({"B":1,"a":2,"_":3,"é":4})j", R"j({"B":1,"_":3,"a":2,"é":4})j"},
      {R"j(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f"])j", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"]"},
      {R"j(["\u00e9\u2028\ud83d\ude00"])j", "[\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"]"},
      {"[1e2,0.5,-0.0,1.0,3.14,1e-7,1e300,0.1]", "[100.0,0.5,-0.0,1.0,3.14,1e-07,1e+300,0.1]"},
      {"[-5,18446744073709551615,0]", "[-5,18446744073709551615,0]"},
      {"{}", "{}"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto parsed = parse_json_lenient(in);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(hook_json_to_string(*parsed), out);
  }
}

TEST(HookJsonRendering, FloatsReadBackExactly) {
  // The list includes both ends of the range: 5e-324 is the smallest positive double and
  // 1.7976931348623157e308 the largest finite one. The comparison is exact on purpose, as a
  // rounding in the last digit would be an error.
  for (const double d : {0.1, 1.0 / 3.0, 2.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308, 1e21, 1e22}) {
    const std::string text = hook_json_to_string(Json(d));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

// The proxy renders floats without std::to_chars (which would pull in the maths library) but must
// write exactly what it writes: the same digits, the same choice of fixed or scientific notation.
TEST(HookJsonRendering, FloatsAsToCharsWritesThem) {
  // The fixed values sit around the changes of notation, such as 1e-4 beside 1e-5 and the powers
  // from 1e15 to 1e23, and at the edges of the number format. 9007199254740993 has no double of
  // its own and is stored as its even neighbour ending in 2.
  std::vector<double> values = {0.0, -0.0, 1.0, 100.0, 1e15, 1e16, 1e17, 1e21, 1e22, 1e23, 123456.0, 1234567.0,
                                1e-4, 1e-5, 1.5e-5, 0.001234, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, 9007199254740993.0, 0.30000000000000004};
  // The seed is fixed so that a failing value turns up again in the next run.
  std::mt19937_64 random(20261216);
  while (values.size() < 20000) {
    // Random bit patterns cover the whole exponent range, so most are very large or very small.
    // The quotients added below bring in everyday decimals: a number under 100000000 divided by a
    // power of ten up to 10 to the 11th.
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are left out because JSON has no number for them.
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(random() % 100000000) / std::pow(10.0, static_cast<double>(random() % 12)));
  }
  for (const double d : values) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string expected(buf, res.ptr);
    // The library writes 100.0 as "100", which would read back as an integer. The writer adds ".0"
    // in that case, so the expected text needs it too; a text with a point or an exponent, such as
    // 1e+300, is left alone.
    if (expected.find_first_of(".eE") == std::string::npos) expected += ".0";
    ASSERT_EQ(hook_json_to_string(Json(d)), expected) << "bits of " << expected;
  }
}

// A daemon answer may nest as deep as its size allows; rendering it must not exhaust the stack.
TEST(HookJsonRendering, DeepNestingWithinTheBodyLimit) {
  constexpr std::size_t depth = 500000;  // a 1 MiB body holds about this many levels
  // The deep arrays hang directly below the root in one shape and below an inner object in the
  // other.
  const std::vector<std::pair<std::string, std::string>> wrappers = {
      {R"j({"decision":)j", "}"},
      {R"j({"behavior":{"a":)j", "}}"},
  };
  for (const auto& [open, close] : wrappers) {
    // The text is already compact and has one key per object, so rendering must give back exactly
    // the input.
    const std::string text = open + std::string(depth, '[') + std::string(depth, ']') + close;
    const auto reply = parse_json_lenient(text);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hook_json_to_string(*reply), text);
  }
  // A reason that is not a string is rendered to text, so the mapping itself has to walk the full
  // depth and not just the final writer.
  const std::string reasons = R"j({"policy_action":"block","reason":)j" + std::string(depth, '[') + "{\"k\":1}" +
                              std::string(depth, ']') + "}";
  const auto out = hook_output_from_daemon_reply(*parse_json_lenient(reasons), "kimi", "PreToolUse");
  EXPECT_EQ(out.exit_code, 2);
  // On standard error the rendered reason stands by itself, without the escapes it needs inside
  // the JSON string on standard output.
  EXPECT_EQ(out.stderr_text, std::string(depth, '[') + "{\"k\":1}" + std::string(depth, ']'));
}

TEST(HookDecisionMapping, ValueTextAndReason) {
  const Json reply = *parse_json_lenient(R"j({"s":"x","n":null,"b":true,"i":5,"a":[1,2]})j");
  // A null pointer stands for a missing member and gives the same result as a JSON null: no text.
  // A string gives its content without quotes, and other values give their compact JSON.
  EXPECT_EQ(json_value_text(nullptr), std::nullopt);
  EXPECT_EQ(json_value_text(&reply["n"]), std::nullopt);
  EXPECT_EQ(json_value_text(&reply["s"]), "x");
  EXPECT_EQ(json_value_text(&reply["b"]), "true");
  EXPECT_EQ(json_value_text(&reply["i"]), "5");
  EXPECT_EQ(json_value_text(&reply["a"]), "[1,2]");

  // The top-level reason wins as soon as it is not null, even when empty, so "h" is not used in
  // the second row. It may be of another type and is then rendered, as 3 becomes "3". The nested
  // permissionDecisionReason counts only as a string; a number there gives an empty reason.
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {R"j({"reason":"r","hookSpecificOutput":{"permissionDecisionReason":"h"}})j", "r"},
      {R"j({"reason":"","hookSpecificOutput":{"permissionDecisionReason":"h"}})j", ""},
      {R"j({"reason":null,"hookSpecificOutput":{"permissionDecisionReason":"h"}})j", "h"},
      {R"j({"reason":3})j", "3"},
      {R"j({"hookSpecificOutput":{"permissionDecisionReason":3}})j", ""},
      {R"j({"hookSpecificOutput":"h"})j", ""},
      {"{}", ""},
  };
  for (const auto& [text, reason] : reasons) {
    EXPECT_EQ(daemon_reply_reason(*parse_json_lenient(text)), reason) << text;
  }
}

}  // namespace
}  // namespace tavik::hook_proxy
