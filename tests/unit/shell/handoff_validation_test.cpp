/*
 * Pins down which dashboard handoff addresses are accepted, which message each refused form gets,
 * and what a scoped session token looks like. The refusal table follows the checks from size
 * through parsing, port, loopback origin and query to the token in the fragment. Accepted
 * addresses are compared in their serialized form, because callers go on with the normalised
 * address and not with the text they were given. The token rule is then tested alone, with its
 * length limit.
 */
#include <gtest/gtest.h>

#include "shell/navigation.h"
#include "unit/shell/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;

// The texts are spelled out in full, so a change of wording in the validator fails these tests.
const std::string kSize = "The dashboard handoff is missing or too large.";
const std::string kMalformed = "The dashboard handoff is malformed.";
const std::string kNoPort = "The dashboard handoff is missing an explicit local port.";
const std::string kLoopback = "The dashboard handoff is not an authenticated local loopback URL.";
const std::string kQuery = "The dashboard handoff has unexpected query parameters.";
const std::string kNoSession = "The dashboard handoff is missing its scoped session.";
const std::string kBadSession = "The dashboard handoff contains an invalid scoped session.";

const std::string kToken = "tvs1.abc.DEF_-9";
// All that follows the port in a valid address, so a case can vary the scheme, host or port alone.
const std::string kTail = "/?desktop_embed=1#tavik-token=" + kToken;

// An address of exactly n bytes that is otherwise valid (the token's last part is padded).
std::string address_of_size(std::size_t n) {
  // n must not be below the size of this base, or the unsigned subtraction below would wrap round
  // to a huge length.
  std::string base = dashboard_url(4100, "tvs1.a.");
  return base + std::string(n - base.size(), 'x');
}

struct Refusal {
  std::string address;
  // Refers to one of the constants above, which outlive the table.
  const std::string& text;
};

// Some rows show the order of the checks. Port 80 is the default for http, so the parsed address
// no longer has it and it counts as missing, while port 0 is explicit and fails only at the
// loopback check. Port 99999 is above 65535, so the address does not even parse.
TEST(DashboardHandoff, RefusesEveryOtherForm) {
  const Refusal cases[] = {
      {"", kSize},
      {address_of_size(8193), kSize},
      {"not a url", kMalformed},
      {"http://127.0.0.1:99999/?desktop_embed=1", kMalformed},
      {"http://127.0.0.1" + kTail, kNoPort},
      {"http://127.0.0.1:80" + kTail, kNoPort},
      {"http://127.0.0.1:0" + kTail, kLoopback},
      {"https://127.0.0.1:4100" + kTail, kLoopback},
      {"http://localhost:4100" + kTail, kLoopback},
      {"http://[::1]:4100" + kTail, kLoopback},
      {"http://127.0.0.2:4100" + kTail, kLoopback},
      {"http://127.0.0.1:4100/inbox?desktop_embed=1#tavik-token=" + kToken, kLoopback},
      {"http://user@127.0.0.1:4100" + kTail, kLoopback},
      {"http://:secret@127.0.0.1:4100" + kTail, kLoopback},
      {"http://127.0.0.1:4100/#tavik-token=" + kToken, kQuery},
      {"http://127.0.0.1:4100/?desktop_embed=0#tavik-token=" + kToken, kQuery},
      {"http://127.0.0.1:4100/?desktop_embed=1&x=2#tavik-token=" + kToken, kQuery},
      {"http://127.0.0.1:4100/?#tavik-token=" + kToken, kQuery},
      {"http://127.0.0.1:4100/?desktop_embed=1", kNoSession},
      {"http://127.0.0.1:4100/?desktop_embed=1#", kNoSession},
      {"http://127.0.0.1:4100/?desktop_embed=1#tavik-token", kNoSession},
      {"http://127.0.0.1:4100/?desktop_embed=1#other=" + kToken, kNoSession},
      {"http://127.0.0.1:4100/?desktop_embed=1#tavik-token=", kBadSession},
      {"http://127.0.0.1:4100/?desktop_embed=1#tavik-token=tvs2.abc.def", kBadSession},
  };
  for (const auto& c : cases) {
    auto result = validate_dashboard_handoff(c.address);
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error(), c.text) << c.address;
    // The refusal text can be shown or logged, so it must not repeat the session token.
    EXPECT_EQ(result.error().find(kToken), std::string::npos);
  }
}

TEST(DashboardHandoff, AcceptsNormalisedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {dashboard_url(4100), dashboard_url(4100)},
      {"HTTP://127.0.0.1:4100" + kTail, dashboard_url(4100)},
      {"http://127.1:4100" + kTail, dashboard_url(4100)},
      {"  http://127.0.0.1:4100" + kTail + "\n", dashboard_url(4100)},
      {"http://127.0.0.1:4100?desktop_embed=1#tavik-token=" + kToken, dashboard_url(4100)},
      {"http://127.0.0.1:65535" + kTail, dashboard_url(65535)},
  };
  for (const auto& [input, normalised] : cases) {
    auto result = validate_dashboard_handoff(input);
    ASSERT_TRUE(result) << input << ": " << result.error();
    EXPECT_EQ(result->serialize(), normalised);
  }
  // Exactly 8,192 bytes passes the size check; its over-long token is what fails then.
  auto at_limit = address_of_size(8192);
  // Guards the helper's arithmetic: one byte less would still pass the size check, and the limit
  // itself would go untested.
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_EQ(validate_dashboard_handoff(at_limit).error(), kBadSession);
}

// The rule is the exact prefix "tvs1" and two non-empty parts of letters, digits, "-" and "_". The
// prefix with "a" and its dots takes 7 bytes, so 4096 - 7 letters make a token of 4,096 bytes, the
// longest accepted, and one more letter is refused.
TEST(ScopedSessionToken, FollowsTheThreePartRule) {
  const std::pair<std::string, bool> cases[] = {
      {"tvs1.abc.def", true},
      {"tvs1.A-Z_a.0-9_", true},
      {"tvs1.abc", false},
      {"tvs1.a.b.c", false},
      {"tvs1..def", false},
      {"tvs1.abc.", false},
      {"tvs1.a+b.c", false},
      {"tvs1.a/b.c", false},
      {"tvs1.ab.c=", false},
      {"tvs2.abc.def", false},
      {"TVS1.abc.def", false},
      {"tvs.abc.def", false},
      {"", false},
      {"tvs1.ab\xc3\xa9.c", false},
      {"tvs1.a." + std::string(4096 - 7, 'b'), true},
      {"tvs1.a." + std::string(4097 - 7, 'b'), false},
  };
  for (const auto& [token, valid] : cases) {
    // Only the first 40 bytes are printed, since the longest tokens would fill the output.
    EXPECT_EQ(is_scoped_session_token(token), valid) << token.substr(0, 40) << " (" << token.size() << " bytes)";
  }
}

}  // namespace
}  // namespace tavik
