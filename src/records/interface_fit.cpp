/*
 * Reshapes a desktop snapshot so that its values stay within the limits and vocabularies of the
 * interface: long texts are cut, counts capped, foreign words mapped to known ones and times
 * rewritten in one RFC 3339 form. The snapshot passes by value through fit_desktop_snapshot, which
 * hands its parts to the smaller helpers and returns it; an unreadable value leads to a fallback,
 * an empty optional or a dropped list entry, not to an error. Entries dropped for their creation
 * time are reported through a process-wide notice, at most once per kind until a reset. That
 * notice and its flags are the one mutable state shared here, guarded by a mutex.
 */
#include "records/interface_fit.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "support/ascii.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {
namespace {

// One UTF-16 unit but three bytes of UTF-8, so a cut text can end up longer in bytes than its
// limit in units.
constexpr std::string_view kEllipsis = "\u2026";

// Scalars from 0x10000 up take a surrogate pair in UTF-16. A step that is not valid UTF-8 counts
// as one unit, so broken input still uses up room.
std::size_t utf16_units(const Utf8Step& step) { return step.valid && step.scalar >= 0x10000 ? 2 : 1; }

std::optional<std::string> fit_optional(const std::optional<std::string>& text, std::size_t max_units) {
  if (!text) return std::nullopt;
  return fit_text(*text, max_units);
}

std::optional<std::string> fit_optional_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fit_time(*text);
}

// ---- times ----

bool digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // The bounds check lets callers probe any position: a text that is too short gives false instead
  // of a read past its end.
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Needs digits_at to have accepted the same range first; neither bounds nor characters are checked
// here. The ranges used have at most four digits, so the value cannot overflow.
unsigned number_at(std::string_view text, std::size_t pos, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

// Date and time of day: "YYYY-MM-DD", "T", "t" or a space, "HH:MM:SS", each a real date and time.
bool read_date_time(std::string_view text) {
  // The size test makes the read of text[10] below valid; a bare date such as "2024-05-01" has ten
  // characters and is refused here.
  if (!digits_at(text, 0, 4) || !char_at(text, 4, '-') || !digits_at(text, 5, 2) || !char_at(text, 7, '-') ||
      !digits_at(text, 8, 2) || text.size() < 11) {
    return false;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits_at(text, 11, 2) || !char_at(text, 13, ':') || !digits_at(text, 14, 2) || !char_at(text, 16, ':') ||
      !digits_at(text, 17, 2)) {
    return false;
  }
  // The digits are already proven, so the conversions are sound. The calendar check in ok() then
  // refuses dates that only look right: "2023-02-29" fails, "2024-02-29" passes.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(number_at(text, 0, 4))},
                                         std::chrono::month{number_at(text, 5, 2)},
                                         std::chrono::day{number_at(text, 8, 2)}};
  // A leap second (60) is a time the interface's form holds.
  return date.ok() && number_at(text, 11, 2) <= 23 && number_at(text, 14, 2) <= 59 && number_at(text, 17, 2) <= 60;
}

// "Z" or "z", "+HH:MM" or "+HHMM" (or "-"), ending the text at pos; written as "Z" or "+HH:MM".
std::optional<std::string> read_offset(std::string_view text, std::size_t pos) {
  // pos must not exceed the text's size, or substr throws. fit_time keeps to this, since
  // read_date_time has proven 19 characters by then; a text that ends there leaves rest empty,
  // which is refused below.
  const std::string_view rest = text.substr(pos);
  if (rest == "Z" || rest == "z") return "Z";
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return std::nullopt;
  // Where the minutes start within rest: "+05:30" has them at 4, "+0530" at 3. Other lengths, such
  // as "+05", are refused.
  std::size_t minutes_at = 0;
  if (rest.size() == 6 && rest[3] == ':') {
    minutes_at = 4;
  } else if (rest.size() == 5) {
    minutes_at = 3;
  } else {
    return std::nullopt;
  }
  if (!digits_at(rest, 1, 2) || !digits_at(rest, minutes_at, 2)) return std::nullopt;
  if (number_at(rest, 1, 2) > 23 || number_at(rest, minutes_at, 2) > 59) return std::nullopt;
  // Sign and hours are the first three characters in both forms, so "+0530" is rebuilt as "+05" +
  // ":" + "30". The offset is kept as given, without conversion to UTC.
  std::string offset(rest.substr(0, 3));
  offset += ':';
  offset += rest.substr(minutes_at, 2);
  return offset;
}

