/*
 * Builds desktop snapshots from hand-made bootstrap values, or from a failure message, and checks
 * both the resulting fields and the JSON they serialise to. The bootstrap tests start from one
 * minimal value and change just the fields under test before calling snapshot_from_bootstrap. The
 * unavailable and incompatible cases call their own builders, which need no bootstrap. A shared
 * constant clock supplies the time, so timestamps can be compared as exact text.
 */
#include <gtest/gtest.h>

#include "model.h"
#include "support/json.h"

namespace tavik {
namespace {

using namespace std::chrono;

// 2026-03-01T09:15:42.789Z
const FixedWallClock kClock{system_clock::time_point{sys_days{year{2026} / 3 / 1} + 9h + 15min + 42s + 789ms}};

// Returned by value, so each test or table row alters its own copy. Message, protection detail and
// observed time stay at their defaults unless a test sets them.
CoreBootstrap minimal_bootstrap() {
  CoreBootstrap b;
  b.schema = kBootstrapSchema;
  b.core_version = "3.1.0";
  b.cloud = default_cloud_summary();
  return b;
}

TEST(SnapshotFromBootstrap, FillsEmptyTextsOnly) {
  struct Case {
    std::string message, detail;
    std::string expected_message, expected_detail;
  };
  // Here empty means zero length: the row with "   " and " " keeps its blanks, unlike the cloud
  // detail in the next test, where blank text is replaced too.
  const Case cases[] = {
      {"", "", "QEN Tavik local state loaded.", "QEN Tavik Core returned no protection detail."},
      {"   ", " ", "   ", " "},
      {"Ready.", "All good.", "Ready.", "All good."},
  };
  for (const auto& c : cases) {
    CoreBootstrap b = minimal_bootstrap();
    b.message = c.message;
    b.protection.detail = c.detail;
    const DesktopSnapshot s = snapshot_from_bootstrap(b, default_desktop_preferences(), kClock);
    EXPECT_EQ(s.message, c.expected_message);
    EXPECT_EQ(s.protection_detail, c.expected_detail);
  }
}

TEST(SnapshotFromBootstrap, NormalisesCloud) {
  struct Case {
    std::string status, detail;
    std::string expected_status, expected_detail;
  };
  const std::string unchecked = "Cloud state could not be checked.";
  const std::string optional_cloud = "Cloud is optional. Local protection remains available without it.";
  // A status must match a known word exactly, so "Connected", " connected" and "offline" all turn
  // into "unknown". Detail is replaced when nothing but white space is left, including the
  // ideographic space U+3000, and the replacement depends on the status: "not_connected" gets the
  // text about cloud being optional. Detail with any real content is kept untrimmed, as " a word "
  // shows.
  const Case cases[] = {
      {"connected", "", "connected", unchecked},
      {"Connected", "", "unknown", unchecked},
      {" connected", "x", "unknown", "x"},
      {"not_connected", "   ", "not_connected", optional_cloud},
      {"not_connected", " a word ", "not_connected", " a word "},
      {"syncing", "\u3000", "syncing", unchecked},
      {"error", "e", "error", "e"},
      {"offline", "", "unknown", unchecked},
  };
  for (const auto& c : cases) {
    CoreBootstrap b = minimal_bootstrap();
    b.cloud.status = c.status;
    b.cloud.detail = c.detail;
    const DesktopSnapshot s = snapshot_from_bootstrap(b, default_desktop_preferences(), kClock);
    EXPECT_EQ(s.cloud.status, c.expected_status) << c.status;
    EXPECT_EQ(s.cloud.detail, c.expected_detail) << c.status;
  }
}

TEST(SnapshotFromBootstrap, TrimsOptionalCloudTexts) {
  CoreBootstrap b = minimal_bootstrap();
  b.cloud.workspace_name = "  Team A  ";
  // Blank optional texts count as absent, but absence is written in two ways: lastSyncAt stays in
  // the JSON as null, while policySyncError is dropped along with its key.
  b.cloud.last_sync_at = "   ";
  b.cloud.policy_sync_error = "  ";
  b.cloud.applied_revision = " r7 ";
  const auto json = write_json_compact(serialize_desktop_snapshot(snapshot_from_bootstrap(b, {}, kClock)));
  EXPECT_NE(json.find(R"("workspaceName":"Team A","lastSyncAt":null,)"), std::string::npos) << json;
  EXPECT_EQ(json.find("policySyncError"), std::string::npos);
  // The closing brace in the pattern also fixes appliedRevision as the last key of the cloud
  // object.
  EXPECT_NE(json.find(R"("appliedRevision":"r7"})"), std::string::npos);
}

TEST(SnapshotFromBootstrap, CheckedAtFromObservedAtOrClock) {
  CoreBootstrap b = minimal_bootstrap();
  // With no observed time the clock is used, cut to whole seconds: 42.789 becomes 42, not 43.
  EXPECT_EQ(snapshot_from_bootstrap(b, {}, kClock).checked_at, "2026-03-01T09:15:42Z");
  b.observed_at = "yesterday-ish";
  // An observed time is passed through as it is, without being parsed, so even text that is no
  // date reaches checked_at.
  EXPECT_EQ(snapshot_from_bootstrap(b, {}, kClock).checked_at, "yesterday-ish");
}

TEST(SnapshotFromBootstrap, CarriesWordsListsAndDashboard) {
  CoreBootstrap b = minimal_bootstrap();
  b.status = SnapshotStatus::Ready;
  b.runtime_source = RuntimeSource::Bundled;
  b.protection.state = ProtectionState::Partial;
  b.daemon.running = true;
  b.apps.push_back(ProtectedApp{.id = "a", .name = "A", .kind = "agent", .protection = "full"});
  b.pending_approvals.push_back(ApprovalRequest{.id = "p", .risk = ApprovalRisk::High, .created_at = "c"});
  b.dashboard.session_url = "http://127.0.0.1:9/";
  const DesktopSnapshot s = snapshot_from_bootstrap(b, {}, kClock);
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.runtime_source, "bundled");
  EXPECT_EQ(s.protection, "partial");
  EXPECT_TRUE(s.daemon_running);
  EXPECT_EQ(s.core_version, "3.1.0");
  // The lists are compared with the bootstrap after the call, so this also requires that the
  // conversion left b's own lists intact.
  EXPECT_EQ(s.apps, b.apps);
  EXPECT_EQ(s.pending_approvals, b.pending_approvals);
  EXPECT_EQ(s.core_update, default_core_update_status());
  EXPECT_EQ(s.dashboard_session_url, "http://127.0.0.1:9/");
  const auto json = write_json_compact(serialize_desktop_snapshot(s));
  EXPECT_TRUE(json.starts_with(R"({"schema":"tavik-desktop-snapshot.v1","status":"ready",)")) << json;
  // Pins the session URL as the final key. The unavailable snapshot below has no such URL, and its
  // JSON ends with coreUpdate instead.
  EXPECT_TRUE(json.ends_with(R"(,"dashboardSessionUrl":"http://127.0.0.1:9/"})")) << json;
}

TEST(UnavailableSnapshot, WholeJsonForm) {
  DesktopPreferences prefs;
  prefs.update_channel = "beta";
  const auto json = write_json_compact(serialize_desktop_snapshot(unavailable_snapshot("Core \"x\" gone.", prefs, kClock)));
  // Comparing the whole text fixes key order and the choice between null and omission: coreVersion
  // appears as null, while dashboardSessionUrl, policySyncError and appliedRevision don't appear.
  // Adding, renaming or moving a key in the serialiser fails here.
  EXPECT_EQ(json,
            R"({"schema":"tavik-desktop-snapshot.v1","status":"runtime_unavailable","coreVersion":null,)"
            R"("runtimeSource":"unresolved","message":"Core \"x\" gone.","checkedAt":"2026-03-01T09:15:42Z",)"
            R"("daemonRunning":false,"protection":"unknown",)"
            R"("protectionDetail":"Protection state is unavailable. No protected claim is being made.",)"
            R"("apps":[],"approvals":{"pending":0,"resolvedToday":0,"oldestPendingAt":null},"pendingApprovals":[],)"
            R"("receipts":{"total":0,"blockedToday":0,"approvedToday":0,"latestAt":null},"recentReceipts":[],)"
            R"("cloud":{"status":"unknown","workspaceName":null,"lastSyncAt":null,)"
            R"("detail":"Cloud state could not be checked."},)"
            R"("preferences":{"launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"beta"},)"
            R"("supportedCoreRange":"Core 3.x, including alpha, beta, rc, dev, and post releases",)"
            R"("coreUpdate":{"status":"idle","message":"Core alpha updates are checked automatically.",)"
            R"("currentVersion":null,"latestVersion":null,"lastCheckedAt":null,"lastUpdatedAt":null}})");
  // Both builders stamp checkedAt, so this equality relies on the fixed clock; with a running one
  // the two stamps could differ.
  EXPECT_EQ(unavailable_snapshot_from_text("m", {}, kClock), unavailable_snapshot("m", {}, kClock));
}

