#include <gtest/gtest.h>

#include "tray/review_awareness.h"

namespace tavik {
namespace {

TrayStatusSummary summary(std::uint64_t pending, std::vector<SeenApproval> seen, bool known = true,
                          std::uint8_t level = 2) {
  TrayStatusSummary s;
  s.pending_count = pending;
  s.seen_approvals = std::move(seen);
  s.counts_known = known;
  s.alert_level = level;
  return s;
}

enum class Notice { None, Decision, Attention };

Notice kind(const std::optional<ReviewNotice>& n) {
  if (!n) return Notice::None;
  return n->opens_inbox ? Notice::Decision : Notice::Attention;
}

TEST(ReviewAwareness, SequencesOfSummaries) {
  struct Case {
    const char* name;
    std::vector<TrayStatusSummary> steps;
    std::vector<Notice> notices;
  };
  const std::vector<Case> cases = {
      {"two listed, then the same again",
       {summary(2, {{"a", 1}, {"b", 2}}), summary(2, {{"a", 1}, {"b", 2}})},
       {Notice::Decision, Notice::None}},
      {"counter only, then the same",
       {summary(3, {}), summary(3, {})},
       {Notice::Decision, Notice::None}},
      {"nothing pending, then one new",
       {summary(0, {}, true, 0), summary(1, {{"a", 1}})},
       {Notice::None, Notice::Decision}},
      {"unknown counts neither announce nor observe",
       {summary(2, {{"a", 1}}, false, 3), summary(2, {{"a", 1}}, false, 3), summary(2, {{"a", 1}})},
       {Notice::None, Notice::None, Notice::Decision}},
      {"too long an id", {summary(0, {}, true, 0), summary(1, {{std::string(300, 'x'), 1}}, true, 0)},
       {Notice::None, Notice::None}},
      {"levels 0 -> 2 -> 3 -> 2 -> 4 -> 4",
       {summary(0, {}, true, 0), summary(0, {}, true, 2), summary(0, {}, true, 3), summary(0, {}, true, 2),
        summary(0, {}, true, 4), summary(0, {}, true, 4)},
       {Notice::None, Notice::Attention, Notice::Attention, Notice::None, Notice::Attention, Notice::None}},
      {"0 -> 1 gives nothing", {summary(0, {}, true, 0), summary(0, {}, true, 1)}, {Notice::None, Notice::None}},
      {"first summary never gives attention", {summary(0, {}, false, 4)}, {Notice::None}},
      {"new approval and rising level: decision only",
       {summary(0, {}, true, 0), summary(1, {{"a", 5}}, true, 2)},
       {Notice::None, Notice::Decision}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedReviewAwareness awareness;
    std::optional<TrayStatusSummary> previous;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(kind(pick_review_notice(awareness, c.steps[i], previous)), c.notices[i]) << "step " << i;
      previous = c.steps[i];
    }
  }
}

TEST(ReviewAwareness, RingOf256PushesOutTheOldestAndRaisesTheWatermark) {
  GuardedReviewAwareness awareness;
  std::optional<TrayStatusSummary> previous;
  (void)pick_review_notice(awareness, summary(0, {}), previous);
  for (int i = 0; i < 257; ++i) {
    auto s = summary(1, {{"id" + std::to_string(i), 1000 + i}});
    EXPECT_EQ(kind(pick_review_notice(awareness, s, previous)), Notice::Decision) << i;
  }
  EXPECT_EQ(awareness.state.seen.size(), 256u);
  ASSERT_TRUE(awareness.state.watermark);
  EXPECT_EQ(*awareness.state.watermark, 1000);
  EXPECT_EQ(awareness.state.seen.front().id, "id1");
  // The pushed-out one comes back, and an unseen one no newer than the watermark: neither is news.
  EXPECT_EQ(kind(pick_review_notice(awareness, summary(1, {{"id0", 1000}}), previous)), Notice::None);
  EXPECT_EQ(kind(pick_review_notice(awareness, summary(1, {{"old", 999}}), previous)), Notice::None);
  EXPECT_EQ(kind(pick_review_notice(awareness, summary(1, {{"new", 1001}}), previous)), Notice::Decision);
}

TEST(ReviewAwareness, NoticeTexts) {
  EXPECT_EQ(decision_notice().title, "QEN Tavik needs a decision");
  EXPECT_EQ(decision_notice().body, "An approval request is waiting in your local inbox.");
  EXPECT_EQ(attention_notice().title, "QEN Tavik needs attention");
  EXPECT_EQ(attention_notice().body, "Open QEN Tavik to inspect local protection.");
}

}  // namespace
}  // namespace tavik