// ---- words ----

template <std::size_t N>
std::optional<std::string_view> word_of(std::string_view word, const std::array<std::string_view, N>& words) {
  // Only the input is lowered, so the words in the tables must be written in lower case to match.
  // The result views the table's literal, not the input, and stays valid after the input is gone.
  const std::string lower = ascii_lower(word);
  for (std::string_view known : words) {
    if (lower == known) return known;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kAppKinds{"cli", "editor", "desktop", "hosted"};
constexpr std::array<std::string_view, 5> kAppProtections{"detected", "protected", "needs_repair", "unsupported",
                                                          "not_installed"};
constexpr std::array<std::string_view, 5> kCloudStatuses{"unknown", "not_connected", "connected", "syncing", "error"};

struct DecisionWord {
  std::string_view core;
  std::string_view interface;
};
// Several core words fold into one interface word: "warn" counts as allowed, and both "deny" and
// "block" as blocked.
constexpr std::array<DecisionWord, 9> kDecisionWords{{{"allowed", "allowed"},
                                                      {"allow", "allowed"},
                                                      {"warn", "allowed"},
                                                      {"blocked", "blocked"},
                                                      {"block", "blocked"},
                                                      {"deny", "blocked"},
                                                      {"review", "review"},
                                                      {"ask", "review"},
                                                      {"observed", "observed"}}};

// ---- the notice of entries left out ----

enum class LeftOut : std::size_t { PendingApproval, RecentReceipt };

// Indexed by the value of LeftOut, so the entries of kLeftOutSayings must keep the order of that
// enum.
struct LeftOutSaying {
  std::string_view code;
  std::string_view detail;
};
constexpr std::array<LeftOutSaying, 2> kLeftOutSayings{{
    {"pending_approval_time_unreadable",
     "A pending approval from the Core has a creation time Desktop cannot read, so the window's list leaves it out."},
    {"receipt_time_unreadable",
     "A receipt from the Core has a creation time Desktop cannot read, so the window's list leaves it out."},
}};

// The lock covers both the function and the flags. A flag in said stays set until
// reset_interface_fit_notices, even when the notice is replaced.
struct NoticeState {
  std::mutex lock;
  std::function<void(const DiagnosticEvent&)> notice;
  std::array<bool, kLeftOutSayings.size()> said{};
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
NoticeState& notice_state() {
  static NoticeState state;
  return state;
}

void say_left_out(LeftOut kind) {
  auto& state = notice_state();
  std::function<void(const DiagnosticEvent&)> notice;
  const auto index = static_cast<std::size_t>(kind);
  {
    std::lock_guard guard(state.lock);
    // With no notice installed the flag stays unset, so the first drop after one is installed is
    // still told.
    if (!state.notice || state.said[index]) return;
    // Set under the lock and before the call, so two threads dropping entries at once produce one
    // event between them.
    state.said[index] = true;
    // Copied so that the call happens after the lock is released; a notice that calls
    // set_interface_fit_notice itself would otherwise deadlock on this mutex.
    notice = state.notice;
  }
  const LeftOutSaying& saying = kLeftOutSayings[index];
  notice(diagnostic_event("interface_snapshot", "skipped",
                          {.code = std::string(saying.code), .detail = std::string(saying.detail)}));
}

// The entries whose creation time reads, each fitted; the others are left out and said once.
template <class Entry, class Fit>
std::vector<Entry> fit_timed_entries(std::vector<Entry> entries, LeftOut kind, Fit fit) {
  // The creation time of an entry is not optional, so an unreadable one cannot be blanked as the
  // optional times are; the entry goes instead. Kept entries stay in their order.
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  bool left_out = false;
  for (Entry& entry : entries) {
    auto created = fit_time(entry.created_at);
    if (!created) {
      left_out = true;
      continue;
    }
    entry.created_at = std::move(*created);
    fit(entry);
    kept.push_back(std::move(entry));
  }
  // Told after the loop, so ten unreadable entries in one list still lead to one call.
  if (left_out) say_left_out(kind);
  return kept;
}

// ---- records ----

void fit_app(ProtectedApp& app) {
  app.id = fit_text(app.id, kInterfaceShortText);
  app.name = fit_text(app.name, kInterfaceShortText);
  // The word functions return views of fixed literals, so assigning over the very string they were
  // given is sound.
  app.kind = std::string(fit_app_kind(app.kind));
  app.protection = std::string(fit_app_protection(app.protection));
  app.version = fit_optional(app.version, kInterfaceShortText);
  app.last_verified_at = fit_optional_time(app.last_verified_at);
  app.detail = fit_text(app.detail, kInterfaceLongText);
}

void fit_approval(ApprovalRequest& approval) {
  approval.id = fit_text(approval.id, kInterfaceShortText);
  approval.harness = fit_text(approval.harness, kInterfaceShortText);
  approval.title = fit_text(approval.title, kInterfaceLongText);
  approval.summary = fit_text(approval.summary, kInterfaceLongText);
}

void fit_receipt(ReceiptItem& receipt) {
  receipt.id = fit_text(receipt.id, kInterfaceShortText);
  receipt.decision = std::string(fit_receipt_decision(receipt.decision));
  receipt.harness = fit_text(receipt.harness, kInterfaceShortText);
  receipt.title = fit_text(receipt.title, kInterfaceLongText);
  receipt.summary = fit_text(receipt.summary, kInterfaceLongText);
}

CloudSummary fit_cloud(CloudSummary cloud) {
  // A status outside the vocabulary becomes "unknown" instead of being passed on as text.
  cloud.status = std::string(word_of(cloud.status, kCloudStatuses).value_or("unknown"));
  cloud.workspace_name = fit_optional(cloud.workspace_name, kInterfaceShortText);
  cloud.last_sync_at = fit_optional_time(cloud.last_sync_at);
  cloud.detail = fit_text(cloud.detail, kInterfaceLongText);
  for (auto* text : {&cloud.policy_bundle_version, &cloud.policy_bundle_hash, &cloud.policy_rollout_state,
                     &cloud.policy_sync_error, &cloud.applied_revision}) {
    *text = fit_optional(*text, kInterfaceShortText);
  }
  cloud.policy_last_ack_at = fit_optional_time(cloud.policy_last_ack_at);
  return cloud;
}

}  // namespace

// Advances by the length each step reports, so malformed bytes are counted and passed over rather
// than ending the count.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    units += utf16_units(step);
    pos += step.length;
  }
  return units;
}

