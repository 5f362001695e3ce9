// The fit of outgoing records to the interface's validators: texts cut in UTF-16 units at a
// character boundary with an ellipsis, counts held at the maximum, times in the one form or absent,
// entries without a readable creation time left out (said once per kind), and words outside the
// interface's lists mapped to words that claim no more than the Core's.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "records/interface_fit.h"
#include "support/json.h"
#include "support/test_support.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using namespace std::chrono;
using testing::repeated;

// The 789 ms must not show: a time taken from this clock is expected as 09:15:42Z, cut to whole
// seconds and not rounded up to 43.
const FixedWallClock kFitClock{system_clock::time_point{sys_days{year{2026} / 3 / 1} + 9h + 15min + 42s + 789ms}};
// One UTF-16 unit but three bytes in UTF-8. A cut text therefore keeps at most limit minus one
// units of its own: 257 letters at a limit of 256 become 255 and this mark.
const std::string kFitEllipsis = "\u2026";

TEST(InterfaceFitText, CutsInUtf16UnitsAtCharacterBoundaries) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units, four bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII at the limit", repeated("a", 256), 256, repeated("a", 256)},
      {"ASCII one over", repeated("a", 257), 256, repeated("a", 255) + kFitEllipsis},
      {"two-byte letters one over", repeated("\u00e9", 257), 256, repeated("\u00e9", 255) + kFitEllipsis},
      {"emoji exactly at the limit", repeated(emoji, 128), 256, repeated(emoji, 128)},
      // 255 units of room hold 127 pairs; half a pair is never written.
      {"emoji one pair over", repeated(emoji, 129), 256, repeated(emoji, 127) + kFitEllipsis},
      {"a letter, then pairs", "a" + repeated(emoji, 128), 256, "a" + repeated(emoji, 127) + kFitEllipsis},
      {"a long text", repeated("m", 5000), 2048, repeated("m", 2047) + kFitEllipsis},
      {"bytes that are not UTF-8 count one each", repeated("\xff", 257), 256, repeated("\xff", 255) + kFitEllipsis},
      {"empty", "", 256, ""},
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_text(c.text, c.limit);
    EXPECT_EQ(fitted, c.expected) << c.name;
    // At most, not exactly: 129 emoji are cut to 127 pairs and the ellipsis, 254 + 1 = 255 units,
    // because the free unit cannot hold half a pair. With a letter in front the same cut gives 1 +
    // 254 + 1 = 256.
    EXPECT_LE(utf16_length(fitted), c.limit) << c.name;
  }
  // A cut inside a four-byte emoji would leave invalid UTF-8, which a check of the length alone
  // would not notice.
  EXPECT_TRUE(is_valid_utf8(fit_text(repeated(emoji, 300), 256)));
  // Three emoji make 6 units, the two ASCII letters 2, the accented letter 1 and the ellipsis 1.
  EXPECT_EQ(utf16_length(repeated(emoji, 3) + "ab\u00e9\u2026"), 10u);
}

TEST(InterfaceFitCount, HeldAtTheMaximum) {
  // The maximum itself passes unchanged and one more is held. The largest 64-bit value shows that
  // the limit is applied before any narrowing that could wrap it to a small number.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {1'000'000'000, 1'000'000'000},
      {1'000'000'001, 1'000'000'000},
      {std::numeric_limits<std::uint64_t>::max(), 1'000'000'000},
  };
  for (const auto& [count, expected] : cases) EXPECT_EQ(fit_count(count), expected) << count;
}

