/*
 * Turns the JSON document the Core prints into a typed CoreBootstrap, builds the desktop snapshot
 * from it, and writes that snapshot back out as JSON. parse_core_bootstrap hands the document tree
 * to read_bootstrap, which calls one reader per nested record; the first value of a wrong type or
 * unknown enum word ends the whole parse with a description, so no half-read record leaves here.
 * snapshot_from_bootstrap then fills blanks and tidies the cloud record, while
 * unavailable_snapshot and incompatible_snapshot build a snapshot without a document. The word
 * tables serve both directions, from text to enum and back. Nothing mutable is shared: the time
 * comes from the clock passed in.
 */
#include "records/model.h"

#include <array>
#include <span>

#include "core/errors.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/try.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// In this table and the four below, a word's position is the numeric value of its enumerator:
// word() casts the index to the enum and the *_word functions cast back. The order must match the
// enum's declaration, since a reorder on one side alone still compiles and silently swaps
// meanings.
constexpr std::array<std::string_view, 5> kSnapshotStatusWords{"ready", "attention_required", "setup_required",
                                                               "runtime_unavailable", "incompatible"};
constexpr std::array<std::string_view, 4> kRuntimeSourceWords{"bundled", "external", "adopted_running", "unresolved"};
constexpr std::array<std::string_view, 5> kProtectionStateWords{"protected", "partial", "degraded", "not_configured",
                                                                "unknown"};
constexpr std::array<std::string_view, 4> kApprovalRiskWords{"low", "medium", "high", "critical"};
// Scope position 2 is "publisher", so the third enumerator of ApprovalScope has to be the one that
// means it.
constexpr std::array<std::string_view, 6> kApprovalScopeWords{"request",   "artifact", "publisher",
                                                              "workspace", "harness",  "global"};

// A reader gives either the value or an error text. In Fields, entries stand in the order of the
// spec they were read with, and a null pointer means the document lacks that field, which is what
// the helpers below test first.
template <typename T>
using Read = std::expected<T, JsonReadError>;
using Kind = JsonNode::Kind;
using Fields = std::vector<const JsonNode*>;

// The name passed in is the dotted path of the field, so a bad app id reads "wrong type for
// app.id"; parse_core_bootstrap passes that text on to its caller.
std::unexpected<JsonReadError> wrong(std::string_view what) {
  return std::unexpected(JsonReadError{"wrong type for " + std::string(what)});
}

// Only an absent field takes the fallback. A field that is present as null is a wrong type here,
// unlike in optional_text.
Read<std::string> text_or(const JsonNode* node, std::string_view what, std::string fallback = {}) {
  if (node == nullptr) return fallback;
  if (node->kind != Kind::String) return wrong(what);
  return node->text;
}

// Absent and null both read as no value, but an empty string is kept as a value; blank cloud texts
// are dropped later, in normalise_cloud.
Read<std::optional<std::string>> optional_text(const JsonNode* node, std::string_view what) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>{};
  if (node->kind != Kind::String) return wrong(what);
  return std::optional<std::string>{node->text};
}

// Accepts only a JSON boolean: the string "true" or the number 1 is an error and not a yes, and
// absence claims nothing by reading as false.
Read<bool> boolean_or_false(const JsonNode* node, std::string_view what) {
  if (node == nullptr) return false;
  if (node->kind != Kind::Bool) return wrong(what);
  return node->boolean;
}

// Only integers written without sign, fraction or exponent reach the Unsigned kind.
Read<std::uint64_t> counter(const JsonNode* node, std::string_view what) {
  // An absent counter is zero, but null or a number of another kind fails the read, so a malformed
  // count is never shown as zero.
  if (node == nullptr) return std::uint64_t{0};
  if (node->kind != Kind::Unsigned) return wrong(what);
  return node->unsigned_value;
}