// A text within the limit comes back unchanged. Otherwise the longest run of whole steps that
// leaves room for the ellipsis is kept: "abcdefg" with a limit of 5 gives "abcd" and the ellipsis.
// A limit of 0 gives an empty text.
std::string fit_text(std::string_view text, std::size_t max_units) {
  // No scalar has more UTF-16 units than UTF-8 bytes, so a byte size within the limit settles the
  // matter without decoding.
  if (text.size() <= max_units || utf16_length(text) <= max_units) return std::string(text);
  const std::size_t room = max_units == 0 ? 0 : max_units - 1;  // the ellipsis takes one unit
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = utf8_step(text, pos);
    // Stops before a scalar that would not fit whole, so a surrogate pair is never split. With a
    // limit of 4, "ab", U+1F600, "cd" has 6 units; room is 3, the pair would reach 4, and the
    // result is "ab" plus the ellipsis, 3 units.
    if (units + utf16_units(step) > room) break;
    units += utf16_units(step);
    pos += step.length;
  }
  std::string cut(text.substr(0, pos));
  if (max_units > 0) cut += kEllipsis;
  return cut;
}

std::uint64_t fit_count(std::uint64_t count) { return count > kInterfaceMaxCount ? kInterfaceMaxCount : count; }

// Gives the canonical form, or nothing when any part is unreadable, including a missing offset.
// "2024-02-29 08:15:30.1234567891+0200" becomes "2024-02-29T08:15:30.123456789+02:00".
std::optional<std::string> fit_time(std::string_view text) {
  if (!read_date_time(text)) return std::nullopt;
  std::size_t pos = 19;
  std::string fraction;
  if (char_at(text, pos, '.')) {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    // Digits past the ninth are dropped, not rounded. pos has already passed all of them, so the
    // offset is still read from the right place.
    fraction = "." + std::string(text.substr(start, std::min<std::size_t>(pos - start, 9)));
  }
  auto offset = read_offset(text, pos);
  if (!offset) return std::nullopt;
  std::string out(text.substr(0, 19));
  out[10] = 'T';
  return out + fraction + *offset;
}

