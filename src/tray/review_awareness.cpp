/*
 * Decides whether a new summary deserves a notice, by comparing its approvals with those
 * remembered and its alert level with the previous one. New approvals are recorded first, and a
 * decision notice for them wins over an attention notice. Unknown counts leave the memory
 * untouched.
 */
#include "tray/review_awareness.h"

#include <algorithm>

namespace tavik {

ReviewNotice decision_notice() {
  return {"QEN Tavik needs a decision", "An approval request is waiting in your local inbox.", true};
}

ReviewNotice attention_notice() {
  return {"QEN Tavik needs attention", "Open QEN Tavik to inspect local protection.", false};
}

namespace {

// Remembers the new approvals of the summary; true when one of them (or a first pending count) is news.
bool remember_new_approvals(ReviewAwareness& memory, const TrayStatusSummary& next) {
  // The first known count announces by itself, even if it lists no usable ids.
  bool announce = next.pending_count > 0 && !memory.observed;
  memory.observed = true;
  for (const auto& entry : next.seen_approvals) {
    if (entry.id.empty() || entry.id.size() > kApprovalIdLimit) continue;
    bool known = std::any_of(memory.seen.begin(), memory.seen.end(),
                             [&](const SeenApproval& seen) { return seen.id == entry.id; });
    if (known) continue;
    // Stands in for ids already dropped: once an entry created at 1000 is pushed out, unknown ids
    // from 1000 or earlier are not news.
    if (memory.watermark && entry.created_at_ms <= *memory.watermark) continue;
    memory.seen.push_back(entry);
    announce = true;
    if (memory.seen.size() > kSeenApprovalLimit) {
      std::int64_t dropped = memory.seen.front().created_at_ms;
      memory.seen.pop_front();
      // The maximum keeps the mark from moving back, as entries are queued by arrival, not by
      // creation time.
      memory.watermark = memory.watermark ? std::max(*memory.watermark, dropped) : dropped;
    }
  }
  return announce;
}

}  // namespace

std::optional<ReviewNotice> pick_review_notice(GuardedReviewAwareness& awareness, const TrayStatusSummary& next,
                                               const std::optional<TrayStatusSummary>& previous) {
  if (next.counts_known) {
    bool announce = false;
    {
      std::lock_guard lock(awareness.mutex);
      announce = remember_new_approvals(awareness.state, next);
    }
    if (announce) return decision_notice();
  }
  // Only a rise counts: 1 to 3 gives a notice, 3 to 3 or 3 to 2 none, nor does a first summary.
  if (previous && next.alert_level > previous->alert_level && next.alert_level >= 2 && next.alert_level <= 4) {
    return attention_notice();
  }
  return std::nullopt;
}

}  // namespace tavik
