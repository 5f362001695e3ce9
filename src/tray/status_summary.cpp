/*
 * Turns one Core bootstrap into the texts, counts and alert level the tray shows.
 * build_tray_status_summary picks a headline from a ranked chain of conditions, then joins tool,
 * cloud and time parts into one line. A state that could not be read gets a fixed summary whose
 * counts are marked unknown, and tray_inbox_label relies on that mark. Nothing here keeps state
 * between calls.
 */
#include "tray/status_summary.h"

#include <algorithm>
#include <chrono>

#include "support/ascii.h"
#include "support/rfc3339.h"

namespace tavik {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

// For other states the pending number may not reflect the Core, so the inbox label leaves it out.
bool counts_known_for(SnapshotStatus status) {
  return status == SnapshotStatus::Ready || status == SnapshotStatus::AttentionRequired ||
         status == SnapshotStatus::SetupRequired;
}

// White space in the Unicode sense, for the few code points a detail may realistically hold.
bool has_visible_character(std::string_view text) {
  // Walks the UTF-8 bytes and steps over whole white space sequences, two or three bytes at a
  // time. A text of one space and U+00A0 (c2 a0) moves i from 0 to 1 to 3 and returns false, as
  // does an empty text.
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) {
      i += 2;
      continue;
    }
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) {
      i += 3;
      continue;
    }
    if (c == 0xe2 && at(1) == 0x80 && (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) {
      i += 3;
      continue;
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) {
      i += 3;
      continue;
    }
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) {
      i += 3;
      continue;
    }
    // Any other byte counts as visible, control characters and malformed UTF-8 included.
    return true;
  }
  return false;
}

std::string rollout_label(std::string_view state) {
  if (state == "draft") return "Policy draft";
  if (state == "stale") return "Policy stale";
  if (state == "paused") return "Policy paused";
  if (state == "pending") return "Policy pending";
  if (state == "rejected") return "Policy rejected";
  if (state == "enforced" || state == "enforcing") return "Policy enforcement requested";
  if (state == "simulated") return "Policy simulated";
  if (state == "pending_approval") return "Policy pending approval";
  if (state == "rollback_available") return "Policy rollback available";
  // A state word not listed above still gets a label, so a newer Core's word is shown as unknown
  // and not dropped.
  return "Policy rollout unknown";
}

// An empty string is treated like an absent one.
std::string value_or_unknown(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("unknown");
}

}  // namespace

std::optional<SeenApproval> approval_seen_entry(const ApprovalRequest& approval) {
  auto at = parse_rfc3339(approval.created_at);
  if (!at) return std::nullopt;
  // floor rounds down before 1970 as well: .1239 seconds past a full second gives 123 ms.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(*at).time_since_epoch().count();
  return SeenApproval{approval.id, static_cast<std::int64_t>(ms)};
}

std::string tray_cloud_line(const CloudSummary& cloud) {
  if (cloud.status == "syncing") return "Cloud pairing pending";
  if (cloud.status == "not_connected") return "Cloud not connected";
  // A detail of white space alone would leave the line looking blank, so the fixed text replaces
  // it.
  if (cloud.status == "error") return has_visible_character(cloud.detail) ? cloud.detail : "Cloud needs attention";
  if (cloud.status != "connected") return "Cloud state could not be checked";
  // Builds, for example, "Cloud connected · received 12 · applied unknown · Policy paused" when
  // the bundle version is 12, no revision or acknowledgement is present and the rollout state is
  // "paused".
  std::string line = "Cloud connected" + std::string(kDot) + "received " + value_or_unknown(cloud.policy_bundle_version);
  std::string applied = value_or_unknown(cloud.applied_revision);
  // The comparison is with the placeholder word, so a revision that literally reads "unknown" also
  // falls through to the acknowledgement time.
  if (applied != "unknown") {
    line += std::string(kDot) + "applied " + applied;
  } else if (cloud.policy_last_ack_at) {
    line += std::string(kDot) + "acknowledged at " + *cloud.policy_last_ack_at;
  } else {
    line += std::string(kDot) + "applied unknown";
  }
  if (cloud.policy_rollout_state && !cloud.policy_rollout_state->empty()) {
    line += std::string(kDot) + rollout_label(*cloud.policy_rollout_state);
  }
  if (cloud.policy_sync_error) line += std::string(kDot) + "error " + *cloud.policy_sync_error;
  return line;
}

