// The tray's status summary: the headline with its alert level, the summary line, the tooltip,
// the pending count and the approvals the review awareness looks at, built from one Core
// bootstrap (or the unknown state); and the labels of the inbox and update items. Pure functions
// callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"

namespace tavik {

struct SeenApproval {
  std::string id;
  std::int64_t created_at_ms = 0;
  bool operator==(const SeenApproval&) const = default;
};

struct TrayStatusSummary {
  std::string headline;
  std::string summary;
  std::string tooltip;
  std::vector<SeenApproval> seen_approvals;
  std::uint64_t pending_count = 0;
  bool counts_known = false;
  std::uint8_t alert_level = 0;
  bool operator==(const TrayStatusSummary&) const = default;
};

inline constexpr std::size_t kSeenApprovalsPerSummary = 20;
inline constexpr std::string_view kTooltipPrefix = "QEN Tavik \u2014 ";

// Absent when createdAt is not an RFC 3339 date-time.
std::optional<SeenApproval> approval_seen_entry(const ApprovalRequest& approval);

TrayStatusSummary build_tray_status_summary(const CoreBootstrap& bootstrap);
// The summary of a state that could not be read; "Core update required" for a too old Core.
TrayStatusSummary unknown_tray_status_summary(bool unsupported_version);

// The cloud line of the summary.
std::string tray_cloud_line(const CloudSummary& cloud);
// The inbox item's text.
std::string tray_inbox_label(const TrayStatusSummary& summary);
// The update item's text and enabled state for a Desktop update phase and whether a Core update is known.
std::pair<std::string, bool> tray_update_label(bool available, std::string_view phase);

}  // namespace tavik
