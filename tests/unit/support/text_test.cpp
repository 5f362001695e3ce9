/*
 * Checks the text layer with tables of inputs and expected results: reading and writing JSON,
 * handling UTF-8, and formatting and parsing RFC 3339 times. JSON text is first read into a tree
 * of nodes, and record fields are then picked from that tree, so a syntax error and a wrong record
 * shape fail at different stages. Bad bytes are treated differently by purpose: the JSON reader
 * refuses them, while the JSON writers and the lossy decoder replace them with U+FFFD. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>

#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using namespace std::chrono;

TEST(JsonDocument, ReadsKindsAndRefusesNonDocuments) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only for accepted documents; in the refused rows Null is just a filler.
    JsonNode::Kind kind;
  };
  using K = JsonNode::Kind;
  // The number kind follows the spelling, not the value: 1.0 and 1e2 are Float though whole.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it becomes
  // Float instead of failing. A byte order mark, a comment, a trailing comma or a second document
  // makes the whole text refused.
  const Case cases[] = {
      {"1", true, K::Unsigned},
      {"-1", true, K::Signed},
      {"1.0", true, K::Float},
      {"1e2", true, K::Float},
      {"18446744073709551616", true, K::Float},
      {"\"a\"", true, K::String},
      {" [ ] ", true, K::Array},
      {"{}\n", true, K::Object},
      {"", false, K::Null},
      {"\xEF\xBB\xBF{}", false, K::Null},
      {"{} {}", false, K::Null},
      {"{,}", false, K::Null},
      {"[1,]", false, K::Null},
      {"\"\xC3\"", false, K::Null},
      {"// c\n{}", false, K::Null},
      {"NaN", false, K::Null},
  };
  for (const auto& c : cases) {
    const auto node = read_json_document(c.text);
    EXPECT_EQ(node.has_value(), c.ok) << c.text;
    if (node && c.ok) { EXPECT_EQ(node->kind, c.kind) << c.text; }
  }
}

// A tree this deep could exhaust the stack if it were built or destroyed by recursion. The reader
// keeps kJsonTreeDepth levels of arrays and puts one Deep node in place of the rest.
TEST(JsonDocument, DeepNestingIsCutNotRecursed) {
  const std::size_t depth = 200000;
  const auto node = read_json_document(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(node);
  const JsonNode* cursor = &*node;
  std::size_t levels = 0;
  while (cursor->kind == JsonNode::Kind::Array) {
    ASSERT_EQ(cursor->items.size(), 1u);
    cursor = &cursor->items[0];
    ++levels;
  }
  EXPECT_EQ(levels, kJsonTreeDepth);
  EXPECT_EQ(cursor->kind, JsonNode::Kind::Deep);
  // The part that is cut off is still checked for syntax: with one closing bracket missing, the
  // whole document is refused.
  EXPECT_FALSE(read_json_document(std::string(depth, '[') + std::string(depth - 1, ']')));
}

TEST(JsonRecordFields, FormsPresenceAndDuplicates) {
  // The order matters, because an array is matched by position: a, then b, then c. Field b may be
  // absent from an object but not from an array, so {"a":1} passes and [1] fails.
  static constexpr std::array<FieldSpec, 3> kSpec{
      {{"a", Presence::Required}, {"b", Presence::RequiredInArray}, {"c", Presence::Optional}}};
  struct Case {
    const char* text;
    RecordForms forms;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", RecordForms::ObjectOrArray, true},
      {R"({"b":1})", RecordForms::ObjectOrArray, false},
      {R"({"a":1,"x":1,"x":2})", RecordForms::ObjectOrArray, true},
      {R"({"a":1,"a":1})", RecordForms::ObjectOrArray, false},
      {R"({"a":1,"\u0061":1})", RecordForms::ObjectOrArray, false},
      {"[1]", RecordForms::ObjectOrArray, false},
      {"[1,null]", RecordForms::ObjectOrArray, true},
      {"[1,2,3]", RecordForms::ObjectOrArray, true},
      {"[1,2,3,4]", RecordForms::ObjectOrArray, false},
      {"[1,2]", RecordForms::ObjectOnly, false},
      {"\"a\"", RecordForms::ObjectOrArray, false},
  };
  for (const auto& c : cases) {
    const auto node = read_json_document(c.text);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(read_record_fields(*node, kSpec, c.forms).has_value(), c.ok) << c.text;
  }
}

TEST(JsonWriters, OrderedCompactAndPretty) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // The library's default dump throws on a byte that is not valid UTF-8, so the writers must ask
  // for replacement. The key z is added before a to show that insertion order is kept, not sorted.
  value["z"] = "bad \xff byte";
  value["a"] = true;
  EXPECT_EQ(write_json_compact(value), "{\"z\":\"bad \xEF\xBF\xBD byte\",\"a\":true}");
  EXPECT_EQ(write_json_pretty(value), "{\n  \"z\": \"bad \xEF\xBF\xBD byte\",\n  \"a\": true\n}");
}

TEST(Utf8, WhiteSpaceTrimCollapseTruncate) {
  EXPECT_EQ(trim_white_space(" \t\u00a0a b\u2029\n"), "a b");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(collapse_white_space("  a \t\r\n b\u3000\u3000c  "), "a b c");
  EXPECT_EQ(collapse_white_space(" \n "), "");
  // The limit counts code points, not bytes: the four that are kept take 1, 2, 3 and 4 bytes, ten
  // in all.
  EXPECT_EQ(truncate_scalars("h\u00e9\u20ac\U0001F600z", 4), "h\u00e9\u20ac\U0001F600");
  EXPECT_EQ(truncate_scalars("ab", 5), "ab");
  // A stray byte counts as one unit and is kept as it is, not replaced. The literal is split
  // because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(truncate_scalars("a\xff" "b", 2), "a\xff");
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts well but breaks off gives one replacement for all its bytes, and the
  // byte that broke it is read afresh, so the A survives. Where the second byte can't follow the
  // lead at all, the bytes are replaced one by one: three for the surrogate, four for the value
  // above U+10FFFF.
  const Case cases[] = {
      {"plain \u00e9", "plain \u00e9"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xE2\x82", r},                   // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},       // surrogate: lead byte then two stray continuations
      {"\xC0\xAF", r + r},               // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // Ties the two functions together: for these inputs, text is valid exactly when lossy decoding
    // leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// The cast is needed because the sum is in nanoseconds and the system clock's own unit may be
// coarser. The 1 ns case below relies on a clock that counts nanoseconds.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return time_point_cast<system_clock::duration>(day + since_midnight);
}

TEST(Rfc3339, FormatsThePrecisionsInUse) {
  const auto day = sys_days{year{2026} / 3 / 1};
  const auto base = 9h + 15min + 42s;
  struct Case {
    nanoseconds fraction;
    const char* seconds;
    const char* millis;
    const char* offset;
  };
  // Finer digits are cut, not rounded: 123456 µs gives .123 in milliseconds. The offset form
  // leaves out a zero fraction and otherwise writes three, six or nine digits, the fewest groups
  // that lose nothing, so 120 ms is .120 and 1 ns has nine.
  const Case cases[] = {
      {0ns, "2026-03-01T09:15:42Z", "2026-03-01T09:15:42.000Z", "2026-03-01T09:15:42+00:00"},
      {123ms, "2026-03-01T09:15:42Z", "2026-03-01T09:15:42.123Z", "2026-03-01T09:15:42.123+00:00"},
      {120ms, "2026-03-01T09:15:42Z", "2026-03-01T09:15:42.120Z", "2026-03-01T09:15:42.120+00:00"},
      {123456us, "2026-03-01T09:15:42Z", "2026-03-01T09:15:42.123Z", "2026-03-01T09:15:42.123456+00:00"},
      {1ns, "2026-03-01T09:15:42Z", "2026-03-01T09:15:42.000Z", "2026-03-01T09:15:42.000000001+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = at(day, base + c.fraction);
    EXPECT_EQ(format_rfc3339(t, Rfc3339Precision::Seconds), c.seconds);
    EXPECT_EQ(format_rfc3339(t, Rfc3339Precision::Milliseconds), c.millis);
    EXPECT_EQ(format_rfc3339_offset(t), c.offset);
  }
  // One second before the epoch must fall on the previous day; a division that rounds toward zero
  // would put it on 1970-01-01 with a negative time.
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - 1s, Rfc3339Precision::Seconds), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, ParsesStrictly) {
  const SysNanos base = sys_days{year{2026} / 3 / 1} + 9h + 15min + 42s;
  struct Case {
    const char* text;
    std::optional<SysNanos> expected;
  };
  // An offset is subtracted to reach UTC: 10:15:42+01:00 and 08:45:42-00:30 both give 09:15:42. A
  // tenth fraction digit is dropped. The range is limited by whole years, 1678 to 2261, so the
  // first day of 2262 is refused although nanoseconds could still hold it.
  const Case cases[] = {
      {"2026-03-01T09:15:42Z", base},
      {"2026-03-01t09:15:42z", base},
      {"2026-03-01T09:15:42.5Z", base + 500ms},
      {"2026-03-01T09:15:42.1234567891Z", base + 123456789ns},
      {"2026-03-01T10:15:42+01:00", base},
      {"2026-03-01T08:45:42-00:30", base},
      {"2026-03-01T09:15:42", std::nullopt},
      {"2026-03-01 09:15:42Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:15:42.Z", std::nullopt},
      {"2026-03-01T09:15:42+0100", std::nullopt},
      {"2026-03-01T09:15:42Z ", std::nullopt},
      {"26-03-01T09:15:42Z", std::nullopt},
      {"", std::nullopt},
      // Nanoseconds since 1970 reach from 1677 to 2262 only.
      {"1678-01-01T00:00:00Z", sys_days{year{1678} / 1 / 1}},
      {"2261-12-31T23:59:59Z", sys_days{year{2261} / 12 / 31} + 23h + 59min + 59s},
      {"1677-12-31T23:59:59Z", std::nullopt},
      {"2262-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  // The space that the strict default refuses above is accepted only when the caller asks for it.
  EXPECT_EQ(parse_rfc3339("2026-03-01 09:15:42Z", DateTimeSeparator::TOrSpace), base);
}

}  // namespace
}  // namespace tavik
