/*
 * Checks read_json_top_level by using nlohmann::json as the reference, so most expectations are
 * computed at run time and not written down. One test compares the accept or refuse verdict over a
 * table of texts. The others read accepted texts and compare the top-level members, their kinds,
 * raw text spans and numbers with what the reference or strtod yields. Results hold spans into the
 * source text, so a text built at run time is kept in a named variable while its result is in use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "hook_proxy/strict_json.h"

namespace tavik::hook_proxy {
namespace {

// What the proxy's records must be: one JSON value as the general reader reads it, except that a
// byte order mark is refused (the general reader skips one) and so is anything after a zero byte
// (the general reader stops reading there, so "[]\0x" would pass as "[]").
bool general_reader_accepts(const std::string& text) {
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string::npos && nlohmann::json::accept(text);
}

// Each text is judged by both readers, so a divergence in any corner of the grammar shows up as a
// failing case.
TEST(HookStrictJson, AcceptsExactlyWhatTheGeneralReaderAccepts) {
  // Entries holding a zero byte pass an explicit length, since building a string from a bare
  // literal would stop at that byte. Number range matters as well as form: "[1e400]" and 400 nines
  // overflow a double and the general reader refuses them, while "[1e-400]" merely underflows and
  // 300 nines still fit. The last two entries test depth: one is balanced at 5001 levels, the
  // other lacks a single closing bracket.
  const std::vector<std::string> texts = {
      // white space and framing
      "{}", "[]", " \t\r\n[] \n", "", " ", "\v[]", "\f[]", "[] x", "[][]", "\xEF\xBB\xBF[]",
      std::string("[]\0", 3), std::string("[]\0x", 4), std::string("[\"a\0\"]", 6), "{} {}",
      // scalars at the top
      "1", "\"x\"", "true", "false", "null", "tru", "nul", "True", "NULL",
      // numbers
      "[0]", "[-0]", "[01]", "[-01]", "[1.]", "[.5]", "[1.5]", "[1e5]", "[1E+5]", "[1e-5]", "[1e]", "[1e+]",
      "[+1]", "[-]", "[--1]", "[0x10]", "[1.5e400]", "[1e400]", "[-1e400]", "[1e-400]", "[5e-324]",
      "[18446744073709551615]", "[18446744073709551616]", "[-9223372036854775809]",
      "[" + std::string(400, '9') + "]", "[" + std::string(300, '9') + "]", "[Infinity]", "[NaN]",
      // strings and escapes
      R"(["a\"b\\c\/d\be\ff\ng\rh\ti"])", R"(["\a"])", R"(["\x41"])", R"(["\u0041"])", R"(["\u00e9\u00E9"])",
      R"(["\u004"])", R"(["\u00g1"])", R"(["\u0000"])", "[\"\x01\"]", "[\"\x1f\"]", "[\"\x7f\"]", "[\"a\tb\"]",
      R"(["\ud83d\ude00"])", R"(["\ud83d"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ude00"])",
      R"(["\ud83d\ud83d"])", R"(["\udbff\udfff"])", "[\"unterminated]", "[\"a\\\"]",
      // UTF-8 inside strings
      "[\"\xC3\xA9\"]", "[\"\xC0\x80\"]", "[\"\xC1\xBF\"]", "[\"\xE0\x9F\xBF\"]", "[\"\xE0\xA0\x80\"]",
      "[\"\xED\x9F\xBF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF0\x8F\xBF\xBF\"]", "[\"\xF0\x90\x80\x80\"]",
      "[\"\xF4\x8F\xBF\xBF\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xC3\"]",
      "[\"\xE2\x82\"]", "[\xC3\xA9]",
      // nesting, separators, keys
      R"({"a":{"b":[1,{"c":[]}],"d":{}}})", R"([[[[[[]]]]]])", R"([[[[[[]]]]])", R"([1,])", R"([,1])",
      R"([1 2])", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({"a":})", R"({a:1})", R"({1:1})",
      R"({"a":1,"a":2})", R"({"x":{"y":1,"y":2}})", R"({"\u0061":1})", R"([{"a":[1,2,{"b":null}]},"s",-1.5e3])",
      R"({"a":[}])", R"({"a":{]})", R"([{"a":1}}])", "[" + std::string(5000, '[') + std::string(5000, ']') + "]",
      std::string(5000, '[') + std::string(4999, ']'),
  };
  for (const auto& text : texts) {
    // PrintToString escapes control and non-ASCII bytes so a failure stays readable, and the cut
    // at 80 bytes keeps the 5000-bracket texts from flooding the log.
    SCOPED_TRACE(::testing::PrintToString(text.size() > 80 ? text.substr(0, 80) : text));
    EXPECT_EQ(read_json_top_level(text).has_value(), general_reader_accepts(text));
  }
}

TEST(HookStrictJson, TopLevelMembersAndValuesAsTheGeneralReaderReadsThem) {
  const std::string text =
      R"( {"s":"a\u00e9\ud83d\ude00\n\u0000z","n":-1.25e2,"t":true,"f":false,"z":null,"a":[1,"x",[]],)"
      R"("o":{"k":{"k":[{}]}},"s":"again","\u0073p":"\/"} )";
  const auto top = read_json_top_level(text);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->kind, JsonKind::object);
  const std::vector<std::pair<std::string, JsonKind>> expected = {
      {"s", JsonKind::string},  {"n", JsonKind::number}, {"t", JsonKind::boolean}, {"f", JsonKind::boolean},
      {"z", JsonKind::null},    {"a", JsonKind::array},  {"o", JsonKind::object},  {"s", JsonKind::string},
      {"sp", JsonKind::string},
  };
  // An assertion, because the loop and the fixed indexes 0, 1 and 8 below would read out of range
  // if members were missing.
  ASSERT_EQ(top->members.size(), expected.size());
  const auto general = nlohmann::json::parse(text);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const JsonMember& m = top->members[i];
    SCOPED_TRACE(m.key);
    EXPECT_EQ(m.key, expected[i].first);
    EXPECT_EQ(m.value.kind, expected[i].second);
    // The general reader keeps the last of two equal keys, so general.at("s") is "again". That
    // suits member 7 but not member 0, whose expected value is therefore spelled out.
    EXPECT_EQ(nlohmann::json::parse(m.value.text), i == 0 ? nlohmann::json::parse(R"("a\u00e9\ud83d\ude00\n\u0000z")")
                                                          : general.at(m.key));
  }
  // The length is given because the value contains a zero byte: 1 for a, 2 for the accented
  // letter, 4 for the surrogate pair joined into one character, then newline, zero and z make 10.
  EXPECT_EQ(json_string_value(top->members[0].value), std::string("a\xC3\xA9\xF0\x9F\x98\x80\n\0z", 10));
  EXPECT_EQ(json_string_value(top->members[8].value), "/");
  EXPECT_EQ(top->members[1].value.number, -125.0);

  const auto array = read_json_top_level(R"(["x",2,{"k":1}])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->kind, JsonKind::array);
  ASSERT_EQ(array->members.size(), 3u);
  // Array elements use the same member list as object entries, with an empty key.
  EXPECT_EQ(array->members[0].key, "");
  EXPECT_EQ(array->members[2].value.text, R"({"k":1})");

  const auto scalar = read_json_top_level(" 7 ");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->kind, JsonKind::number);
  EXPECT_TRUE(scalar->members.empty());
}

TEST(HookStrictJson, NumbersHoldWhatStrtodReads) {
  // The long values straddle 2^53, above which a double no longer holds every integer:
  // 999999999999999 is exact, while 9999999999999999 rounds to 1e16.
  for (const std::string number : {"0", "-0", "7", "-7", "120", "65535", "999999999999999", "-999999999999999",
                                   "9999999999999999", "18446744073709551615", "0.5", "-0.0", "1e2", "1E-2",
                                   "123456789012345678901234567890"}) {
    SCOPED_TRACE(number);
    const std::string text = "[" + number + "]";
    const auto top = read_json_top_level(text);
    ASSERT_TRUE(top.has_value());
    const double expected = std::strtod(number.c_str(), nullptr);
    const double read = top->members[0].value.number;
    EXPECT_EQ(read, expected);
    // Since -0.0 == 0.0 holds, the comparison above can't tell them apart; the sign bit shows
    // whether "-0" kept its minus.
    EXPECT_EQ(std::signbit(read), std::signbit(expected));
  }
}

TEST(HookStrictJson, PlainDigitsAreWhatTheGeneralReaderKeepsUnsigned) {
  for (const std::string number : {"0", "7", "65535", "18446744073709551615", "-0", "-1", "1.0", "1e2", "1E0"}) {
    SCOPED_TRACE(number);
    const std::string text = "[" + number + "]";  // the spans point into it
    const auto top = read_json_top_level(text);
    ASSERT_TRUE(top.has_value());
    // The general reader stores an integer as unsigned when it has no minus, fraction or exponent
    // and fits 64 bits. The first four texts give true, up to the largest such value, and the
    // other five give false, "-0" included.
    EXPECT_EQ(json_is_plain_digits(top->members[0].value), nlohmann::json::parse(number).is_number_unsigned());
  }
}

}  // namespace
}  // namespace tavik::hook_proxy