// A decision not in the table reads as "observed", so an unknown word is never shown as allowed or
// blocked.
std::string_view fit_receipt_decision(std::string_view decision) {
  const std::string lower = ascii_lower(decision);
  for (const DecisionWord& word : kDecisionWords) {
    if (lower == word.core) return word.interface;
  }
  return "observed";
}

std::string_view fit_app_kind(std::string_view kind) {
  if (auto known = word_of(kind, kAppKinds)) return *known;
  // "ide" in any letter case is an alias of "editor"; any other unknown kind falls back to
  // "desktop".
  return ascii_lower(kind) == "ide" ? "editor" : "desktop";
}

std::string_view fit_app_protection(std::string_view protection) {
  // An unknown word must not pass for "protected", so it falls back to "needs_repair".
  return word_of(protection, kAppProtections).value_or("needs_repair");
}

// The schema, status, source and protection words come from the builders' own vocabularies.
DesktopSnapshot fit_desktop_snapshot(DesktopSnapshot snapshot, const WallClock& clock) {
  snapshot.core_version = fit_optional(snapshot.core_version, kInterfaceShortText);
  snapshot.message = fit_text(snapshot.message, kInterfaceLongText);
  snapshot.protection_detail = fit_text(snapshot.protection_detail, kInterfaceLongText);
  snapshot.supported_core_range = fit_text(snapshot.supported_core_range, kInterfaceLongText);
  auto checked = fit_time(snapshot.checked_at);
  // The check time is required, so an unreadable one is replaced by the present time of the given
  // clock.
  snapshot.checked_at = checked ? std::move(*checked) : format_rfc3339(clock.now(), Rfc3339Precision::Seconds);
  for (ProtectedApp& app : snapshot.apps) fit_app(app);
  // Counts are capped but not recomputed from the lists, so pending can exceed the number of
  // approvals kept below.
  snapshot.approvals.pending = fit_count(snapshot.approvals.pending);
  snapshot.approvals.resolved_today = fit_count(snapshot.approvals.resolved_today);
  snapshot.approvals.oldest_pending_at = fit_optional_time(snapshot.approvals.oldest_pending_at);
  snapshot.pending_approvals =
      fit_timed_entries(std::move(snapshot.pending_approvals), LeftOut::PendingApproval, fit_approval);
  snapshot.receipts.total = fit_count(snapshot.receipts.total);
  snapshot.receipts.blocked_today = fit_count(snapshot.receipts.blocked_today);
  snapshot.receipts.approved_today = fit_count(snapshot.receipts.approved_today);
  snapshot.receipts.latest_at = fit_optional_time(snapshot.receipts.latest_at);
  snapshot.recent_receipts = fit_timed_entries(std::move(snapshot.recent_receipts), LeftOut::RecentReceipt, fit_receipt);
  snapshot.cloud = fit_cloud(std::move(snapshot.cloud));
  snapshot.preferences.update_channel = offered_update_channel(std::move(snapshot.preferences.update_channel));
  snapshot.core_update = fit_core_update_status(std::move(snapshot.core_update));
  // An address cut short leads nowhere: one too long for the interface is not offered at all.
  if (snapshot.dashboard_session_url && utf16_length(*snapshot.dashboard_session_url) > kInterfaceSessionUrl) {
    snapshot.dashboard_session_url.reset();
  }
  return snapshot;
}

// Also used by fit_desktop_snapshot for its nested update status. The status word is only cut to
// length here, not matched against a vocabulary.
CoreUpdateStatus fit_core_update_status(CoreUpdateStatus status) {
  status.status = fit_text(status.status, kInterfaceShortText);
  status.message = fit_text(status.message, kInterfaceLongText);
  status.current_version = fit_optional(status.current_version, kInterfaceShortText);
  status.latest_version = fit_optional(status.latest_version, kInterfaceShortText);
  status.last_checked_at = fit_optional_time(status.last_checked_at);
  status.last_updated_at = fit_optional_time(status.last_updated_at);
  return status;
}

// Replaces the notice but leaves the flags alone: a kind already told stays quiet under the new
// function. A null function turns the telling off.
void set_interface_fit_notice(std::function<void(const DiagnosticEvent&)> notice) {
  auto& state = notice_state();
  std::lock_guard guard(state.lock);
  state.notice = std::move(notice);
}

// Clears the function as well as the flags, so nothing is told again until a notice is set anew.
void reset_interface_fit_notices() {
  auto& state = notice_state();
  std::lock_guard guard(state.lock);
  state.notice = nullptr;
  state.said = {};
}

}  // namespace tavik
