// The Core's Desktop contract: CoreBootstrap, the record the Core prints for the Desktop, its
// sub-records, its three word vocabularies, and its strict reader. The activity records it shares
// with the interface snapshot (apps, approvals, receipts, cloud) come from records/snapshot.h.
// Plain values; pure functions callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/field_table.h"
#include "records/snapshot.h"

namespace tavik {

enum class SnapshotStatus : std::uint8_t { Ready, AttentionRequired, SetupRequired, RuntimeUnavailable, Incompatible };
enum class RuntimeSource : std::uint8_t { Bundled, External, AdoptedRunning, Unresolved };
enum class ProtectionState : std::uint8_t { Protected, Partial, Degraded, NotConfigured, Unknown };

inline constexpr std::array<std::string_view, 5> kSnapshotStatusWords{"ready", "attention_required", "setup_required",
                                                                      "runtime_unavailable", "incompatible"};
inline constexpr std::array<std::string_view, 4> kRuntimeSourceWords{"bundled", "external", "adopted_running",
                                                                     "unresolved"};
inline constexpr std::array<std::string_view, 5> kProtectionStateWords{"protected", "partial", "degraded",
                                                                       "not_configured", "unknown"};
inline constexpr Vocabulary kSnapshotStatusVocabulary{"SnapshotStatus", kSnapshotStatusWords};
inline constexpr Vocabulary kRuntimeSourceVocabulary{"RuntimeSource", kRuntimeSourceWords};
inline constexpr Vocabulary kProtectionStateVocabulary{"ProtectionState", kProtectionStateWords};

std::string_view snapshot_status_word(SnapshotStatus value);
std::string_view runtime_source_word(RuntimeSource value);
std::string_view protection_state_word(ProtectionState value);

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
// value is not compared here. Missing members take the defaults above; a missing cloud is
// default_cloud_summary().
std::expected<CoreBootstrap, BootstrapParseError> parse_core_bootstrap(std::string_view bytes);

}  // namespace tavik
