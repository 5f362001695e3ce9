// The records exchanged with the Core and the web interface: the Core's Desktop contract
// (CoreBootstrap, its sub-records and five word vocabularies, and its strict reader) and the
// DesktopSnapshot built from it, with its JSON form. Plain values; pure functions callable from
// any thread, except that the snapshot builders read the wall clock they are given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/core_update_status.h"
#include "records/preferences.h"
#include "support/clock.h"

namespace tavik {

enum class SnapshotStatus : std::uint8_t { Ready, AttentionRequired, SetupRequired, RuntimeUnavailable, Incompatible };
enum class RuntimeSource : std::uint8_t { Bundled, External, AdoptedRunning, Unresolved };
enum class ProtectionState : std::uint8_t { Protected, Partial, Degraded, NotConfigured, Unknown };
enum class ApprovalRisk : std::uint8_t { Low, Medium, High, Critical };
enum class ApprovalScope : std::uint8_t { Request, Artifact, Publisher, Workspace, Harness, Global };

std::string_view snapshot_status_word(SnapshotStatus value);
std::string_view runtime_source_word(RuntimeSource value);
std::string_view protection_state_word(ProtectionState value);
std::string_view approval_risk_word(ApprovalRisk value);
std::string_view approval_scope_word(ApprovalScope value);

struct CoreDaemon {
  bool running = false;
  bool operator==(const CoreDaemon&) const = default;
};

struct CoreProtection {
  ProtectionState state = ProtectionState::Unknown;
  std::string detail;
  bool operator==(const CoreProtection&) const = default;
};

struct CoreDashboard {
  bool available = false;
  bool launch_command_supported = false;
  bool canonical = false;
  std::optional<std::string> session_url;
  bool operator==(const CoreDashboard&) const = default;
};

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

struct CoreBootstrap {
  std::string schema;
  std::string core_version;
  std::optional<std::string> observed_at;
  bool status_read_supported = false;
  SnapshotStatus status = SnapshotStatus::RuntimeUnavailable;
  RuntimeSource runtime_source = RuntimeSource::Unresolved;
  std::string message;
  CoreDaemon daemon;
  CoreProtection protection;
  std::vector<ProtectedApp> apps;
  ApprovalSummary approvals;
  std::vector<ApprovalRequest> pending_approvals;
  ReceiptSummary receipts;
  std::vector<ReceiptItem> recent_receipts;
  CloudSummary cloud;
  CoreDashboard dashboard;
  bool operator==(const CoreBootstrap&) const = default;
};

inline constexpr const char* kBootstrapSchema = "tavik-desktop-bootstrap.v1";

struct BootstrapParseError {
  std::string description;  // for diagnosis only; never shown or logged
};

// The Core's whole standard output: one record in object or array form, or a refusal. The schema
// value is not compared here.
std::expected<CoreBootstrap, BootstrapParseError> parse_core_bootstrap(std::string_view bytes);

// "Cloud state could not be checked."
std::string cloud_unchecked_detail();
// Status "unknown", the unchecked detail, no optional texts.
CloudSummary default_cloud_summary();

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
  CoreUpdateStatus core_update;
  std::optional<std::string> dashboard_session_url;
  bool operator==(const DesktopSnapshot&) const = default;
};

// How one snapshot build came about. runtime_kind holds the source word of the Core that
// answered (the discovery's own vocabulary), absent when none answered.
struct SnapshotOutcome {
  DesktopSnapshot desktop_snapshot;
  std::optional<std::string> code;
  std::optional<std::string> runtime_kind;
  std::uint64_t budget_ms = 0;
  std::optional<std::uint64_t> duration_ms;
};

inline constexpr std::uint64_t kBootstrapBudgetMs = 75'000;
inline constexpr std::uint64_t kStillStartingBudgetMs = 5'000;

DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, DesktopPreferences preferences,
                                        const WallClock& clock = system_wall_clock());
DesktopSnapshot unavailable_snapshot(std::string message, DesktopPreferences preferences,
                                     const WallClock& clock = system_wall_clock());
DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, DesktopPreferences preferences,
                                               const WallClock& clock = system_wall_clock());
SnapshotOutcome incompatible_snapshot(std::optional<std::string> core_version, std::string_view message,
                                      std::string_view code, DesktopPreferences preferences,
                                      CoreUpdateStatus core_update, std::uint64_t elapsed_ms,
                                      const WallClock& clock = system_wall_clock());

// Trimmed of Unicode white space; absent when empty afterwards.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

// The snapshot as an ordered object; write_json_compact gives its wire form.
nlohmann::ordered_json serialize_desktop_snapshot(const DesktopSnapshot& snapshot);
void serialize_preferences_entry(nlohmann::ordered_json& object, const DesktopPreferences& preferences);
void serialize_core_update_entry(nlohmann::ordered_json& object, const CoreUpdateStatus& status);

}  // namespace tavik
