/*
 * Turns a DesktopSnapshot into the JSON object for the web interface and holds the small text
 * helpers around it. A snapshot is first fitted to what the interface accepts, then written
 * through one field table, which reuses the tables of the nested records. The two entry writers
 * put a single member into an object the caller already has, under the same names as in the full
 * snapshot. There is no shared mutable state.
 */
#include "records/snapshot.h"

#include "records/interface_fit.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// Named once: the snapshot's table and the entry writers below both use them.
constexpr std::string_view kPreferencesMember = "preferences";
constexpr std::string_view kCoreUpdateMember = "coreUpdate";

constexpr auto kDesktopSnapshotTable = [] {
  using namespace record_tables;
  using T = DesktopSnapshot;
  // A new DesktopSnapshot field reaches the interface only once it has an entry here. The kind of
  // entry decides how absence looks: a missing core version is written as null, while a missing
  // dashboard session URL leaves its member out.
  return make_table<T>(
      "snapshot.", Both, text_field<&T::schema>("schema", R), text_field<&T::status>("status", R),
      nullable_text_field<&T::core_version>("coreVersion", R), text_field<&T::runtime_source>("runtimeSource", R),
      text_field<&T::message>("message", R), text_field<&T::checked_at>("checkedAt", R),
      flag_field<&T::daemon_running>("daemonRunning", R), text_field<&T::protection>("protection", R),
      text_field<&T::protection_detail>("protectionDetail", R),
      list_field<kProtectedAppTable, &T::apps>("apps", R),
      record_field<kApprovalSummaryTable, &T::approvals>("approvals", R),
      list_field<kApprovalRequestTable, &T::pending_approvals>("pendingApprovals", R),
      record_field<kReceiptSummaryTable, &T::receipts>("receipts", R),
      list_field<kReceiptItemTable, &T::recent_receipts>("recentReceipts", R),
      record_field<kCloudSummaryTable, &T::cloud>("cloud", R),
      record_field<kDesktopPreferencesTable, &T::preferences>(kPreferencesMember, R),
      text_field<&T::supported_core_range>("supportedCoreRange", R),
      flag_field<&T::bundled_core>("bundledCore", O),
      record_field<kCoreUpdateStatusTable, &T::core_update>(kCoreUpdateMember, R),
      omissible_text_field<&T::dashboard_session_url>("dashboardSessionUrl", O));
}();

}  // namespace

// The enumerator's number is the index, so the words must stay in the order of the enum: High is 2
// and gives "high". The index is not checked, so the value must be a declared enumerator. The same
// holds for the scope words.
std::string_view approval_risk_word(ApprovalRisk value) { return kApprovalRiskWords[static_cast<std::size_t>(value)]; }
std::string_view approval_scope_word(ApprovalScope value) { return kApprovalScopeWords[static_cast<std::size_t>(value)]; }

std::string cloud_unchecked_detail() { return "Cloud state could not be checked."; }

CloudSummary default_cloud_summary() {
  CloudSummary cloud;
  cloud.status = "unknown";
  cloud.detail = cloud_unchecked_detail();
  return cloud;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // This is a view into the caller's text, so the result is copied out of it. "  Acme " gives
  // "Acme", and a text of blanks gives nothing.
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void serialize_preferences_entry(nlohmann::ordered_json& object, const DesktopPreferences& preferences) {
  // An existing member of this name is overwritten. The target must be an object or null, since
  // the JSON library throws for other kinds.
  object[std::string(kPreferencesMember)] = serialize_desktop_preferences(preferences);
}

void serialize_core_update_entry(nlohmann::ordered_json& object, const CoreUpdateStatus& status) {
  object[std::string(kCoreUpdateMember)] = serialize_core_update_status(status);
}

nlohmann::ordered_json serialize_desktop_snapshot(const DesktopSnapshot& snapshot, const WallClock& clock) {
  // Fitting works on the way out and leaves the caller's snapshot as it was, so comparing two
  // snapshots compares the unfitted values.
  return write_record(fit_desktop_snapshot(snapshot, clock), kDesktopSnapshotTable);
}

}  // namespace tavik
