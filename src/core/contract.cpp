/*
 * Turns the Core's printed JSON into a CoreBootstrap and enum values back into their words.
 * Constant tables tie each JSON member name to a struct field, and the bootstrap table refers to
 * the smaller ones, so those must be defined before it. Parsing first reads the text as a document
 * and then reads the record by that table; a failure in either step ends in the same error type.
 */
#include "core/contract.h"

#include "support/json.h"

namespace tavik {
namespace {

constexpr auto kCoreDaemonTable = [] {
  using namespace record_tables;
  // The member may be missing, and running then stays false.
  return make_table<CoreDaemon>("daemon.", Both, flag_field<&CoreDaemon::running>("running", O));
}();

constexpr auto kCoreProtectionTable = [] {
  using namespace record_tables;
  using T = CoreProtection;
  return make_table<T>("protection.", Both, word_field<kProtectionStateVocabulary, &T::state>("state", O),
                       text_field<&T::detail>("detail", O));
}();

constexpr auto kCoreDashboardTable = [] {
  using namespace record_tables;
  using T = CoreDashboard;
  return make_table<T>("dashboard.", Both, flag_field<&T::available>("available", O),
                       flag_field<&T::launch_command_supported>("launchCommandSupported", O),
                       flag_field<&T::canonical>("canonical", O),
                       nullable_text_field<&T::session_url>("sessionUrl", O));
}();

// The array form gives the members in this order; schema and coreVersion are its two required places.
constexpr auto kCoreBootstrapTable = [] {
  using namespace record_tables;
  using T = CoreBootstrap;
  // Order matters as much as the names: in the array form runtimeSource is the sixth place, so an
  // entry inserted before it would shift it and everything after.
  return make_table<T>(
      "", Both, text_field<&T::schema>("schema", R), text_field<&T::core_version>("coreVersion", R),
      nullable_text_field<&T::observed_at>("observedAt", O),
      flag_field<&T::status_read_supported>("statusReadSupported", O),
      word_field<kSnapshotStatusVocabulary, &T::status>("status", O),
      word_field<kRuntimeSourceVocabulary, &T::runtime_source>("runtimeSource", O),
      text_field<&T::message>("message", O), record_field<kCoreDaemonTable, &T::daemon>("daemon", O),
      record_field<kCoreProtectionTable, &T::protection>("protection", O),
      list_field<kProtectedAppTable, &T::apps>("apps", O),
      record_field<kApprovalSummaryTable, &T::approvals>("approvals", O),
      list_field<kApprovalRequestTable, &T::pending_approvals>("pendingApprovals", O),
      record_field<kReceiptSummaryTable, &T::receipts>("receipts", O),
      list_field<kReceiptItemTable, &T::recent_receipts>("recentReceipts", O),
      record_field<kCloudSummaryTable, &T::cloud>("cloud", O),
      record_field<kCoreDashboardTable, &T::dashboard>("dashboard", O));
}();

}  // namespace

// The enum's number is the index into the word array, unchecked: AttentionRequired is 1 and gives
// "attention_required". A new enumerator needs its word at the same position.
std::string_view snapshot_status_word(SnapshotStatus value) { return kSnapshotStatusWords[static_cast<std::size_t>(value)]; }
std::string_view runtime_source_word(RuntimeSource value) { return kRuntimeSourceWords[static_cast<std::size_t>(value)]; }
std::string_view protection_state_word(ProtectionState value) {
  return kProtectionStateWords[static_cast<std::size_t>(value)];
}

std::expected<CoreBootstrap, BootstrapParseError> parse_core_bootstrap(std::string_view bytes) {
  auto document = read_json_document(bytes);
  if (!document) return std::unexpected(BootstrapParseError{document.error().description});
  CoreBootstrap start;
  // A missing member keeps what the starting record holds, so the cloud default has to be set
  // before the read.
  start.cloud = default_cloud_summary();
  auto bootstrap = read_record(*document, kCoreBootstrapTable, std::move(start));
  if (!bootstrap) return std::unexpected(BootstrapParseError{bootstrap.error().description});
  return std::move(*bootstrap);
}

}  // namespace tavik
