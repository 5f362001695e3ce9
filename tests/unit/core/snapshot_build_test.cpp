/*
 * Checks how a Core's bootstrap, or the lack of a usable one, becomes the DesktopSnapshot sent to
 * the interface, and how that snapshot is written as JSON. Small tables cover single rules such as
 * fallback texts, trimming, cloud status and timestamps, starting from a minimal bootstrap with
 * one thing changed. Larger builders then feed a set of named snapshots that is compared with a
 * fixture stored beside the interface's tests. A fixed clock is passed to the snapshot builders,
 * so the expected times are constants.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/errors.h"
#include "core/snapshot_build.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace tavik {
namespace {

using namespace std::chrono;

// 2026-03-01T09:15:42.789Z
const FixedWallClock kClock{system_clock::time_point{sys_days{year{2026} / 3 / 1} + 9h + 15min + 42s + 789ms}};

// Sets only the schema, version and cloud summary; other fields keep their defaults. Tests change
// a fresh copy, so no case leaks into the next.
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
  // Only a truly empty text gets the fallback. Three spaces count as a text and come through
  // untrimmed, unlike the cloud detail tested below.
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
  // Status words must match exactly: "Connected" and " connected" both turn into "unknown", as
  // does the unlisted "offline". A detail that is blank after trimming, including the ideographic
  // space U+3000, is replaced, and the sentence depends on the status: not_connected gets the
  // "optional" one, the others here the "could not be checked" one. A detail with any visible text
  // keeps its outer spaces, as " a word " shows.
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
  b.cloud.last_sync_at = "   ";
  b.cloud.policy_sync_error = "  ";
  b.cloud.applied_revision = " r7 ";
  const auto json = write_json_compact(serialize_desktop_snapshot(snapshot_from_bootstrap(b, {}, kClock)));
  // Searching for two neighbouring keys at once also pins their order. A blank lastSyncAt is
  // written as null.
  EXPECT_NE(json.find(R"("workspaceName":"Team A","lastSyncAt":null,)"), std::string::npos) << json;
  // Unlike lastSyncAt, a blank policy error drops its key altogether instead of writing null.
  EXPECT_EQ(json.find("policySyncError"), std::string::npos);
  // The closing brace in the pattern shows that appliedRevision is the last key of the cloud
  // object.
  EXPECT_NE(json.find(R"("appliedRevision":"r7"})"), std::string::npos);
}

// The Core's time in the interface's form; the build time, whole seconds, when it gave none that reads.
TEST(SnapshotFromBootstrap, CheckedAtFromObservedAtOrClock) {
  // A readable time keeps its own offset and fraction; only its spelling is normalised, so a space
  // becomes "T" and "+0000" becomes "+00:00". Missing, empty or unreadable values fall back to the
  // clock, whose 42.789 seconds are cut to 42, not rounded to 43.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "2026-03-01T09:15:42Z"},
      {"2026-03-01T09:00:00.25+01:00", "2026-03-01T09:00:00.25+01:00"},
      {"2026-03-01 09:00:00+0000", "2026-03-01T09:00:00+00:00"},
      {"yesterday-ish", "2026-03-01T09:15:42Z"},
      {"", "2026-03-01T09:15:42Z"},
  };
  for (const auto& [observed, expected] : cases) {
    CoreBootstrap b = minimal_bootstrap();
    b.observed_at = observed;
    EXPECT_EQ(snapshot_from_bootstrap(b, {}, kClock).checked_at, expected) << observed.value_or("none");
  }
}

// Enum values must arrive as the interface's words, while lists are compared whole, so a field
// lost in copying an app or approval fails here.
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
  EXPECT_EQ(s.apps, b.apps);
  EXPECT_EQ(s.pending_approvals, b.pending_approvals);
  // The builder knows nothing of updates and fills in the default status; a caller with a real one
  // has to assign it afterwards.
  EXPECT_EQ(s.core_update, default_core_update_status());
  EXPECT_EQ(s.dashboard_session_url, "http://127.0.0.1:9/");
  const auto json = write_json_compact(serialize_desktop_snapshot(s));
  EXPECT_TRUE(json.starts_with(R"({"schema":"tavik-desktop-snapshot.v1","status":"ready",)")) << json;
  // The session URL is the last key and is written only when there is one; the whole JSON form in
  // the next test has no such key.
  EXPECT_TRUE(json.ends_with(R"(,"dashboardSessionUrl":"http://127.0.0.1:9/"})")) << json;
}

// Every snapshot tells the interface whether this build ships a Core (the recovery screen's advice
// depends on it), beside the other facts of the build.
TEST(UnavailableSnapshot, WholeJsonForm) {
  // One preference differs from its default, so the expected JSON proves that the passed
  // preferences are used and not a fresh default set.
  DesktopPreferences prefs;
  prefs.update_channel = "beta";
  const std::string bundled = build_bundles_core() ? "true" : "false";
  const auto json = write_json_compact(serialize_desktop_snapshot(unavailable_snapshot("Core \"x\" gone.", prefs, kClock)));
  // The adjacent raw literals join into one string with no line breaks. Key order counts as well
  // as values, so moving a field in the serializer fails this test. Absent optional values appear
  // here as null, and the quotes inside the message stay escaped.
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
            R"("bundledCore":)" + bundled + ","
            R"("coreUpdate":{"status":"idle","message":"Core alpha updates are checked automatically.",)"
            R"("currentVersion":null,"latestVersion":null,"lastCheckedAt":null,"lastUpdatedAt":null}})");
  // A snapshot built from a bootstrap takes this flag from the build too, not from anything the
  // Core sent.
  EXPECT_EQ(snapshot_from_bootstrap(minimal_bootstrap(), {}, kClock).bundled_core, build_bundles_core());
  // Both entry points must give equal snapshots for the same text; the shared fixed clock keeps
  // checked_at from differing.
  EXPECT_EQ(unavailable_snapshot_from_text("m", {}, kClock), unavailable_snapshot("m", {}, kClock));
}

TEST(IncompatibleSnapshot, CarriesVersionCodeAndStatus) {
  struct Case {
    std::optional<std::string> version;
    const char* code;
    const char* json_version;
  };
  // The code is passed in by the caller and not derived from the version. A Core that gave no
  // version is written with null, never with an empty string.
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
    // No runtime kind is claimed for a Core that was turned away.
    EXPECT_FALSE(o.runtime_kind);
    // The budget is set by the builder itself, whereas the duration is the 1234 passed in above.
    EXPECT_EQ(o.budget_ms, 75000u);
    EXPECT_EQ(o.duration_ms, 1234u);
    const auto json = write_json_compact(serialize_desktop_snapshot(o.desktop_snapshot));
    EXPECT_NE(json.find(c.json_version), std::string::npos);
    // Ending on the update object shows that no dashboard URL key follows it.
    EXPECT_TRUE(json.ends_with(R"("lastUpdatedAt":null}})")) << json;
  }
}

// A text of only whitespace counts as no text, and that includes Unicode spaces such as U+2003.
// Spaces between words are kept.
TEST(TrimmedOrNone, Cases) {
  EXPECT_EQ(trimmed_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string("")), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string(" \t\u2003")), std::nullopt);
  EXPECT_EQ(trimmed_or_none(std::string(" a b ")), "a b");
}

TEST(SnapshotJson, EscapesAndKeepsInvalidTextWritable) {
  // Holds a newline, a control byte and 0xff, a byte that can't occur in UTF-8. A strict JSON
  // writer would refuse the last one and the whole snapshot would be lost.
  DesktopSnapshot s = unavailable_snapshot("line\nbreak \x01 \xff end", {}, kClock);
  const auto json = write_json_compact(serialize_desktop_snapshot(s));
  EXPECT_NE(json.find(R"("message":"line\nbreak \u0001 )" "\xEF\xBF\xBD" R"( end")"), std::string::npos) << json;
}

// A bootstrap with every list and optional text filled, as a healthy Core sends it.
CoreBootstrap full_bootstrap(SnapshotStatus status) {
  // Starts from the minimal bootstrap and overwrites its version and cloud, so a field added there
  // also reaches this one.
  CoreBootstrap b = minimal_bootstrap();
  b.core_version = "3.1.0-alpha.2";
  b.observed_at = "2026-03-01T09:15:40.125Z";
  b.status = status;
  b.runtime_source = RuntimeSource::AdoptedRunning;
  b.message = "QEN Tavik is protecting 1 agent.";
  b.daemon.running = true;
  b.protection = {ProtectionState::Protected, "Hooks are in place."};
  b.apps.push_back(ProtectedApp{.id = "agent-cli",
                                .name = "Agent CLI",
                                .kind = "cli",
                                .detected = true,
                                .protection = "protected",
                                .version = "0.40.0",
                                .last_verified_at = "2026-03-01T09:00:00Z",
                                .detail = "Hook installed."});
  // Leaves version, last_verified_at and detail unset, so the fixture holds one app with them and
  // one without.
  b.apps.push_back(ProtectedApp{.id = "ed", .name = "Editor", .kind = "editor", .protection = "not_installed"});
  b.approvals = {.pending = 1, .resolved_today = 4, .oldest_pending_at = "2026-03-01T08:59:00+01:00"};
  b.pending_approvals.push_back(ApprovalRequest{.id = "ap-1",
                                                .harness = "agent-cli",
                                                .title = "Run a shell command",
                                                .summary = "rm -rf build",
                                                .risk = ApprovalRisk::Critical,
                                                .created_at = "2026-03-01T08:59:00.5+01:00",
                                                .scope = ApprovalScope::Workspace});
  b.receipts = {.total = 1000000000, .blocked_today = 2, .approved_today = 3, .latest_at = "2026-03-01T09:10:00Z"};
  b.recent_receipts.push_back(ReceiptItem{.id = "r-1",
                                          .decision = "blocked",
                                          .harness = "agent-cli",
                                          .title = "Network call",
                                          .summary = "Blocked by policy.",
                                          .created_at = "2026-03-01T09:10:00Z",
                                          .verified = true});
  // The padded name and the blank policy error are deliberate: the snapshot should show "Team" and
  // no policySyncError key.
  b.cloud = CloudSummary{.status = "connected",
                         .workspace_name = " Team ",
                         .last_sync_at = "2026-03-01T09:05:00Z",
                         .detail = "Synced.",
                         .policy_bundle_version = "7",
                         .policy_bundle_hash = "sha256:ab",
                         .policy_rollout_state = "applied",
                         .policy_sync_error = "  ",
                         .policy_last_ack_at = "2026-03-01T09:05:01Z",
                         .applied_revision = "r7"};
  b.dashboard.session_url = "http://127.0.0.1:4410/?desktop_embed=1#tavik-token=tvs1.abc";
  return b;
}

// A Core that words things its own way (its receipts say "allow"), spells its times in other
// RFC 3339 forms, and goes past the interface's bounds, in one value of each kind.
CoreBootstrap core_worded_bootstrap() {
  CoreBootstrap b = full_bootstrap(SnapshotStatus::Ready);
  // Comes out as 2026-03-01T09:15:40+00:00, by the same rewriting as in the checked_at cases.
  b.observed_at = "2026-03-01 09:15:40+0000";
  b.message = std::string(3000, 'm');
  b.apps[0].kind = "agent";
  b.apps[0].protection = "partial";
  b.apps[0].last_verified_at = "2026-03-01t09:00:00z";
  // A lone 0xC3 starts a two-byte UTF-8 sequence that never continues, so the tail is invalid
  // text. A replacement character takes three bytes, so the name can grow while it is being
  // repaired.
  b.apps[1].name = std::string(100, 'n') + std::string(200, '\xC3');
  // The largest unsigned 64-bit value, far above 2^53, up to which JavaScript numbers hold every
  // integer exactly.
  b.approvals.pending = 18'446'744'073'709'551'615u;
  // The empty created_at gives the fixture an approval whose time can't be read.
  b.pending_approvals.push_back(ApprovalRequest{.id = "ap-2", .risk = ApprovalRisk::Low, .created_at = ""});
  b.recent_receipts[0].decision = "allow";
  // The title has 2046 control characters and two emoji: 2048 code points, 2050 UTF-16 units and
  // 2054 bytes. Code that counts length in the wrong unit, or cuts an emoji in half, therefore
  // gives a different result. The time carries twelve fraction digits.
  b.recent_receipts.push_back(ReceiptItem{.id = "r-2",
                                          .decision = "sandbox-required",
                                          .title = std::string(2046, '\x01') + "\U0001F600\U0001F600",
                                          .created_at = "2026-03-01T09:11:00.123456789123+01:00"});
  b.cloud.policy_sync_error = std::string(300, 'e');
  // Has no offset, so it is not a full RFC 3339 time, unlike the other cloud times.
  b.cloud.last_sync_at = "2026-03-01T09:05:00";
  const std::string url = "http://127.0.0.1:4410/?desktop_embed=1#tavik-token=tvs1.";
  b.dashboard.session_url = url + std::string(4000, 't');
  return b;
}

// Every snapshot the native side can send, one per status word, keyed by a case name.
nlohmann::ordered_json native_snapshot_cases() {
  // The check time comes from the fixed clock; the system clock would change the fixture on every
  // run.
  const CoreUpdateStatus current{.status = "current",
                                 .message = "QEN Tavik Core is up to date.",
                                 .current_version = "3.1.0-alpha.2",
                                 .latest_version = "3.1.0-alpha.2",
                                 .last_checked_at = format_rfc3339_offset(kClock.now()),
                                 .last_updated_at = std::nullopt};
  DesktopPreferences beta;
  beta.update_channel = "beta";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Listed by hand: a status added to the enum gets no fixture case until it is added here as
  // well.
  const SnapshotStatus statuses[] = {SnapshotStatus::Ready, SnapshotStatus::AttentionRequired,
                                     SnapshotStatus::SetupRequired, SnapshotStatus::RuntimeUnavailable,
                                     SnapshotStatus::Incompatible};
  for (SnapshotStatus status : statuses) {
    DesktopSnapshot s = snapshot_from_bootstrap(full_bootstrap(status), beta, kClock);
    // Must follow the build, which always fills in the default update status.
    s.core_update = current;
    out[std::string(snapshot_status_word(status))] = serialize_desktop_snapshot(s);
  }
  out["minimal"] = serialize_desktop_snapshot(snapshot_from_bootstrap(minimal_bootstrap(), {}, kClock));
  DesktopSnapshot starting = unavailable_snapshot_from_text(kStillStartingMessage, {}, kClock);
  // No status in the list above gives "checking", so the word is put on a finished unavailable
  // snapshot.
  starting.status = "checking";
  starting.core_update = current;
  out["checking"] = serialize_desktop_snapshot(starting);
  out["unreachable"] = serialize_desktop_snapshot(unavailable_snapshot("QEN Tavik Core could not be started.", {}, kClock));
  // Only the snapshot part of the outcome goes to the interface, so the code and the duration of
  // 10 leave no trace in the fixture.
  out["unsupported_contract"] = serialize_desktop_snapshot(
      incompatible_snapshot(std::nullopt, "The installed QEN Tavik Core does not provide the Desktop bootstrap contract.",
                            "core_unsupported_contract", {}, default_core_update_status(), 10, kClock)
          .desktop_snapshot);
  out["unsupported_version"] = serialize_desktop_snapshot(
      incompatible_snapshot("2.9.0", "This QEN Tavik Core version is not compatible with Desktop.",
                            "core_unsupported_version", {}, current, 10, kClock)
          .desktop_snapshot);
  out["core_words"] = serialize_desktop_snapshot(snapshot_from_bootstrap(core_worded_bootstrap(), {}, kClock));
  // The cases are those of a build without a Core, whatever this build ships, so the file is one.
  for (auto& [_, snapshot] : out.items()) snapshot["bundledCore"] = false;
  return out;
}

// The interface's validator is run over this fixture (ui/tests/unit/native_snapshots.test.js), so
// the fixture must stay byte for byte what the native writer sends. On a difference the current
// output is left in the build directory to be reviewed and copied over.
TEST(SnapshotJson, InterfaceFixtureIsTheNativeWriterOutput) {
  // Built from the source directory, so the test finds the file from any working directory. Binary
  // mode keeps line endings as they are stored.
  const std::string fixture_path = std::string(TAVIK_SOURCE_DIR) + "/ui/tests/unit/native_snapshots.json";
  std::ifstream in(fixture_path, std::ios::binary);
  ASSERT_TRUE(in) << fixture_path;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns parse exceptions off, so broken JSON yields a discarded value to test
  // for. The ordered type keeps the file's key order, which the comparison depends on.
  const auto fixture = nlohmann::ordered_json::parse(text, nullptr, false);
  const nlohmann::ordered_json actual = native_snapshot_cases();
  const std::string actual_pretty = write_json_pretty(actual) + "\n";
  // Both sides pass through the compact writer, so indentation makes no difference but key order
  // and values do. The discarded check comes first, so a failed parse is never written out.
  if (fixture.is_discarded() || write_json_compact(fixture) != write_json_compact(actual)) {
    // Has to run before the assertions, since a failed ASSERT leaves the test at once and no new
    // output would be saved.
    std::ofstream(std::string(TAVIK_BUILD_DIR) + "/native_snapshots.json", std::ios::binary) << actual_pretty;
  }
  ASSERT_FALSE(fixture.is_discarded());
  // Equal sizes, together with every current name being found below, rule out a stale extra case
  // in the fixture.
  ASSERT_EQ(fixture.size(), actual.size());
  for (const auto& [name, snapshot] : actual.items()) {
    // Stops before the lookup: indexing a const JSON object with a missing key is undefined
    // behaviour.
    ASSERT_TRUE(fixture.contains(name)) << name;
    // Comparing case by case names the snapshot that changed, where one comparison of the whole
    // would not.
    EXPECT_EQ(write_json_compact(fixture[name]), write_json_compact(snapshot)) << name;
  }
}

}  // namespace
}  // namespace tavik
