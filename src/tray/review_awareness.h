// The tray's memory of the pending approvals it has announced, and the choice of at most one
// notice per applied summary: a decision notice for a new approval, else an attention notice
// when the alert level rose to 2 or more. Lives only in the process. The memory has its own
// mutex; the caller holds the stored summary's lock around pick_review_notice.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tray/status_summary.h"

namespace tavik {

inline constexpr std::size_t kSeenApprovalLimit = 256;
inline constexpr std::size_t kApprovalIdLimit = 256;

struct ReviewAwareness {
  std::optional<std::int64_t> watermark;
  std::deque<SeenApproval> seen;  // oldest first, at most kSeenApprovalLimit
  bool observed = false;
};

struct ReviewNotice {
  std::string title;
  std::string body;
  bool opens_inbox = false;
  // Which decision notice of this run it is (the tray numbers them as it picks them): a delivery
  // that fails late can tell whether a newer notice came since. Not part of what a notice says.
  std::uint64_t sequence = 0;
  bool operator==(const ReviewNotice& other) const {
    return title == other.title && body == other.body && opens_inbox == other.opens_inbox;
  }
};

ReviewNotice decision_notice();
ReviewNotice attention_notice();

struct GuardedReviewAwareness {
  std::mutex mutex;
  ReviewAwareness state;
};

std::optional<ReviewNotice> pick_review_notice(GuardedReviewAwareness& awareness, const TrayStatusSummary& next,
                                               const std::optional<TrayStatusSummary>& previous);

}  // namespace tavik