TEST(InterfaceFitTime, UnambiguousVariantsInTheOneFormTheRestAbsent) {
  // A space or small t between date and time, a small z and an offset without its colon are
  // rewritten. A fraction is cut after nine digits, not rounded: .123456789987654321 ends in 789,
  // not 790. Without an offset the instant is ambiguous, so the text is refused. The fields are
  // checked against the calendar, so 30 February and hour 24 fail while the leap second passes.
  // Surrounding blanks are not trimmed; they make the text unreadable.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2026-03-01T09:15:42Z", "2026-03-01T09:15:42Z"},
      {"2026-03-01T09:15:42.5+01:00", "2026-03-01T09:15:42.5+01:00"},
      {"2026-03-01T09:15:42+0000", "2026-03-01T09:15:42+00:00"},
      {"2026-03-01T09:15:42-0130", "2026-03-01T09:15:42-01:30"},
      {"2026-03-01 09:15:42Z", "2026-03-01T09:15:42Z"},
      {"2026-03-01t09:15:42z", "2026-03-01T09:15:42Z"},
      {"2026-03-01T09:15:42.123456789987654321Z", "2026-03-01T09:15:42.123456789Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"2026-03-01T09:15:42", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-13-01T09:15:42Z", std::nullopt},
      {"2026-02-30T09:15:42Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:15:42+2400", std::nullopt},
      {"2026-03-01T09:15:42+01", std::nullopt},
      {"2026-03-01T09:15:42.Z", std::nullopt},
      {"2026-03-01T09:15:42Z ", std::nullopt},
      {" 2026-03-01T09:15:42Z", std::nullopt},
      {"2026-03-01T09:15:42ZZ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fit_time(text), expected) << text;
}

TEST(InterfaceFitWords, ClaimNoMoreThanTheCore) {
  // A word that is not recognised, even one that sounds strict such as "sandbox-required", becomes
  // "observed", which claims neither that the action was let through nor that it was stopped.
  // "warn" counts as allowed. Case is ignored, as "Allow" shows.
  const std::pair<const char*, const char*> decisions[] = {
      {"allow", "allowed"},   {"warn", "allowed"},     {"Allow", "allowed"},  {"allowed", "allowed"},
      {"block", "blocked"},   {"deny", "blocked"},     {"blocked", "blocked"}, {"review", "review"},
      {"ask", "review"},      {"observed", "observed"}, {"", "observed"},     {"sandbox-required", "observed"},
      {"require-reapproval", "observed"},
  };
  for (const auto& [word, expected] : decisions) EXPECT_EQ(fit_receipt_decision(word), expected) << word;

  // An unknown or empty kind falls back to "desktop".
  const std::pair<const char*, const char*> kinds[] = {
      {"cli", "cli"}, {"CLI", "cli"}, {"ide", "editor"}, {"editor", "editor"}, {"hosted", "hosted"},
      {"agent", "desktop"}, {"", "desktop"},
  };
  for (const auto& [word, expected] : kinds) EXPECT_EQ(fit_app_kind(word), expected) << word;

  // "protected" is reported only for that whole word, in either case shown; "protected!" already
  // falls to "needs_repair". The same fallback takes the empty word, so a missing state is not
  // shown as protection.
  const std::pair<const char*, const char*> protections[] = {
      {"protected", "protected"},       {"Protected", "protected"},     {"detected", "detected"},
      {"not_installed", "not_installed"}, {"partial", "needs_repair"},  {"degraded", "needs_repair"},
      {"not_configured", "needs_repair"}, {"unknown", "needs_repair"},  {"protected!", "needs_repair"},
      {"", "needs_repair"},
  };
  for (const auto& [word, expected] : protections) EXPECT_EQ(fit_app_protection(word), expected) << word;
}

class InterfaceFitSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notice and the memory of which kinds were already reported outlast a test. Without this
    // reset, a kind reported by an earlier test would stay silent here.
    reset_interface_fit_notices();
    set_interface_fit_notice([this](const DiagnosticEvent& event) { said.push_back(event); });
  }
  // The callback captures this fixture, so it must be dropped before the fixture is destroyed; a
  // later fit would otherwise push into a vector that no longer exists.
  void TearDown() override { reset_interface_fit_notices(); }

  // Builds two approvals and two receipts. In both lists "kept" has a readable time and the caller
  // chooses the time of "left". The kept receipt needs two repairs, the T and the colon in its
  // offset, so it also shows that surviving entries are rewritten.
  static DesktopSnapshot with_entries(std::string approval_time, std::string receipt_time) {
    DesktopSnapshot s;
    s.checked_at = "2026-03-01T09:00:00Z";
    s.approvals.pending = 2;
    s.receipts.total = 2;
    s.pending_approvals = {ApprovalRequest{.id = "kept", .created_at = "2026-03-01T08:00:00Z"},
                           ApprovalRequest{.id = "left", .created_at = std::move(approval_time)}};
    s.recent_receipts = {ReceiptItem{.id = "kept", .decision = "allow", .created_at = "2026-03-01 08:00:00+0000"},
                         ReceiptItem{.id = "left", .created_at = std::move(receipt_time)}};
    return s;
  }

  std::vector<DiagnosticEvent> said;
};