TrayStatusSummary build_tray_status_summary(const CoreBootstrap& b) {
  TrayStatusSummary s;
  // The list and the counter can disagree, so the larger wins: 20 listed approvals and a counter
  // of 37 give 37.
  const std::uint64_t n = std::max<std::uint64_t>(b.pending_approvals.size(), b.approvals.pending);
  std::uint64_t detected = 0, protected_apps = 0;
  for (const auto& app : b.apps) {
    // Apps that were not detected count in neither number, so the ratio covers detected tools
    // only.
    if (!app.detected) continue;
    ++detected;
    if (ascii_lower(app.protection) == "protected") ++protected_apps;
  }

  // The order of this chain is the priority. Setup, an unavailable runtime and an incompatible
  // Core come before pending approvals, so a count never hides that protection is not working.
  // Approvals in turn come before the general attention headline, though both have level 2. Levels
  // run from 0 for protected to 4 for a required Core update.
  if (b.status == SnapshotStatus::SetupRequired) {
    s.headline = "Finish protection setup", s.alert_level = 1;
  } else if (b.status == SnapshotStatus::RuntimeUnavailable) {
    s.headline = "Local protection is unavailable", s.alert_level = 3;
  } else if (b.status == SnapshotStatus::Incompatible) {
    s.headline = "Core update required", s.alert_level = 4;
  } else if (b.protection.state == ProtectionState::NotConfigured) {
    s.headline = "Finish protection setup", s.alert_level = 1;
  } else if (n == 1) {
    s.headline = "1 approval needs review", s.alert_level = 2;
  } else if (n >= 2) {
    s.headline = std::to_string(n) + " approvals need review", s.alert_level = 2;
  } else if (b.status == SnapshotStatus::AttentionRequired || b.protection.state != ProtectionState::Protected) {
    s.headline = "Protection needs attention", s.alert_level = 2;
  } else if (b.daemon.running) {
    s.headline = "Protected", s.alert_level = 0;
  } else {
    s.headline = "Protection needs attention", s.alert_level = 2;
  }

  std::string tools = detected == 0 ? std::string("No protected tools detected")
                                    : std::to_string(protected_apps) + "/" + std::to_string(detected) +
                                          " tools protected";
  std::string cloud = tray_cloud_line(b.cloud);
  // Pending approvals take the place of the blocked count. Two approvals with three of four tools
  // protected give "2 pending · 3/4 tools protected · " and the cloud line; with none pending, the
  // blocked count appears if it is above zero.
  if (n > 0) {
    s.summary = std::to_string(n) + " pending" + std::string(kDot) + tools + std::string(kDot) + cloud;
  } else if (b.receipts.blocked_today > 0) {
    s.summary = tools + std::string(kDot) + std::to_string(b.receipts.blocked_today) + " blocked today" +
                std::string(kDot) + cloud;
  } else {
    s.summary = tools + std::string(kDot) + cloud;
  }
  s.summary += b.observed_at ? std::string(kDot) + "last checked " + *b.observed_at
                             : std::string(kDot) + "observation time unavailable";
  s.tooltip = std::string(kTooltipPrefix) + s.headline;

  // Looks at no more than the first 20 approvals. One whose creation time cannot be parsed is left
  // out and not replaced by a later one, so the list may be shorter than 20 while pending_count
  // has the full number.
  const std::size_t first = std::min(b.pending_approvals.size(), kSeenApprovalsPerSummary);
  for (std::size_t i = 0; i < first; ++i) {
    if (auto entry = approval_seen_entry(b.pending_approvals[i])) s.seen_approvals.push_back(std::move(*entry));
  }
  s.counts_known = counts_known_for(b.status);
  s.pending_count = n;
  return s;
}

// counts_known keeps its default of false and the approval list stays empty, so the inbox label
// says the count is unavailable and does not suggest that nothing is pending.
TrayStatusSummary unknown_tray_status_summary(bool unsupported_version) {
  TrayStatusSummary s;
  s.headline = unsupported_version ? "Core update required" : "Local protection state is unknown";
  s.alert_level = unsupported_version ? 4 : 3;
  s.summary = "Cloud state could not be checked" + std::string(kDot) + "local protection state is unknown";
  s.tooltip = std::string(kTooltipPrefix) + s.headline;
  return s;
}

std::string tray_inbox_label(const TrayStatusSummary& summary) {
  // Tested before the number, because a pending_count of 0 means nothing while the counts are
  // unknown.
  if (!summary.counts_known) return "Review approvals (count unavailable)";
  if (summary.pending_count == 0) return "Review approvals";
  if (summary.pending_count == 1) return "Review 1 pending approval";
  return "Review " + std::to_string(summary.pending_count) + " pending approvals";
}

// The phase outranks the Core update: with available true and phase "checking" the item is
// disabled and shows the check. Only a phase not named here lets available decide the text.
std::pair<std::string, bool> tray_update_label(bool available, std::string_view phase) {
  if (phase == "installing") return {"Updating QEN Tavik\u2026", false};
  if (phase == "checking") return {"Checking for updates\u2026", false};
  if (phase == "ready") return {"Restart to update QEN Tavik", true};
  if (available) return {"Update QEN Tavik", true};
  return {"Check for Updates\u2026", true};
}

}  // namespace tavik
