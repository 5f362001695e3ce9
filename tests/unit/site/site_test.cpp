// The site module's pure parts: deep links, percent coding, callback queries, HMAC, signed texts,
// device id fallbacks and the request bodies.
#include <gtest/gtest.h>

#include "site/claim.h"
#include "site/first_launch.h"
#include "site/identity.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::TempDir;
using tavik::testing::write_file;

// These sit on either side of the minimum token length: 16 characters are accepted, 15 are
// refused.
const std::string k16(16, 'a');
const std::string k15(15, 'a');

TEST(ClaimDeepLink, Table) {
  struct Case {
    std::string argument;
    std::optional<std::string> token;
  };
  // Surrounding blanks are dropped, and a token that is too short does not stop a later one from
  // being used. Length is measured after decoding: %41 followed by 15 letters becomes A plus 15,
  // exactly 16, and passes. A slash after claim is refused even with a good token.
  const Case cases[] = {
      {"  qen-tavik-desktop://claim?token=" + k16 + "  ", k16},
      {"qen-tavik-desktop://claim?token=" + k15, std::nullopt},
      {"qen-tavik-desktop://claim?x=1&token=" + k15 + "&token=bbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbb"},
      {"qen-tavik-desktop://claim/?token=" + k16, std::nullopt},
      {"qen-tavik-desktop://claimtoken=" + k16, k16},  // the "?" is optional
      {"qen-tavik-desktop://claim?token=%41" + k15, "A" + k15},
      {"qen-tavik-desktop://clai", std::nullopt},
      {"https://example.test/?token=" + k16, std::nullopt},
      {"qen-tavik-desktop://claim?token", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claim_deep_link(c.argument), c.token) << c.argument;
}

TEST(PercentCoding, DecodeTable) {
  // Broken escapes pass through unchanged instead of failing. A sign followed by one hex digit
  // counts as a number, so %+F yields byte 15. Bytes that are not valid UTF-8 become the
  // replacement character, which is why %FF turns into three bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"%41", "A"},   {"a+b", "a b"}, {"x%4", "x%4"},       {"%zz", "%zz"},         {"%", "%"},
      {"%2b", "+"},   {"%+F", "\x0f"}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_query_value(in), out) << in;
}

TEST(PercentCoding, Encode) {
  EXPECT_EQ(percent_encode_query_value(claim_callback_address(5000)), "http%3A%2F%2F127.0.0.1%3A5000%2Fclaim");
  // Letters, digits and the marks - . _ ~ stay as they are; everything else is coded byte by byte,
  // so a two-byte character gives two escapes. A space becomes %20 and never a plus, though the
  // decoder reads both as a space.
  EXPECT_EQ(percent_encode_query_value("aZ09-._~ /\xC3\xA9"), "aZ09-._~%20%2F%C3%A9");
}