// Reads an enum by finding the text in its table and casting the index: "high" is at index 2 of
// kApprovalRiskWords and becomes ApprovalRisk 2. The fallback serves an absent field only; an
// unknown word is an error, so a new word from the Core fails the document until it is added to
// both table and enum.
template <typename E, std::size_t N>
Read<E> word(const JsonNode* node, const std::array<std::string_view, N>& words, E fallback, std::string_view what) {
  if (node == nullptr) return fallback;
  const std::string* text = nullptr;
  if (node->kind == Kind::String) {
    // Two spellings are accepted: the plain string "high", and an object whose single key is the
    // word with null as its value, {"high": null}. An object with a second key or a non-null value
    // leaves text null and ends in the error below.
    text = &node->text;
  } else if (node->kind == Kind::Object && node->keys.size() == 1 && node->items[0].is_null()) {
    text = &node->keys[0];
  }
  if (text != nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      // The comparison is exact, so "High" or "high " does not match.
      if (words[i] == *text) return static_cast<E>(i);
    }
  }
  // A value of the wrong kind and a string outside the table both end here, with the same message.
  return std::unexpected(JsonReadError{"not a word of " + std::string(what)});
}

// The fallback is built by the caller even when the record is present, so it should stay cheap. A
// present node goes to the reader whatever its kind; null is not treated as absence here.
template <typename T>
Read<T> record_or(const JsonNode* node, T fallback, Read<T> (*reader)(const JsonNode&)) {
  if (node == nullptr) return fallback;
  return reader(*node);
}

// An absent list is an empty one. One bad element fails the whole list, and through read_bootstrap
// the whole document, rather than being skipped, so a returned list has as many entries as the
// document's. T must be default constructible, because each element is read into a fresh value.
template <typename T>
Read<std::vector<T>> list(const JsonNode* node, Read<T> (*reader)(const JsonNode&), std::string_view what) {
  std::vector<T> out;
  if (node == nullptr) return out;
  if (node->kind != Kind::Array) return wrong(what);
  out.reserve(node->items.size());
  for (const JsonNode& element : node->items) {
    T value;
    TAVIK_TRY(value, reader(element));
    out.push_back(std::move(value));
  }
  return out;
}

// Short names that keep the specs readable as tables. A field's position in its spec is the index
// used on f below it, so inserting a field in the middle means renumbering the reads that follow.
constexpr auto O = Presence::Optional;
constexpr auto R = Presence::Required;
constexpr auto RA = Presence::RequiredInArray;

