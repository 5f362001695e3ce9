#include <gtest/gtest.h>

#include "tray/status_summary.h"

namespace tavik {
namespace {

constexpr const char* kDot = " \u00b7 ";

ApprovalRequest approval(std::string id, std::string created_at = "2026-03-01T09:15:42Z") {
  ApprovalRequest a;
  a.id = std::move(id);
  a.created_at = std::move(created_at);
  return a;
}

ProtectedApp app(bool detected, std::string protection) {
  ProtectedApp a;
  a.detected = detected;
  a.protection = std::move(protection);
  return a;
}

CoreBootstrap protected_bootstrap() {
  CoreBootstrap b;
  b.status = SnapshotStatus::Ready;
  b.protection.state = ProtectionState::Protected;
  b.daemon.running = true;
  b.cloud.status = "not_connected";
  b.observed_at = "2026-03-01T09:00:00Z";
  return b;
}

TEST(TrayStatusSummary, HeadlineLevelAndSummaryByState) {
  struct Case {
    const char* name;
    std::function<void(CoreBootstrap&)> change;
    std::string headline;
    int level;
    std::string summary_start;
    bool counts_known;
  };
  const std::vector<Case> cases = {
      {"protected", [](CoreBootstrap&) {}, "Protected", 0, "No protected tools detected", true},
      {"setup required, 3 pending",
       [](CoreBootstrap& b) {
         b.status = SnapshotStatus::SetupRequired;
         b.approvals.pending = 3;
       },
       "Finish protection setup", 1, std::string("3 pending") + kDot, true},
      {"daemon not running", [](CoreBootstrap& b) { b.daemon.running = false; }, "Protection needs attention", 2,
       "No protected tools detected", true},
      {"counter only", [](CoreBootstrap& b) { b.approvals.pending = 4; }, "4 approvals need review", 2,
       std::string("4 pending") + kDot, true},
      {"one listed",
       [](CoreBootstrap& b) { b.pending_approvals = {approval("a")}; }, "1 approval needs review", 2,
       std::string("1 pending") + kDot, true},
      {"runtime unavailable, 2 pending",
       [](CoreBootstrap& b) {
         b.status = SnapshotStatus::RuntimeUnavailable;
         b.approvals.pending = 2;
       },
       "Local protection is unavailable", 3, std::string("2 pending") + kDot, false},
      {"incompatible", [](CoreBootstrap& b) { b.status = SnapshotStatus::Incompatible; }, "Core update required", 4,
       "No protected tools detected", false},
      {"not configured", [](CoreBootstrap& b) { b.protection.state = ProtectionState::NotConfigured; },
       "Finish protection setup", 1, "No protected tools detected", true},
      {"attention required", [](CoreBootstrap& b) { b.status = SnapshotStatus::AttentionRequired; },
       "Protection needs attention", 2, "No protected tools detected", true},
      {"partial", [](CoreBootstrap& b) { b.protection.state = ProtectionState::Partial; }, "Protection needs attention",
       2, "No protected tools detected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBootstrap b = protected_bootstrap();
    c.change(b);
    auto s = build_tray_status_summary(b);
    EXPECT_EQ(s.headline, c.headline);
    EXPECT_EQ(s.alert_level, c.level);
    EXPECT_TRUE(s.summary.starts_with(c.summary_start)) << s.summary;
    EXPECT_EQ(s.counts_known, c.counts_known);
    EXPECT_EQ(s.tooltip, "QEN Tavik \u2014 " + c.headline);
  }
}

TEST(TrayStatusSummary, ToolsBlockedAndObservationParts) {
  CoreBootstrap b = protected_bootstrap();
  b.apps = {app(true, "PROTECTED"), app(true, "partial"), app(false, "protected"), app(true, "protected")};
  b.receipts.blocked_today = 5;
  EXPECT_EQ(build_tray_status_summary(b).summary, std::string("2/3 tools protected") + kDot + "5 blocked today" + kDot +
                                                      "Cloud not connected" + kDot + "last checked 2026-03-01T09:00:00Z");
  b.observed_at.reset();
  b.receipts.blocked_today = 0;
  b.apps = {app(false, "protected")};
  EXPECT_EQ(build_tray_status_summary(b).summary, std::string("No protected tools detected") + kDot +
                                                      "Cloud not connected" + kDot + "observation time unavailable");
}

TEST(TrayStatusSummary, CloudLine) {
  struct Case {
    const char* name;
    std::function<void(CloudSummary&)> set;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"syncing", [](CloudSummary& c) { c.status = "syncing"; }, "Cloud pairing pending"},
      {"unknown", [](CloudSummary& c) { c.status = "unknown"; }, "Cloud state could not be checked"},
      {"other", [](CloudSummary& c) { c.status = "Connected"; }, "Cloud state could not be checked"},
      {"error with detail", [](CloudSummary& c) { c.status = "error", c.detail = "Token expired"; }, "Token expired"},
      {"error with spaces only", [](CloudSummary& c) { c.status = "error", c.detail = " \t\u00a0 "; },
       "Cloud needs attention"},
      {"connected, acknowledged",
       [](CloudSummary& c) {
         c.status = "connected";
         c.applied_revision = "unknown";
         c.policy_last_ack_at = "2026-03-01T08:00:00Z";
       },
       std::string("Cloud connected") + kDot + "received unknown" + kDot + "acknowledged at 2026-03-01T08:00:00Z"},
      {"connected, applied, rollout and error",
       [](CloudSummary& c) {
         c.status = "connected";
         c.policy_bundle_version = "b7";
         c.applied_revision = "r9";
         c.policy_rollout_state = "enforcing";
         c.policy_sync_error = "timeout";
       },
       std::string("Cloud connected") + kDot + "received b7" + kDot + "applied r9" + kDot +
           "Policy enforcement requested" + kDot + "error timeout"},
      {"connected, nothing known, odd rollout",
       [](CloudSummary& c) {
         c.status = "connected";
         c.policy_bundle_version = "";
         c.policy_rollout_state = "sideways";
       },
       std::string("Cloud connected") + kDot + "received unknown" + kDot + "applied unknown" + kDot +
           "Policy rollout unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSummary cloud;
    c.set(cloud);
    EXPECT_EQ(tray_cloud_line(cloud), c.line);
  }
}

TEST(TrayStatusSummary, SeenApprovalsComeFromTheFirstTwentyOnly) {
  CoreBootstrap b = protected_bootstrap();
  for (int i = 0; i < 25; ++i) b.pending_approvals.push_back(approval("a" + std::to_string(i)));
  b.pending_approvals[2].created_at = "yesterday";
  auto s = build_tray_status_summary(b);
  EXPECT_EQ(s.seen_approvals.size(), 19u);
  EXPECT_EQ(s.pending_count, 25u);
  EXPECT_EQ(s.seen_approvals.back().id, "a19");
}

TEST(TrayStatusSummary, SeenEntryMilliseconds) {
  auto entry = approval_seen_entry(approval("x", "1970-01-01T01:00:01.2349+01:00"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->created_at_ms, 1234);
  EXPECT_FALSE(approval_seen_entry(approval("x", "2026-03-01 09:15:42Z")));
}

TEST(TrayStatusSummary, UnknownStateAndLabels) {
  auto unknown = unknown_tray_status_summary(false);
  EXPECT_EQ(unknown.headline, "Local protection state is unknown");
  EXPECT_EQ(unknown.alert_level, 3);
  EXPECT_EQ(unknown.summary, std::string("Cloud state could not be checked") + kDot + "local protection state is unknown");
  EXPECT_EQ(tray_inbox_label(unknown), "Review approvals (count unavailable)");
  EXPECT_EQ(unknown_tray_status_summary(true).headline, "Core update required");
  EXPECT_EQ(unknown_tray_status_summary(true).alert_level, 4);

  TrayStatusSummary known;
  known.counts_known = true;
  for (auto [n, label] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "Review approvals"}, {1, "Review 1 pending approval"}, {7, "Review 7 pending approvals"}}) {
    known.pending_count = n;
    EXPECT_EQ(tray_inbox_label(known), label);
  }

  struct Case {
    bool available;
    const char* phase;
    std::string label;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{true, "installing", "Updating QEN Tavik\u2026", false},
                                         {true, "checking", "Checking for updates\u2026", false},
                                         {false, "ready", "Restart to update QEN Tavik", true},
                                         {true, "idle", "Update QEN Tavik", true},
                                         {false, "failed", "Check for Updates\u2026", true}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(tray_update_label(c.available, c.phase), std::make_pair(c.label, c.enabled));
  }
}

}  // namespace
}  // namespace tavik
