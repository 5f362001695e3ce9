/*
 * Fills a DesktopSnapshot along one of two paths. A bootstrap record is moved into it piece by
 * piece, with internal states turned into interface words and empty texts replaced by defaults.
 * Without a usable record, a fixed unavailable form is built, and the incompatible form starts
 * from that one and overwrites what differs. Both paths set the preferences, the supported range,
 * the bundled flag and a default update status, so a new field of that kind has to be added to
 * both.
 */
#include "core/snapshot_build.h"

#include <array>

#include "core/errors.h"
#include "records/interface_fit.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// Compared exactly, including letter case; any other word from the Core is shown as "unknown".
constexpr std::array<std::string_view, 5> kCloudStatusWords{"error", "syncing", "unknown", "connected",
                                                            "not_connected"};

std::string now_whole_seconds(const WallClock& clock) {
  return format_rfc3339(clock.now(), Rfc3339Precision::Seconds);
}

CloudSummary normalise_cloud(CloudSummary cloud) {
  bool known = false;
  for (auto word : kCloudStatusWords) known = known || word == cloud.status;
  if (!known) cloud.status = "unknown";
  // Runs after the status is settled, because the default text depends on it. A status of
  // "Connected" first becomes "unknown" and then, with a blank detail, gets the unchecked text. A
  // detail with visible text is kept as it is, outer spaces included.
  if (trim_white_space(cloud.detail).empty()) {
    cloud.detail = cloud.status == "not_connected" ? "Cloud is optional. Local protection remains available without it."
                                                   : cloud_unchecked_detail();
  }
  // Pointers let one loop rewrite the optional fields in place; a text field added to the summary
  // needs an entry here to be trimmed.
  for (auto* text : {&cloud.workspace_name, &cloud.last_sync_at, &cloud.policy_bundle_version,
                     &cloud.policy_bundle_hash, &cloud.policy_rollout_state, &cloud.policy_sync_error,
                     &cloud.policy_last_ack_at, &cloud.applied_revision}) {
    *text = trimmed_or_none(*text);
  }
  return cloud;
}

}  // namespace

// Takes the record and the preferences by value and moves their contents out, so a caller that
// passes them with std::move avoids copying the lists.
DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, DesktopPreferences preferences,
                                        const WallClock& clock) {
  DesktopSnapshot snapshot;
  snapshot.status = snapshot_status_word(bootstrap.status);
  snapshot.core_version = std::move(bootstrap.core_version);
  snapshot.runtime_source = runtime_source_word(bootstrap.runtime_source);
  // Only a truly empty message is replaced; one made of spaces is kept, unlike the cloud detail.
  snapshot.message = bootstrap.message.empty() ? "QEN Tavik local state loaded." : std::move(bootstrap.message);
  // The Core's time in the interface's form; the build time when it gave none the interface reads.
  std::optional<std::string> observed = bootstrap.observed_at ? fit_time(*bootstrap.observed_at) : std::nullopt;
  snapshot.checked_at = observed ? std::move(*observed) : now_whole_seconds(clock);
  snapshot.daemon_running = bootstrap.daemon.running;
  snapshot.protection = protection_state_word(bootstrap.protection.state);
  snapshot.protection_detail = bootstrap.protection.detail.empty() ? "QEN Tavik Core returned no protection detail."
                                                                   : std::move(bootstrap.protection.detail);
  snapshot.apps = std::move(bootstrap.apps);
  snapshot.approvals = std::move(bootstrap.approvals);
  snapshot.pending_approvals = std::move(bootstrap.pending_approvals);
  snapshot.receipts = std::move(bootstrap.receipts);
  snapshot.recent_receipts = std::move(bootstrap.recent_receipts);
  snapshot.cloud = normalise_cloud(std::move(bootstrap.cloud));
  snapshot.preferences = std::move(preferences);
  snapshot.supported_core_range = kSupportedCoreRange;
  snapshot.bundled_core = build_bundles_core();
  // Nothing in the bootstrap record feeds the update status, so it starts at its default.
  snapshot.core_update = default_core_update_status();
  snapshot.dashboard_session_url = std::move(bootstrap.dashboard.session_url);
  return snapshot;
}

// Fields not named here, such as the Core version and the app and receipt lists, keep the defaults
// of DesktopSnapshot. Protection is set to unknown, so an unreachable Core is not shown as
// protecting anything.
DesktopSnapshot unavailable_snapshot(std::string message, DesktopPreferences preferences, const WallClock& clock) {
  DesktopSnapshot snapshot;
  snapshot.status = snapshot_status_word(SnapshotStatus::RuntimeUnavailable);
  snapshot.runtime_source = runtime_source_word(RuntimeSource::Unresolved);
  snapshot.message = std::move(message);
  snapshot.checked_at = now_whole_seconds(clock);
  snapshot.protection = protection_state_word(ProtectionState::Unknown);
  snapshot.protection_detail = "Protection state is unavailable. No protected claim is being made.";
  snapshot.cloud = default_cloud_summary();
  snapshot.preferences = std::move(preferences);
  snapshot.supported_core_range = kSupportedCoreRange;
  snapshot.bundled_core = build_bundles_core();
  snapshot.core_update = default_core_update_status();
  return snapshot;
}

DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, DesktopPreferences preferences,
                                               const WallClock& clock) {
  return unavailable_snapshot(std::string(message), std::move(preferences), clock);
}

SnapshotOutcome incompatible_snapshot(std::optional<std::string> core_version, std::string_view message,
                                      std::string_view code, DesktopPreferences preferences,
                                      CoreUpdateStatus core_update, std::uint64_t elapsed_ms, const WallClock& clock) {
  DesktopSnapshot snapshot = unavailable_snapshot_from_text(message, std::move(preferences), clock);
  // These assignments must follow the base snapshot, which has already set the status to
  // unavailable and the update status to its default. The protection state stays unknown even when
  // the version is known.
  snapshot.status = snapshot_status_word(SnapshotStatus::Incompatible);
  snapshot.core_version = std::move(core_version);
  snapshot.core_update = std::move(core_update);
  // The budget is the fixed bootstrap allowance of 75,000 ms, while the duration is what the
  // caller measured. No runtime kind is given, as no Core supplied a usable answer.
  return SnapshotOutcome{.desktop_snapshot = std::move(snapshot),
                         .code = std::string(code),
                         .runtime_kind = std::nullopt,
                         .budget_ms = kBootstrapBudgetMs,
                         .duration_ms = elapsed_ms};
}

}  // namespace tavik