TEST_F(InterfaceFitSnapshot, EntriesWithoutATimeAreLeftOutAndSaidOncePerKind) {
  // Every round starts from a fresh, unfitted snapshot, so the entries are dropped anew each time
  // and only the memory of earlier reports can keep the later rounds quiet.
  for (int refresh = 0; refresh < 3; ++refresh) {
    const DesktopSnapshot s = fit_desktop_snapshot(with_entries("soon", ""), kFitClock);
    ASSERT_EQ(s.pending_approvals.size(), 1u);
    EXPECT_EQ(s.pending_approvals[0].id, "kept");
    ASSERT_EQ(s.recent_receipts.size(), 1u);
    EXPECT_EQ(s.recent_receipts[0].created_at, "2026-03-01T08:00:00+00:00");
    EXPECT_EQ(s.recent_receipts[0].decision, "allowed");
    // The Core's counts stay: the list is what the window can show of them.
    EXPECT_EQ(s.approvals.pending, 2u);
    // The total stays at 2 although one receipt remains in the list, so the count must not be
    // derived from the list's length.
    EXPECT_EQ(s.receipts.total, 2u);
  }
  // Three rounds dropped six entries but gave two notices, the approval's before the receipt's.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].event, "interface_snapshot");
  EXPECT_EQ(said[0].outcome, "skipped");
  EXPECT_EQ(said[0].code, "pending_approval_time_unreadable");
  EXPECT_EQ(said[1].code, "receipt_time_unreadable");

  said.clear();
  (void)fit_desktop_snapshot(with_entries("2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"), kFitClock);
  EXPECT_TRUE(said.empty());
}

TEST_F(InterfaceFitSnapshot, NothingIsSaidWithoutANotice) {
  reset_interface_fit_notices();
  // With no callback set the entry is still left out; dropping it does not depend on anyone
  // listening.
  EXPECT_EQ(fit_desktop_snapshot(with_entries("soon", "soon"), kFitClock).pending_approvals.size(), 1u);
  set_interface_fit_notice([this](const DiagnosticEvent& event) { said.push_back(event); });
  (void)fit_desktop_snapshot(with_entries("soon", "2026-03-01T08:00:00Z"), kFitClock);
  // The silent pass did not use up the approval's one report, which comes now that a callback is
  // set. The receipt dropped during that pass is not reported afterwards.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].code, "pending_approval_time_unreadable");
}