// The pattern of the readers below: list the fields, fetch them in that order, then convert each
// one, stopping at the first error.
Read<CoreDaemon> read_daemon(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 1> kSpec{{{"running", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  CoreDaemon out;
  TAVIK_TRY(out.running, boolean_or_false(f[0], "daemon.running"));
  return out;
}

// A protection record without a state reads as Unknown, so a gap in the document cannot turn into
// a claim of protection. When the whole record is absent this reader is not run, and
// read_bootstrap uses CoreProtection's own defaults.
Read<CoreProtection> read_protection(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 2> kSpec{{{"state", O}, {"detail", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  CoreProtection out;
  TAVIK_TRY(out.state, word(f[0], kProtectionStateWords, ProtectionState::Unknown, "ProtectionState"));
  TAVIK_TRY(out.detail, text_or(f[1], "protection.detail"));
  return out;
}

// Only the session URL travels on into the snapshot; snapshot_from_bootstrap does not take up the
// three flags.
Read<CoreDashboard> read_dashboard(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 4> kSpec{
      {{"available", O}, {"launchCommandSupported", O}, {"canonical", O}, {"sessionUrl", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  CoreDashboard out;
  TAVIK_TRY(out.available, boolean_or_false(f[0], "dashboard.available"));
  TAVIK_TRY(out.launch_command_supported, boolean_or_false(f[1], "dashboard.launchCommandSupported"));
  TAVIK_TRY(out.canonical, boolean_or_false(f[2], "dashboard.canonical"));
  TAVIK_TRY(out.session_url, optional_text(f[3], "dashboard.sessionUrl"));
  return out;
}

// Kind and protection are kept as whatever text the Core sent, with no word table, so a new kind
// of app does not fail the document. lastVerifiedAt is likewise opaque text, not checked as a
// time.
Read<ProtectedApp> read_app(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 8> kSpec{{{"id", R},
                                                   {"name", R},
                                                   {"kind", R},
                                                   {"detected", O},
                                                   {"protection", R},
                                                   {"version", RA},
                                                   {"lastVerifiedAt", RA},
                                                   {"detail", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  ProtectedApp out;
  // text_or by itself would make an absent id an empty string, so the demand that it be there
  // rests on the R in the spec, not on this line.
  TAVIK_TRY(out.id, text_or(f[0], "app.id"));
  TAVIK_TRY(out.name, text_or(f[1], "app.name"));
  TAVIK_TRY(out.kind, text_or(f[2], "app.kind"));
  TAVIK_TRY(out.detected, boolean_or_false(f[3], "app.detected"));
  TAVIK_TRY(out.protection, text_or(f[4], "app.protection"));
  TAVIK_TRY(out.version, optional_text(f[5], "app.version"));
  TAVIK_TRY(out.last_verified_at, optional_text(f[6], "app.lastVerifiedAt"));
  TAVIK_TRY(out.detail, text_or(f[7], "app.detail"));
  return out;
}

// The counters are the Core's own figures: they are not compared with the length of
// pendingApprovals, and the two may differ.
Read<ApprovalSummary> read_approvals(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 3> kSpec{{{"pending", O}, {"resolvedToday", O}, {"oldestPendingAt", RA}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  ApprovalSummary out;
  TAVIK_TRY(out.pending, counter(f[0], "approvals.pending"));
  TAVIK_TRY(out.resolved_today, counter(f[1], "approvals.resolvedToday"));
  TAVIK_TRY(out.oldest_pending_at, optional_text(f[2], "approvals.oldestPendingAt"));
  return out;
}

// Unlike an app's kind, risk and scope are closed lists: a word outside their tables fails the
// document.
Read<ApprovalRequest> read_approval_request(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 7> kSpec{{{"id", R},
                                                   {"harness", O},
                                                   {"title", O},
                                                   {"summary", O},
                                                   {"risk", R},
                                                   {"createdAt", R},
                                                   {"scope", R}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  ApprovalRequest out;
  TAVIK_TRY(out.id, text_or(f[0], "approval.id"));
  TAVIK_TRY(out.harness, text_or(f[1], "approval.harness"));
  TAVIK_TRY(out.title, text_or(f[2], "approval.title"));
  TAVIK_TRY(out.summary, text_or(f[3], "approval.summary"));
  // Low is only what an absent node would give. The field is marked R, and an unknown risk is an
  // error, so it is not quietly lowered to Low.
  TAVIK_TRY(out.risk, word(f[4], kApprovalRiskWords, ApprovalRisk::Low, "ApprovalRisk"));
  TAVIK_TRY(out.created_at, text_or(f[5], "approval.createdAt"));
  TAVIK_TRY(out.scope, word(f[6], kApprovalScopeWords, ApprovalScope::Request, "ApprovalScope"));
  return out;
}

// As with approvals, the totals are read as given and not recounted from recentReceipts.
Read<ReceiptSummary> read_receipts(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 4> kSpec{
      {{"total", O}, {"blockedToday", O}, {"approvedToday", O}, {"latestAt", RA}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  ReceiptSummary out;
  TAVIK_TRY(out.total, counter(f[0], "receipts.total"));
  TAVIK_TRY(out.blocked_today, counter(f[1], "receipts.blockedToday"));
  TAVIK_TRY(out.approved_today, counter(f[2], "receipts.approvedToday"));
  TAVIK_TRY(out.latest_at, optional_text(f[3], "receipts.latestAt"));
  return out;
}

// The decision stays free text, empty when absent, and a receipt that does not say it was verified
// reads as not verified.
Read<ReceiptItem> read_receipt_item(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 7> kSpec{{{"id", R},
                                                   {"decision", O},
                                                   {"harness", O},
                                                   {"title", O},
                                                   {"summary", O},
                                                   {"createdAt", R},
                                                   {"verified", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  ReceiptItem out;
  TAVIK_TRY(out.id, text_or(f[0], "receipt.id"));
  TAVIK_TRY(out.decision, text_or(f[1], "receipt.decision"));
  TAVIK_TRY(out.harness, text_or(f[2], "receipt.harness"));
  TAVIK_TRY(out.title, text_or(f[3], "receipt.title"));
  TAVIK_TRY(out.summary, text_or(f[4], "receipt.summary"));
  TAVIK_TRY(out.created_at, text_or(f[5], "receipt.createdAt"));
  TAVIK_TRY(out.verified, boolean_or_false(f[6], "receipt.verified"));
  return out;
}

// The status is taken as any text here and brought down to the known words only in
// normalise_cloud, so an unfamiliar cloud status does not cost the rest of the document.
Read<CloudSummary> read_cloud(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 10> kSpec{{{"status", R},
                                                    {"workspaceName", RA},
                                                    {"lastSyncAt", RA},
                                                    {"detail", O},
                                                    {"policyBundleVersion", O},
                                                    {"policyBundleHash", O},
                                                    {"policyRolloutState", O},
                                                    {"policySyncError", O},
                                                    {"policyLastAckAt", O},
                                                    {"appliedRevision", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  CloudSummary out;
  TAVIK_TRY(out.status, text_or(f[0], "cloud.status"));
  TAVIK_TRY(out.workspace_name, optional_text(f[1], "cloud.workspaceName"));
  TAVIK_TRY(out.last_sync_at, optional_text(f[2], "cloud.lastSyncAt"));
  TAVIK_TRY(out.detail, text_or(f[3], "cloud.detail"));
  TAVIK_TRY(out.policy_bundle_version, optional_text(f[4], "cloud.policyBundleVersion"));
  TAVIK_TRY(out.policy_bundle_hash, optional_text(f[5], "cloud.policyBundleHash"));
  TAVIK_TRY(out.policy_rollout_state, optional_text(f[6], "cloud.policyRolloutState"));
  TAVIK_TRY(out.policy_sync_error, optional_text(f[7], "cloud.policySyncError"));
  TAVIK_TRY(out.policy_last_ack_at, optional_text(f[8], "cloud.policyLastAckAt"));
  TAVIK_TRY(out.applied_revision, optional_text(f[9], "cloud.appliedRevision"));
  return out;
}

// Reads the top-level record. Sixteen fields map to f[0] through f[15], so the spec and the
// indexes have to change together.
Read<CoreBootstrap> read_bootstrap(const JsonNode& node) {
  static constexpr std::array<FieldSpec, 16> kSpec{{{"schema", R},
                                                    {"coreVersion", R},
                                                    {"observedAt", O},
                                                    {"statusReadSupported", O},
                                                    {"status", O},
                                                    {"runtimeSource", O},
                                                    {"message", O},
                                                    {"daemon", O},
                                                    {"protection", O},
                                                    {"apps", O},
                                                    {"approvals", O},
                                                    {"pendingApprovals", O},
                                                    {"receipts", O},
                                                    {"recentReceipts", O},
                                                    {"cloud", O},
                                                    {"dashboard", O}}};
  Fields f;
  TAVIK_TRY(f, read_record_fields(node, kSpec));
  CoreBootstrap out;
  // The schema and version are only read as texts; neither is compared with a supported value
  // here, so a successful parse says nothing about compatibility.
  TAVIK_TRY(out.schema, text_or(f[0], "schema"));
  TAVIK_TRY(out.core_version, text_or(f[1], "coreVersion"));
  TAVIK_TRY(out.observed_at, optional_text(f[2], "observedAt"));
  TAVIK_TRY(out.status_read_supported, boolean_or_false(f[3], "statusReadSupported"));
  TAVIK_TRY(out.status, word(f[4], kSnapshotStatusWords, SnapshotStatus::RuntimeUnavailable, "SnapshotStatus"));
  TAVIK_TRY(out.runtime_source, word(f[5], kRuntimeSourceWords, RuntimeSource::Unresolved, "RuntimeSource"));
  TAVIK_TRY(out.message, text_or(f[6], "message"));
  TAVIK_TRY(out.daemon, record_or(f[7], CoreDaemon{}, read_daemon));
  TAVIK_TRY(out.protection, record_or(f[8], CoreProtection{}, read_protection));
  TAVIK_TRY(out.apps, list(f[9], read_app, "apps"));
  TAVIK_TRY(out.approvals, record_or(f[10], ApprovalSummary{}, read_approvals));
  TAVIK_TRY(out.pending_approvals, list(f[11], read_approval_request, "pendingApprovals"));
  TAVIK_TRY(out.receipts, record_or(f[12], ReceiptSummary{}, read_receipts));
  TAVIK_TRY(out.recent_receipts, list(f[13], read_receipt_item, "recentReceipts"));
  // A document without a cloud record gets the "unknown" status and its sentence, not an empty
  // CloudSummary, whose status would be blank.
  TAVIK_TRY(out.cloud, record_or(f[14], default_cloud_summary(), read_cloud));
  TAVIK_TRY(out.dashboard, record_or(f[15], CoreDashboard{}, read_dashboard));
  return out;
}

// ---- snapshot ----

constexpr std::array<std::string_view, 5> kCloudStatusWords{"error", "syncing", "unknown", "connected",
                                                            "not_connected"};

std::string now_whole_seconds(const WallClock& clock) {
  return format_rfc3339(clock.now(), Rfc3339Precision::Seconds);
}

// Settles the status first, since the choice of the default detail depends on it: status "paused"
// with a blank detail becomes "unknown" with the unchecked sentence, while "not_connected" with a
// blank detail gets the sentence saying that cloud is optional.
CloudSummary normalise_cloud(CloudSummary cloud) {
  bool known = false;
  // Plain membership: this table has no enum behind it, so its order carries no meaning. The match
  // is exact, and "connected" with a trailing space counts as unknown.
  for (auto word : kCloudStatusWords) known = known || word == cloud.status;
  if (!known) cloud.status = "unknown";
  // Trimming only decides whether the detail is blank; a detail with any words in it is kept as it
  // came, outer spaces included.
  if (trim_white_space(cloud.detail).empty()) {
    cloud.detail = cloud.status == "not_connected" ? "Cloud is optional. Local protection remains available without it."
                                                   : cloud_unchecked_detail();
  }
  // Every optional text of the record goes through the same trim, so a value of spaces alone
  // becomes no value. A new optional field has to be added to this list to get it too.
  for (auto* text : {&cloud.workspace_name, &cloud.last_sync_at, &cloud.policy_bundle_version,
                     &cloud.policy_bundle_hash, &cloud.policy_rollout_state, &cloud.policy_sync_error,
                     &cloud.policy_last_ack_at, &cloud.applied_revision}) {
    *text = trimmed_or_none(*text);
  }
  return cloud;
}

using Json = nlohmann::ordered_json;

// The key order in the output is the order of these assignments, because ordered_json keeps
// insertion order; the same holds for the writers below.
Json app_json(const ProtectedApp& app) {
  Json out = Json::object();
  out["id"] = app.id;
  out["name"] = app.name;
  out["kind"] = app.kind;
  out["detected"] = app.detected;
  out["protection"] = app.protection;
  out["version"] = json_text_or_null(app.version);
  out["lastVerifiedAt"] = json_text_or_null(app.last_verified_at);
  out["detail"] = app.detail;
  return out;
}

Json approvals_json(const ApprovalSummary& approvals) {
  Json out = Json::object();
  out["pending"] = approvals.pending;
  out["resolvedToday"] = approvals.resolved_today;
  out["oldestPendingAt"] = json_text_or_null(approvals.oldest_pending_at);
  return out;
}

Json approval_request_json(const ApprovalRequest& request) {
  Json out = Json::object();
  out["id"] = request.id;
  out["harness"] = request.harness;
  out["title"] = request.title;
  out["summary"] = request.summary;
  // Written through the same table it was read with, so the two-spelling input always leaves as
  // the plain string form.
  out["risk"] = approval_risk_word(request.risk);
  out["createdAt"] = request.created_at;
  out["scope"] = approval_scope_word(request.scope);
  return out;
}

Json receipts_json(const ReceiptSummary& receipts) {
  Json out = Json::object();
  out["total"] = receipts.total;
  out["blockedToday"] = receipts.blocked_today;
  out["approvedToday"] = receipts.approved_today;
  out["latestAt"] = json_text_or_null(receipts.latest_at);
  return out;
}

Json receipt_item_json(const ReceiptItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["decision"] = item.decision;
  out["harness"] = item.harness;
  out["title"] = item.title;
  out["summary"] = item.summary;
  out["createdAt"] = item.created_at;
  out["verified"] = item.verified;
  return out;
}

Json cloud_json(const CloudSummary& cloud) {
  Json out = Json::object();
  out["status"] = cloud.status;
  out["workspaceName"] = json_text_or_null(cloud.workspace_name);
  out["lastSyncAt"] = json_text_or_null(cloud.last_sync_at);
  out["detail"] = cloud.detail;
  // An absent workspace name or sync time keeps its key with null, whereas these six go through
  // put_if_present and have a key only when there is a value.
  put_if_present(out, "policyBundleVersion", cloud.policy_bundle_version);
  put_if_present(out, "policyBundleHash", cloud.policy_bundle_hash);
  put_if_present(out, "policyRolloutState", cloud.policy_rollout_state);
  put_if_present(out, "policySyncError", cloud.policy_sync_error);
  put_if_present(out, "policyLastAckAt", cloud.policy_last_ack_at);
  put_if_present(out, "appliedRevision", cloud.applied_revision);
  return out;
}

// Starts from an explicit array so that an empty vector is written as [] and not as null, which is
// what a default-constructed JSON value would be.
template <typename T>
Json array_of(const std::vector<T>& items, Json (*writer)(const T&)) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(writer(item));
  return out;
}

}  // namespace

// For these lookups the value must be one of the enumerators that has a word in the table, as the
// index is not checked. The views returned point at string literals and stay valid for the whole
// run.
std::string_view snapshot_status_word(SnapshotStatus value) { return kSnapshotStatusWords[static_cast<std::size_t>(value)]; }
std::string_view runtime_source_word(RuntimeSource value) { return kRuntimeSourceWords[static_cast<std::size_t>(value)]; }
std::string_view protection_state_word(ProtectionState value) {
  return kProtectionStateWords[static_cast<std::size_t>(value)];
}
std::string_view approval_risk_word(ApprovalRisk value) { return kApprovalRiskWords[static_cast<std::size_t>(value)]; }
std::string_view approval_scope_word(ApprovalScope value) { return kApprovalScopeWords[static_cast<std::size_t>(value)]; }

std::string cloud_unchecked_detail() { return "Cloud state could not be checked."; }

// Already in the form normalise_cloud would produce, so unavailable_snapshot can use it directly.
CloudSummary default_cloud_summary() {
  CloudSummary cloud;
  cloud.status = "unknown";
  cloud.detail = cloud_unchecked_detail();
  return cloud;
}

// Both failures, text that is not a readable document and a document of the wrong shape, come back
// as the same error type and differ only in the description.
std::expected<CoreBootstrap, BootstrapParseError> parse_core_bootstrap(std::string_view bytes) {
  auto document = read_json_document(bytes);
  if (!document) return std::unexpected(BootstrapParseError{document.error().description});
  // The readers work with pointers to the document's nodes and copy the texts out, so the document
  // has to live through this call but not beyond it.
  auto bootstrap = read_bootstrap(*document);
  if (!bootstrap) return std::unexpected(BootstrapParseError{bootstrap.error().description});
  // The move hands the strings and lists over; returning the plain dereferenced value would copy
  // them.
  return std::move(*bootstrap);
}

// "  main " becomes "main", while "" and "   " become no value. The result owns its text, so a
// caller may assign it back over its own argument, as normalise_cloud does.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes the bootstrap by value and moves its parts out, so each member is used once. Schema, the
// statusReadSupported flag and the dashboard flags are not carried over.
DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, DesktopPreferences preferences,
                                        const WallClock& clock) {
  DesktopSnapshot snapshot;
  snapshot.status = snapshot_status_word(bootstrap.status);
  snapshot.core_version = std::move(bootstrap.core_version);
  snapshot.runtime_source = runtime_source_word(bootstrap.runtime_source);
  // Only an empty message is replaced; one of spaces alone is kept.
  snapshot.message = bootstrap.message.empty() ? "QEN Tavik local state loaded." : std::move(bootstrap.message);
  // The Core's own observation time wins, as the text it sent, without a check of its form. The
  // clock is asked only when the Core gave none.
  snapshot.checked_at = bootstrap.observed_at ? std::move(*bootstrap.observed_at) : now_whole_seconds(clock);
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
  // The bootstrap says nothing about updates, so this is the starting status; a caller that knows
  // more has to overwrite it afterwards.
  snapshot.core_update = default_core_update_status();
  snapshot.dashboard_session_url = std::move(bootstrap.dashboard.session_url);
  return snapshot;
}

// For when there is no Core document to show. Version, lists, counters and session URL keep
// DesktopSnapshot's defaults, and protection is set to "unknown" so that the absence of data is
// not read as protection.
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
  snapshot.core_update = default_core_update_status();
  return snapshot;
}

DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, DesktopPreferences preferences,
                                               const WallClock& clock) {
  return unavailable_snapshot(std::string(message), std::move(preferences), clock);
}

// Starts from the unavailable snapshot and overwrites status, version and update status, so those
// three assignments must come after it. The rest stays: an incompatible Core still shows runtime
// source "unresolved" and protection "unknown", even though its version may be known.
SnapshotOutcome incompatible_snapshot(std::optional<std::string> core_version, std::string_view message,
                                      std::string_view code, DesktopPreferences preferences,
                                      CoreUpdateStatus core_update, std::uint64_t elapsed_ms, const WallClock& clock) {
  DesktopSnapshot snapshot = unavailable_snapshot_from_text(message, std::move(preferences), clock);
  snapshot.status = snapshot_status_word(SnapshotStatus::Incompatible);
  snapshot.core_version = std::move(core_version);
  snapshot.core_update = std::move(core_update);
  // No runtime kind is reported. The budget is the fixed bootstrap budget, with the caller's
  // elapsed time beside it, so the two can be compared.
  return SnapshotOutcome{.desktop_snapshot = std::move(snapshot),
                         .code = std::string(code),
                         .runtime_kind = std::nullopt,
                         .budget_ms = kBootstrapBudgetMs,
                         .duration_ms = elapsed_ms};
}

void serialize_preferences_entry(nlohmann::ordered_json& object, const DesktopPreferences& preferences) {
  object["preferences"] = serialize_desktop_preferences(preferences);
}

void serialize_core_update_entry(nlohmann::ordered_json& object, const CoreUpdateStatus& status) {
  object["coreUpdate"] = serialize_core_update_status(status);
}

// Writes the snapshot as it stands, in a fixed key order, without filling or correcting values;
// defaults must already have been set by the functions that build it.
nlohmann::ordered_json serialize_desktop_snapshot(const DesktopSnapshot& snapshot) {
  Json out = Json::object();
  out["schema"] = snapshot.schema;
  out["status"] = snapshot.status;
  out["coreVersion"] = json_text_or_null(snapshot.core_version);
  out["runtimeSource"] = snapshot.runtime_source;
  out["message"] = snapshot.message;
  out["checkedAt"] = snapshot.checked_at;
  out["daemonRunning"] = snapshot.daemon_running;
  out["protection"] = snapshot.protection;
  out["protectionDetail"] = snapshot.protection_detail;
  out["apps"] = array_of(snapshot.apps, app_json);
  out["approvals"] = approvals_json(snapshot.approvals);
  out["pendingApprovals"] = array_of(snapshot.pending_approvals, approval_request_json);
  out["receipts"] = receipts_json(snapshot.receipts);
  out["recentReceipts"] = array_of(snapshot.recent_receipts, receipt_item_json);
  out["cloud"] = cloud_json(snapshot.cloud);
  serialize_preferences_entry(out, snapshot.preferences);
  out["supportedCoreRange"] = snapshot.supported_core_range;
  serialize_core_update_entry(out, snapshot.core_update);
  // The key is left out altogether when there is no session URL, while an absent coreVersion above
  // is written as null.
  if (snapshot.dashboard_session_url) out["dashboardSessionUrl"] = *snapshot.dashboard_session_url;
  return out;
}

}  // namespace tavik
