/*
 * Pins down which JSON texts parse_core_bootstrap accepts and what the resulting CoreBootstrap
 * holds. Texts are built from kMinimal or with_member, so a case usually differs from a valid
 * document in one member. The refusal and acceptance tables mark the border from both sides, and
 * the later tests read field values and map vocabulary words to enumerators and back. Objects and
 * positional arrays are both legal forms of a record, so several tests mix them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/contract.h"

namespace tavik {
namespace {

// Complete and closed, so cases can append or prepend text to test what may surround a document.
const std::string kMinimal = R"({"schema":"tavik-desktop-bootstrap.v1","coreVersion":"3.1.0"})";

// A document with the two required members and one more member given as raw JSON text.
std::string with_member(const std::string& key, const std::string& value) {
  // The raw string ends with the quote that opens the key, and the value goes in unquoted, so a
  // JSON string must bring its own quotes. For example, with_member("status", "null") ends in
  // ,"status":null}.
  return R"({"schema":"tavik-desktop-bootstrap.v1","coreVersion":"3.1.0",")" + key + "\":" + value + "}";
}

// Expects the two values that kMinimal carries and the default for the other members. A member
// added to CoreBootstrap needs a line here, or its default goes unchecked.
void expect_defaults(const CoreBootstrap& b) {
  EXPECT_EQ(b.schema, "tavik-desktop-bootstrap.v1");
  EXPECT_EQ(b.core_version, "3.1.0");
  EXPECT_FALSE(b.observed_at);
  EXPECT_FALSE(b.status_read_supported);
  EXPECT_EQ(b.status, SnapshotStatus::RuntimeUnavailable);
  EXPECT_EQ(b.runtime_source, RuntimeSource::Unresolved);
  EXPECT_EQ(b.message, "");
  EXPECT_FALSE(b.daemon.running);
  EXPECT_EQ(b.protection, CoreProtection{});
  EXPECT_TRUE(b.apps.empty());
  EXPECT_EQ(b.approvals, ApprovalSummary{});
  EXPECT_TRUE(b.pending_approvals.empty());
  EXPECT_EQ(b.receipts, ReceiptSummary{});
  EXPECT_TRUE(b.recent_receipts.empty());
  // An absent cloud member takes this whole summary, whereas a cloud object that is present must
  // carry its own status.
  EXPECT_EQ(b.cloud, default_cloud_summary());
  EXPECT_EQ(b.dashboard, CoreDashboard{});
}

TEST(CoreBootstrapParse, MinimalDocumentTakesDefaults) {
  const auto object_form = parse_core_bootstrap(kMinimal);
  ASSERT_TRUE(object_form);
  expect_defaults(*object_form);
  // In the array form position replaces the key: element 0 is the schema and element 1 the core
  // version. Missing trailing elements take the same defaults as missing keys.
  const auto array_form = parse_core_bootstrap(R"(["tavik-desktop-bootstrap.v1","3.1.0"])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, *object_form);
  EXPECT_EQ(default_cloud_summary().status, "unknown");
  EXPECT_EQ(default_cloud_summary().detail, "Cloud state could not be checked.");
}

TEST(CoreBootstrapParse, RefusesMalformedDocuments) {
  // Two strings plus 15 nulls make 17 elements, one more than the 16 members that expect_defaults
  // checks.
  std::string seventeen = R"(["tavik-desktop-bootstrap.v1","3.1.0")";
  for (int i = 0; i < 15; ++i) seventeen += ",null";
  seventeen += "]";
  // Nests 300 arrays under a member the parser knows. The acceptance test nests far deeper under
  // an unknown one, so the two cases together show that depth counts against a document only where
  // the content is actually read.
  std::string deep_known(300, '[');
  deep_known = with_member("apps", deep_known + std::string(300, ']'));
  const std::string cases[] = {
      "",
      "   \n",
      "\"text\"",
      "42",
      "null",
      "true",
      "{}",
      R"({"schema":"tavik-desktop-bootstrap.v1"})",
      R"(["tavik-desktop-bootstrap.v1"])",
      seventeen,
      kMinimal + "{}",
      kMinimal + " x",
      kMinimal + kMinimal,
      "\xEF\xBB\xBF" + kMinimal,
      R"({"schema":"a","coreVersion":"3.1.0","coreVersion":"3.1.0"})",
      R"({"schema":null,"coreVersion":"3.1.0"})",
      R"({"schema":"a","coreVersion":3})",
      with_member("status", "\"Ready\""),
      with_member("status", "\"checking\""),
      with_member("status", "null"),
      with_member("status", R"({"ready":1})"),
      with_member("status", R"({"ready":null,"partial":null})"),
      with_member("runtimeSource", "\"Bundled\""),
      with_member("message", "null"),
      with_member("protection", R"({"detail":null})"),
      with_member("protection", R"({"state":"safe"})"),
      with_member("statusReadSupported", "1"),
      with_member("statusReadSupported", "null"),
      with_member("daemon", R"({"running":"true"})"),
      with_member("daemon", "null"),
      with_member("approvals", R"({"pending":-1})"),
      with_member("approvals", R"({"pending":2.0})"),
      with_member("approvals", R"({"pending":1e3})"),
      with_member("approvals", R"({"pending":18446744073709551616})"),
      with_member("approvals", R"({"pending":"3"})"),
      with_member("approvals", R"({"pending":-0})"),
      with_member("approvals", "[3,1]"),
      with_member("approvals", R"({"pending":1,"pending":1})"),
      with_member("cloud", "{}"),
      with_member("cloud", R"({"status":null})"),
      with_member("apps", "{}"),
      with_member("apps", "null"),
      with_member("apps", R"([{"id":"a","name":"A","kind":"agent"}])"),
      with_member("apps", R"([["a","A","agent",true,"full"]])"),
      with_member("pendingApprovals",
                  R"([{"id":"p","risk":"severe","createdAt":"2026-01-01T00:00:00Z","scope":"request"}])"),
      with_member("pendingApprovals", R"([{"id":"p","risk":"low","createdAt":"2026-01-01T00:00:00Z"}])"),
      with_member("recentReceipts", R"([{"id":"r"}])"),
      with_member("dashboard", R"({"sessionUrl":5})"),
      deep_known,
      "{\"schema\":\"a\",\"coreVersion\":\"\xff\"}",
  };
  for (const auto& text : cases) {
    // The cut to 200 characters keeps a failure message readable, since the nested case alone runs
    // past 600.
    EXPECT_FALSE(parse_core_bootstrap(text)) << text.substr(0, 200);
  }
}

TEST(CoreBootstrapParse, AcceptsWhatTheContractAllows) {
  // At 100000 levels, a parser that recursed once per level while skipping the value would risk
  // exhausting the stack, so this case guards the way unknown members are skipped.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Counterparts to the refused cases. Whitespace may surround the document, and neither schema
  // nor coreVersion is checked for content, only for being a string. For approvals, [3,1,null]
  // passes where [3,1] failed, because the nested array needs its third element even when that is
  // null, while the object form may omit everything. 18446744073709551615 is the largest count
  // that fits.
  const std::string cases[] = {
      kMinimal + "\n",
      " \t\r\n" + kMinimal + " \r\n\t",
      R"({"schema":"something-else.v9","coreVersion":"not a version"})",
      with_member("unknownMember", R"({"a":[1,2,{"b":null}],"c":1.5e300})"),
      with_member("unknownMember", deep),
      with_member("status", R"({"attention_required":null})"),
      with_member("approvals", "[3,1,null]"),
      with_member("approvals", "{}"),
      with_member("approvals", R"({"pending":18446744073709551615})"),
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(parse_core_bootstrap(text)) << text.substr(0, 200);
  }
}

TEST(CoreBootstrapParse, ReadsMembersAndVocabularies) {
  // Mixes the forms in one document: apps holds an object and an array, daemon and approvals are
  // arrays, and risk uses the single-key object spelling.
  const auto b = parse_core_bootstrap(R"({
    "schema": "tavik-desktop-bootstrap.v1", "coreVersion": "3.2.0a1", "observedAt": null,
    "statusReadSupported": true, "status": "attention_required", "runtimeSource": "adopted_running",
    "message": " hi ", "daemon": [true], "protection": {"state": "not_configured", "detail": "d"},
    "apps": [{"id": "a", "name": "A", "kind": "agent", "protection": "full"},
             ["b", "B", "tool", true, "none", "1.0", null, "x"]],
    "approvals": [3, 1, "2026-01-01T00:00:00Z"],
    "pendingApprovals": [{"id": "p", "risk": {"critical": null}, "createdAt": "c", "scope": "global", "extra": [1]}],
    "receipts": {"total": 9, "blockedToday": 2, "approvedToday": 1},
    "recentReceipts": [["r", "block", "h", "t", "s", "c", true]],
    "cloud": {"status": "Connected"},
    "dashboard": {"available": true, "sessionUrl": "http://127.0.0.1:1/"}
  })");
  // Stops the test on a refusal, because the lines below dereference the result, and prints the
  // parser's own description.
  ASSERT_TRUE(b) << b.error().description;
  EXPECT_FALSE(b->observed_at);
  EXPECT_TRUE(b->status_read_supported);
  EXPECT_EQ(b->status, SnapshotStatus::AttentionRequired);
  EXPECT_EQ(b->runtime_source, RuntimeSource::AdoptedRunning);
  EXPECT_EQ(b->message, " hi ");
  EXPECT_TRUE(b->daemon.running);
  EXPECT_EQ(b->protection.state, ProtectionState::NotConfigured);
  ASSERT_EQ(b->apps.size(), 2u);
  // Fields left out of the initialiser keep their defaults, so this equality also proves that the
  // absent members were defaulted.
  EXPECT_EQ(b->apps[0], (ProtectedApp{.id = "a", .name = "A", .kind = "agent", .protection = "full"}));
  // Read by position: the version is the sixth element, the null after it is last_verified_at and
  // the eighth is the detail.
  EXPECT_EQ(b->apps[1].version, "1.0");
  EXPECT_FALSE(b->apps[1].last_verified_at);
  EXPECT_EQ(b->apps[1].detail, "x");
  EXPECT_EQ(b->approvals.pending, 3u);
  EXPECT_EQ(b->approvals.oldest_pending_at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(b->pending_approvals.size(), 1u);
  // Comes from {"critical": null}, which means the same as the plain string.
  EXPECT_EQ(b->pending_approvals[0].risk, ApprovalRisk::Critical);
  EXPECT_EQ(b->pending_approvals[0].scope, ApprovalScope::Global);
  EXPECT_EQ(b->pending_approvals[0].harness, "");
  EXPECT_EQ(b->receipts.total, 9u);
  EXPECT_FALSE(b->receipts.latest_at);
  ASSERT_EQ(b->recent_receipts.size(), 1u);
  EXPECT_TRUE(b->recent_receipts[0].verified);
  // Free text, unlike the top-level status: the capital letter is kept and no word list applies.
  EXPECT_EQ(b->cloud.status, "Connected");
  // Once cloud is present, a missing detail does not take the sentence from default_cloud_summary.
  EXPECT_EQ(b->cloud.detail, "");
  EXPECT_FALSE(b->cloud.workspace_name);
  EXPECT_TRUE(b->dashboard.available);
  EXPECT_EQ(b->dashboard.session_url, "http://127.0.0.1:1/");
}

// Parses each listed word and turns the enumerator back into text, so a word mapped to the wrong
// enumerator, or spelled differently on the way out, fails here.
TEST(CoreBootstrapParse, EveryVocabularyWordRoundTrips) {
  for (auto word : {"ready", "attention_required", "setup_required", "runtime_unavailable", "incompatible"}) {
    const auto b = parse_core_bootstrap(with_member("status", std::string("\"") + word + "\""));
    ASSERT_TRUE(b) << word;
    EXPECT_EQ(snapshot_status_word(b->status), word);
  }
  for (auto word : {"bundled", "external", "adopted_running", "unresolved"}) {
    const auto b = parse_core_bootstrap(with_member("runtimeSource", std::string("\"") + word + "\""));
    ASSERT_TRUE(b) << word;
    EXPECT_EQ(runtime_source_word(b->runtime_source), word);
  }
  for (auto word : {"protected", "partial", "degraded", "not_configured", "unknown"}) {
    const auto b = parse_core_bootstrap(with_member("protection", std::string("{\"state\":\"") + word + "\"}"));
    ASSERT_TRUE(b) << word;
    EXPECT_EQ(protection_state_word(b->protection.state), word);
  }
  for (auto risk : {"low", "medium", "high", "critical"}) {
    for (auto scope : {"request", "artifact", "publisher", "workspace", "harness", "global"}) {
      // Uses the positional form, where risk is the fifth element and scope the seventh. The loops
      // cover 4 x 6 = 24 pairs, which would expose a mix-up between the two fields.
      const auto b = parse_core_bootstrap(with_member(
          "pendingApprovals", std::string("[[\"p\",\"\",\"\",\"\",\"") + risk + "\",\"c\",\"" + scope + "\"]]"));
      ASSERT_TRUE(b) << risk << scope;
      EXPECT_EQ(approval_risk_word(b->pending_approvals[0].risk), risk);
      EXPECT_EQ(approval_scope_word(b->pending_approvals[0].scope), scope);
    }
  }
}

}  // namespace
}  // namespace tavik