TEST(IncompatibleSnapshot, CarriesVersionCodeAndStatus) {
  struct Case {
    std::optional<std::string> version;
    const char* code;
    const char* json_version;
  };
  // The version is optional because a core can be refused before its version is known; the first
  // row must then give a null coreVersion, not an empty string.
  const Case cases[] = {
      {std::nullopt, "core_unsupported_contract", R"("coreVersion":null)"},
      {"2.9.0", "core_unsupported_version", R"("coreVersion":"2.9.0")"},
  };
  CoreUpdateStatus update{.status = "current", .message = "QEN Tavik is ready.", .current_version = "2.9.0"};
  for (const auto& c : cases) {
    const SnapshotOutcome o = incompatible_snapshot(c.version, "msg", c.code, {}, update, 1234, kClock);
    EXPECT_EQ(o.desktop_snapshot.status, "incompatible");
    EXPECT_EQ(o.desktop_snapshot.core_version, c.version);
    EXPECT_EQ(o.desktop_snapshot.message, "msg");
    EXPECT_EQ(o.desktop_snapshot.core_update, update);
    EXPECT_EQ(o.code, c.code);
    EXPECT_FALSE(o.runtime_kind);
    // The budget isn't among the arguments, so this value comes from incompatible_snapshot itself,
    // whereas the duration is the 1234 passed in.
    EXPECT_EQ(o.budget_ms, 75000u);
    EXPECT_EQ(o.duration_ms, 1234u);
    const auto json = write_json_compact(serialize_desktop_snapshot(o.desktop_snapshot));
    EXPECT_NE(json.find(c.json_version), std::string::npos);
    // The update passed in sets no last_updated_at, so it is written as null, and the two braces
    // close coreUpdate and then the snapshot.
    EXPECT_TRUE(json.ends_with(R"("lastUpdatedAt":null}})")) << json;
  }
}

TEST(TrimmedOrNone, Cases) {
  EXPECT_EQ(trimmed_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string("")), std::nullopt);
  // U+2003 is a space outside ASCII, so trimming has to recognise Unicode white space and not just
  // the space and tab bytes.
  EXPECT_EQ(trimmed_or_none(std::string(" \t\u2003")), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string(" a b ")), "a b");
}

TEST(SnapshotJson, EscapesAndKeepsInvalidTextWritable) {
  DesktopSnapshot s = unavailable_snapshot("line\nbreak \x01 \xff end", {}, kClock);
  const auto json = write_json_compact(serialize_desktop_snapshot(s));
  // The control byte becomes an escape, and the byte FF, which can't occur in UTF-8, becomes the
  // replacement character U+FFFD. That character's three bytes sit in an ordinary literal between
  // raw ones because raw literals don't process hex escapes.
  EXPECT_NE(json.find(R"("message":"line\nbreak \u0001 )" "\xEF\xBF\xBD" R"( end")"), std::string::npos) << json;
}

}  // namespace
}  // namespace tavik
