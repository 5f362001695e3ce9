#include "platform/window_fit.h"

#include <algorithm>

namespace tavik {

namespace {

struct Span {
  int content = 0;
  int start = 0;
};

// One axis: the content that fits beside the frame's two edges (at least the minimum), and the
// frame's start, centred, or at the area's start when even the minimum overflows it.
Span fit_axis(int wanted, int minimum, int area_start, int area_length, int edge_before, int edge_after) {
  const int room = area_length - edge_before - edge_after;
  const int content = std::max(std::min(wanted, room), minimum);
  const int outer = content + edge_before + edge_after;
  const int start = outer >= area_length ? area_start : area_start + (area_length - outer) / 2;
  return {content, start};
}

}  // namespace

WindowFit fit_window(const WindowFitRequest& r) {
  const Span across = fit_axis(r.width, r.min_width, r.work_area.x, r.work_area.width, r.frame.left, r.frame.right);
  const Span down = fit_axis(r.height, r.min_height, r.work_area.y, r.work_area.height, r.frame.top, r.frame.bottom);
  return {across.content, down.content, across.start, down.start};
}

bool rect_within(const ScreenRect& inner, const ScreenRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace tavik