TEST(ClaimCallbackQuery, Table) {
  const std::string n16(16, 'n'), t16(16, 't');
  struct Case {
    std::string target;
    bool accepted;
  };
  // Token, nonce and ticket must all be present with at least 16 characters. Repeated names are
  // settled before the length check, so a later good token rescues a short one, and a later nonce
  // of x spoils a good one.
  const Case cases[] = {
      {"/claim?token=" + k16 + "&nonce=" + n16 + "&ticket=" + t16, true},
      {"/claim?token=" + k16 + "&nonce=" + n16 + "&ticket=" + std::string(15, 't'), false},
      {"/claim?token=" + k16 + "&nonce=" + n16, false},
      {"/claim", false},
      {"/claim?token=short&nonce=" + n16 + "&ticket=" + t16 + "&token=" + k16, true},  // a later pair wins
      {"/claim?token=" + k16 + "&nonce=" + n16 + "&ticket=" + t16 + "&nonce=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claim_callback_query(c.target).has_value(), c.accepted) << c.target;
  // The pairs come in another order here, with an unknown one added, to show that fields are found
  // by name and extras are ignored.
  auto parsed = parse_claim_callback_query("/claim?nonce=" + n16 + "&ticket=" + t16 + "&token=" + k16 + "&other=1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, k16);
  EXPECT_EQ(parsed->nonce, n16);
  EXPECT_EQ(parsed->ticket, t16);
}

// The slot holds one token. Storing replaces it, taking empties it and peeking leaves it there,
// while restoring fills the slot only if it is empty, so putting back a token after a failed
// attempt cannot overwrite a link that arrived meanwhile.
TEST(PendingClaimToken, StoreTakeRestore) {
  PendingClaimToken slot;
  EXPECT_FALSE(slot.take());
  slot.store("first");
  slot.store("second");
  EXPECT_EQ(slot.take(), "second");
  EXPECT_FALSE(slot.take());
  slot.restore("old");
  EXPECT_EQ(slot.peek(), "old");
  slot.store("newer");
  slot.restore("old");  // a newer link wins over a failed one
  EXPECT_EQ(slot.take(), "newer");
}

TEST(Signing, HmacSha256Table) {
  struct Case {
    std::string key;
    std::string message;
    std::string mac;
  };
  // The key lengths surround the 64-byte block of SHA-256. A key of 64 bytes is used as it is,
  // while one of 65 or 131 bytes is hashed first, a separate path that shorter keys would not
  // reach.
  const Case cases[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(64, 'k'), "msg", "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2"},
      {std::string(65, 'k'), "msg", "c65585780e821bd312cfaa440c33cb28d6af6b323d4977ae83934834ce589e38"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The message comes first and the key second, the reverse of the table's columns. Both are
  // strings, so a swap would compile and only show as a wrong result.
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256(c.message, c.key), c.mac) << c.key.size();
}

TEST(Signing, KeyAndTexts) {
  // Blanks and line ends around the secret are removed before use. A secret that is blank after
  // trimming gives an error naming the variable, and signing with an empty key is refused in the
  // same words.
  EXPECT_EQ(attestation_key("  abc \n"), "abc");
  EXPECT_EQ(attestation_key(" \t").error(), "missing QEN_TAVIK_DESKTOP_ATTESTATION_SECRET");
  EXPECT_EQ(sign_attestation("x", "").error(), "missing QEN_TAVIK_DESKTOP_ATTESTATION_SECRET");
  // The signed text is its fields joined by line feeds, with none at the end. Order, separators
  // and the leading v1 are all covered by the signature, so changing any of them changes the
  // result for the same input.
  EXPECT_EQ(claim_attestation_text("nonce", "dev", "3.0.96"), "v1\nnonce\ndev\n3.0.96\nlinux\n1");
  EXPECT_EQ(first_launch_attestation_text("dev", "3.0.96", 1700000000),
            "v1\nfirst-launch\ndev\n3.0.96\nlinux\n1700000000");
}

TEST(DeviceIdentity, Fallbacks) {
  TempDir dir;
  // Writes a small source file and returns its path, so each row below can state its file contents
  // in place.
  auto file = [&](const std::string& name, const std::string& content) {
    write_file(dir / name, content);
    return dir / name;
  };
  struct Case {
    const char* name;
    DeviceIdSources sources;
    std::string value;
  };
  // Each source has two lists: machine id files, then host name files. Files are read in order and
  // trimmed; a missing or blank one passes the search on, and unknown-host ends it. A host file
  // that is not valid UTF-8 counts as unusable.
  const Case cases[] = {
      {"machine id trimmed", {{file("m1", " ABC\n")}, {file("h1", "host\n")}}, "ABC"},
      {"second machine file", {{dir / "missing", file("m2", "DEF\n")}, {}}, "DEF"},
      {"empty machine id: host", {{file("m3", " \n")}, {file("h2", " box \n")}}, "box"},
      {"white host: unknown", {{dir / "missing"}, {file("h3", "  \n")}}, "unknown-host"},
      {"invalid UTF-8 host: unknown", {{}, {file("h4", "\xff\xfe")}}, "unknown-host"},
      {"nothing: unknown", {{dir / "missing"}, {dir / "missing"}}, "unknown-host"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_machine_value(c.sources), c.value) << c.name;
  EXPECT_EQ(device_id_for("ABC"), "c05143e58f34dacbc1daacdcb179e7aa3da3b65e1a10487e149fe34bc840f419");
  EXPECT_EQ(device_id_for(""), "9658151d782bfc458e6dced1eca7570ddd0da8f73646eff0019895d42b75ff02");
  // With both lists empty there is nothing to read, yet a full 64-character id still comes back,
  // so callers get an id even on a machine that reveals nothing.
  EXPECT_EQ(compute_device_id({{}, {}}), "d569661638951a0fab75a04bb5da75e3d1aba71d75bdfc0ad132c77feaa2337e");
}

TEST(SiteBodies, MembersInByteOrder) {
  ClaimCallback callback{"T", "N", "K"};
  // The whole text is compared, so member order and spacing matter: names are sorted by byte
  // value, as in challengeNonce before coreReady.
  EXPECT_EQ(install_claim_request_body(callback, "3.0.96", "dev", "mac"),
            R"({"appVersion":"3.0.96","challengeNonce":"N","coreReady":true,"deviceId":"dev","launchToken":"T",)"
            R"("mac":"mac","platform":"linux","ticket":"K"})");
  EXPECT_EQ(first_launch_request_body("3.0.96", "dev", 17, "mac"),
            R"({"appVersion":"3.0.96","deviceId":"dev","launchedAt":17,"mac":"mac","platform":"linux"})");
  // The callback is itself an address, so its colons and slashes must be escaped to survive as a
  // single query value; the space in the token becomes %20.
  EXPECT_EQ(claim_handoff_address("https://site.test", "http://127.0.0.1:1/claim", "a b"),
            "https://site.test/api/points/tavik-desktop-install/handoff?callback=http%3A%2F%2F127.0.0.1%3A1%2Fclaim"
            "&token=a%20b");
}

TEST(SiteBodies, CompleteResponse) {
  EXPECT_TRUE(read_complete_response(R"({"success":true,"x":1})")->success);
  // A well-formed refusal is a successful read whose success member is false, which callers must
  // tell apart from a body that could not be read.
  EXPECT_FALSE(read_complete_response(R"({"success":false})")->success);
  // The empty text and the lone brace are not JSON, the array is not an object, "yes" is not a
  // boolean and {} lacks the member. All five share one error prefix.
  for (const char* body : {"", "[]", R"({"success":"yes"})", "{}", "{"}) {
    auto read = read_complete_response(body);
    ASSERT_FALSE(read) << body;
    EXPECT_TRUE(read.error().starts_with("Failed to read JSON: ")) << body;
  }
}

}  // namespace
}  // namespace tavik
