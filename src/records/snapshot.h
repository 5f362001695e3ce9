// The interface snapshot: DesktopSnapshot, the record the web interface shows, with its JSON form,
// and the activity records it carries as the Core reported them (protected apps, approvals,
// receipts, cloud) with their two word vocabularies. Each record has one field table that the
// Core contract's reader and the snapshot's writer share. Plain values; pure functions callable
// from any thread. The builders that make a snapshot from the Core's record live in core/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/core_update_status.h"
#include "records/field_table.h"
#include "records/preferences.h"
#include "support/clock.h"

namespace tavik {

enum class ApprovalRisk : std::uint8_t { Low, Medium, High, Critical };
enum class ApprovalScope : std::uint8_t { Request, Artifact, Publisher, Workspace, Harness, Global };

inline constexpr std::array<std::string_view, 4> kApprovalRiskWords{"low", "medium", "high", "critical"};
inline constexpr std::array<std::string_view, 6> kApprovalScopeWords{"request",   "artifact", "publisher",
                                                                     "workspace", "harness",  "global"};
inline constexpr Vocabulary kApprovalRiskVocabulary{"ApprovalRisk", kApprovalRiskWords};
inline constexpr Vocabulary kApprovalScopeVocabulary{"ApprovalScope", kApprovalScopeWords};

std::string_view approval_risk_word(ApprovalRisk value);
std::string_view approval_scope_word(ApprovalScope value);

struct ProtectedApp {
  std::string id;
  std::string name;
  std::string kind;
  bool detected = false;
  std::string protection;
  std::optional<std::string> version;
  std::optional<std::string> last_verified_at;
  std::string detail;
  bool operator==(const ProtectedApp&) const = default;
};

struct ApprovalSummary {
  std::uint64_t pending = 0;
  std::uint64_t resolved_today = 0;
  std::optional<std::string> oldest_pending_at;
  bool operator==(const ApprovalSummary&) const = default;
};

struct ApprovalRequest {
  std::string id;
  std::string harness;
  std::string title;
  std::string summary;
  ApprovalRisk risk = ApprovalRisk::Low;
  std::string created_at;
  ApprovalScope scope = ApprovalScope::Request;
  bool operator==(const ApprovalRequest&) const = default;
};

struct ReceiptSummary {
  std::uint64_t total = 0;
  std::uint64_t blocked_today = 0;
  std::uint64_t approved_today = 0;
  std::optional<std::string> latest_at;
  bool operator==(const ReceiptSummary&) const = default;
};

struct ReceiptItem {
  std::string id;
  std::string decision;
  std::string harness;
  std::string title;
  std::string summary;
  std::string created_at;
  bool verified = false;
  bool operator==(const ReceiptItem&) const = default;
};

struct CloudSummary {
  std::string status;
  std::optional<std::string> workspace_name;
  std::optional<std::string> last_sync_at;
  std::string detail;
  std::optional<std::string> policy_bundle_version;
  std::optional<std::string> policy_bundle_hash;
  std::optional<std::string> policy_rollout_state;
  std::optional<std::string> policy_sync_error;
  std::optional<std::string> policy_last_ack_at;
  std::optional<std::string> applied_revision;
  bool operator==(const CloudSummary&) const = default;
};

inline constexpr auto kProtectedAppTable = [] {
  using namespace record_tables;
  using T = ProtectedApp;
  return make_table<T>("app.", Both, text_field<&T::id>("id", R), text_field<&T::name>("name", R),
                       text_field<&T::kind>("kind", R), flag_field<&T::detected>("detected", O),
                       text_field<&T::protection>("protection", R), nullable_text_field<&T::version>("version", RA),
                       nullable_text_field<&T::last_verified_at>("lastVerifiedAt", RA),
                       text_field<&T::detail>("detail", O));
}();

inline constexpr auto kApprovalSummaryTable = [] {
  using namespace record_tables;
  using T = ApprovalSummary;
  return make_table<T>("approvals.", Both, counter_field<&T::pending>("pending", O),
                       counter_field<&T::resolved_today>("resolvedToday", O),
                       nullable_text_field<&T::oldest_pending_at>("oldestPendingAt", RA));
}();

inline constexpr auto kApprovalRequestTable = [] {
  using namespace record_tables;
  using T = ApprovalRequest;
  return make_table<T>("approval.", Both, text_field<&T::id>("id", R), text_field<&T::harness>("harness", O),
                       text_field<&T::title>("title", O), text_field<&T::summary>("summary", O),
                       word_field<kApprovalRiskVocabulary, &T::risk>("risk", R),
                       text_field<&T::created_at>("createdAt", R),
                       word_field<kApprovalScopeVocabulary, &T::scope>("scope", R));
}();

inline constexpr auto kReceiptSummaryTable = [] {
  using namespace record_tables;
  using T = ReceiptSummary;
  return make_table<T>("receipts.", Both, counter_field<&T::total>("total", O),
                       counter_field<&T::blocked_today>("blockedToday", O),
                       counter_field<&T::approved_today>("approvedToday", O),
                       nullable_text_field<&T::latest_at>("latestAt", RA));
}();

inline constexpr auto kReceiptItemTable = [] {
  using namespace record_tables;
  using T = ReceiptItem;
  return make_table<T>("receipt.", Both, text_field<&T::id>("id", R), text_field<&T::decision>("decision", O),
                       text_field<&T::harness>("harness", O), text_field<&T::title>("title", O),
                       text_field<&T::summary>("summary", O), text_field<&T::created_at>("createdAt", R),
                       flag_field<&T::verified>("verified", O));
}();

// The policy members are left out when absent; the others are written as null.
inline constexpr auto kCloudSummaryTable = [] {
  using namespace record_tables;
  using T = CloudSummary;
  return make_table<T>("cloud.", Both, text_field<&T::status>("status", R),
                       nullable_text_field<&T::workspace_name>("workspaceName", RA),
                       nullable_text_field<&T::last_sync_at>("lastSyncAt", RA), text_field<&T::detail>("detail", O),
                       omissible_text_field<&T::policy_bundle_version>("policyBundleVersion", O),
                       omissible_text_field<&T::policy_bundle_hash>("policyBundleHash", O),
                       omissible_text_field<&T::policy_rollout_state>("policyRolloutState", O),
                       omissible_text_field<&T::policy_sync_error>("policySyncError", O),
                       omissible_text_field<&T::policy_last_ack_at>("policyLastAckAt", O),
                       omissible_text_field<&T::applied_revision>("appliedRevision", O));
}();

// "Cloud state could not be checked."
std::string cloud_unchecked_detail();
// Status "unknown", the unchecked detail, no optional texts.
CloudSummary default_cloud_summary();

// Trimmed of Unicode white space; absent when empty afterwards.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

// ---- Desktop snapshot ----

inline constexpr const char* kSnapshotSchema = "tavik-desktop-snapshot.v1";
inline constexpr const char* kStillStartingMessage = "QEN Tavik is still starting\u2026";

struct DesktopSnapshot {
  std::string schema = kSnapshotSchema;
  std::string status;  // a SnapshotStatus word, or "checking" while starting
  std::optional<std::string> core_version;
  std::string runtime_source;
  std::string message;
  std::string checked_at;
  bool daemon_running = false;
  std::string protection;
  std::string protection_detail;
  std::vector<ProtectedApp> apps;
  ApprovalSummary approvals;
  std::vector<ApprovalRequest> pending_approvals;
  ReceiptSummary receipts;
  std::vector<ReceiptItem> recent_receipts;
  CloudSummary cloud;
  DesktopPreferences preferences;
  std::string supported_core_range;
  // Whether this build ships a Core beside its executable: a build without one cannot recover to
  // a built-in copy, and the interface's advice says what it needs instead.
  bool bundled_core = true;
  CoreUpdateStatus core_update;
  std::optional<std::string> dashboard_session_url;
  bool operator==(const DesktopSnapshot&) const = default;
};

// The snapshot as an ordered object, every value fitted to what the interface accepts
// (records/interface_fit.h; the clock gives checkedAt when the snapshot's is no time);
// write_json_compact gives its wire form.
nlohmann::ordered_json serialize_desktop_snapshot(const DesktopSnapshot& snapshot,
                                                  const WallClock& clock = system_wall_clock());
void serialize_preferences_entry(nlohmann::ordered_json& object, const DesktopPreferences& preferences);
void serialize_core_update_entry(nlohmann::ordered_json& object, const CoreUpdateStatus& status);

}  // namespace tavik