TEST_F(InterfaceFitSnapshot, EveryMemberWithinTheInterfacesRules) {
  DesktopSnapshot s;
  // The snapshot's own time is replaced by the clock's when it cannot be read, whereas the
  // optional times further down become absent.
  s.checked_at = "not a time";
  s.core_version = repeated("9", 300);
  s.message = repeated("m", 3000);
  s.apps = {ProtectedApp{.id = repeated("i", 300),
                         .name = "Agent",
                         .kind = "agent",
                         .protection = "partial",
                         .version = "1.0",
                         .last_verified_at = "2026-03-01T09:00:00"}};
  // 5,000,000,000 does not fit in 32 bits, so a count narrowed before it is limited would give a
  // wrong number instead of the maximum.
  s.approvals = {.pending = 5'000'000'000, .resolved_today = 1, .oldest_pending_at = "2026-03-01t08:00:00z"};
  s.receipts = {.total = std::numeric_limits<std::uint64_t>::max(), .latest_at = ""};
  // Starting from the default summary leaves only the two members set below to be fitted in this
  // part.
  s.cloud = default_cloud_summary();
  s.cloud.policy_sync_error = repeated("e", 257);
  s.cloud.policy_last_ack_at = "later";
  s.preferences.update_channel = "nightly";
  s.core_update = CoreUpdateStatus{.status = "managed_externally",
                                   .message = repeated("u", 2049),
                                   .current_version = repeated("3", 257),
                                   .last_checked_at = "2026-03-01T09:00:00.1234567890123+0100"};

  // Two text limits apply below: 256 units for versions, ids and the sync error, 2,048 for
  // messages. The long inputs exceed them, so each ends in an ellipsis.
  const DesktopSnapshot fitted = fit_desktop_snapshot(s, kFitClock);
  EXPECT_EQ(fitted.checked_at, "2026-03-01T09:15:42Z");
  EXPECT_EQ(fitted.core_version, repeated("9", 255) + kFitEllipsis);
  EXPECT_EQ(fitted.message, repeated("m", 2047) + kFitEllipsis);
  EXPECT_EQ(fitted.apps[0].id, repeated("i", 255) + kFitEllipsis);
  EXPECT_EQ(fitted.apps[0].kind, "desktop");
  EXPECT_EQ(fitted.apps[0].protection, "needs_repair");
  // The input had a date and a time but no offset, so it is dropped and not taken as UTC.
  EXPECT_EQ(fitted.apps[0].last_verified_at, std::nullopt);
  EXPECT_EQ(fitted.approvals.pending, 1'000'000'000u);
  EXPECT_EQ(fitted.approvals.oldest_pending_at, "2026-03-01T08:00:00Z");
  EXPECT_EQ(fitted.receipts.total, 1'000'000'000u);
  EXPECT_EQ(fitted.receipts.latest_at, std::nullopt);
  EXPECT_EQ(fitted.cloud.policy_sync_error, repeated("e", 255) + kFitEllipsis);
  EXPECT_EQ(fitted.cloud.policy_last_ack_at, std::nullopt);
  // A channel that the interface does not list falls back to "stable".
  EXPECT_EQ(fitted.preferences.update_channel, "stable");
  EXPECT_EQ(fitted.core_update.message, repeated("u", 2047) + kFitEllipsis);
  EXPECT_EQ(fitted.core_update.current_version, repeated("3", 255) + kFitEllipsis);
  // Two repairs on one value: the thirteen digits of the fraction are cut to nine, and the offset
  // gains its colon.
  EXPECT_EQ(fitted.core_update.last_checked_at, "2026-03-01T09:00:00.123456789+01:00");
  EXPECT_EQ(fitted.core_update.status, "managed_externally");
}

// An address cut short leads nowhere: the interface takes 8,192 units; a longer one is not offered.
TEST_F(InterfaceFitSnapshot, SessionUrlKeptWholeOrLeftOut) {
  const std::string base = "http://127.0.0.1:4410/?desktop_embed=1#tavik-token=tvs1.";
  // 2,049 is one more than a message may have, which shows that the address has a limit of its
  // own. That limit is inclusive: 8,192 is kept and 8,193 is dropped.
  const std::pair<std::size_t, bool> cases[] = {{2049, true}, {8192, true}, {8193, false}};
  for (const auto& [length, kept] : cases) {
    DesktopSnapshot s;
    s.checked_at = "2026-03-01T09:00:00Z";
    // The fixed part is subtracted so that the whole address, not just the token, has the length
    // under test. It is all ASCII, so bytes and UTF-16 units agree.
    s.dashboard_session_url = base + repeated("t", length - base.size());
    EXPECT_EQ(fit_desktop_snapshot(s, kFitClock).dashboard_session_url.has_value(), kept) << length;
  }
}

// The writers fit what they write, so no path that builds a record can send one the interface refuses.
TEST_F(InterfaceFitSnapshot, TheWritersSendTheFittedRecords) {
  DesktopSnapshot s = with_entries("soon", "soon");
  s.core_update.message = repeated("u", 3000);
  // The unfitted snapshot goes straight to the writer, so whatever appears fitted in the text was
  // fitted there. The clock is passed along because fitting may need a replacement time.
  const std::string json = write_json_compact(serialize_desktop_snapshot(s, kFitClock));
  EXPECT_NE(json.find(R"("decision":"allowed")"), std::string::npos) << json;
  EXPECT_EQ(json.find(R"("id":"left")"), std::string::npos) << json;
  // The quote at the end of the search text shows that the string stops right after the ellipsis.
  EXPECT_NE(json.find(repeated("u", 2047) + kFitEllipsis + "\""), std::string::npos);
  // This status is also written on its own, outside a snapshot, so its writer has to do the
  // fitting itself.
  const auto status = serialize_core_update_status(
      CoreUpdateStatus{.status = "updated", .message = "m", .last_updated_at = "2026-03-01 09:00:00Z"});
  EXPECT_EQ(status["lastUpdatedAt"], "2026-03-01T09:00:00Z");
}

}  // namespace
}  // namespace tavik
