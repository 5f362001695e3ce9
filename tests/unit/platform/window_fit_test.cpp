// Where the main window opens on common screens: its 1180 x 790 content shrunk to the work area
// less the frame, never below 760 x 580, the whole frame centred or, when it cannot fit, kept
// at the area's top-left corner.
#include <gtest/gtest.h>

#include "platform/window_fit.h"

namespace tavik {
namespace {

constexpr FrameExtents kFrame{2, 2, 28, 2};  // a title bar and thin borders
constexpr FrameExtents kNoFrame{};

struct FitCase {
  const char* name;
  ScreenRect work_area;
  FrameExtents frame;
  WindowFit expected;
};

TEST(WindowFit, MainWindowOnCommonScreens) {
  const FitCase cases[] = {
      {"1366x768 laptop", {0, 0, 1366, 768}, kFrame, {1180, 738, 91, 0}},
      {"1280x720", {0, 0, 1280, 720}, kFrame, {1180, 690, 48, 0}},
      {"1280x800 under a 32 px top panel", {0, 32, 1280, 768}, kFrame, {1180, 738, 48, 32}},
      {"1920x1080", {0, 0, 1920, 1080}, kFrame, {1180, 790, 368, 130}},
      {"second monitor with a bottom panel", {1920, 0, 2560, 1400}, kFrame, {1180, 790, 2608, 290}},
      {"exactly the window and its frame", {0, 0, 1184, 820}, kFrame, {1180, 790, 0, 0}},
      {"1366x768 without a window manager", {0, 0, 1366, 768}, kNoFrame, {1180, 768, 93, 0}},
      {"800x600 under a panel: wide enough, too low", {0, 24, 800, 576}, kFrame, {796, 580, 0, 24}},
      {"640x480: below the minimum both ways", {0, 0, 640, 480}, kFrame, {760, 580, 0, 0}},
  };
  for (const auto& c : cases) {
    const WindowFitRequest request{1180, 790, 760, 580, c.work_area, c.frame};
    EXPECT_EQ(fit_window(request), c.expected) << c.name;
  }
}

TEST(WindowFit, AWindowThatFitsLiesWhollyInItsArea) {
  for (const ScreenRect area : {ScreenRect{0, 0, 1366, 768}, ScreenRect{0, 32, 1280, 768}, ScreenRect{0, 0, 1280, 720},
                                ScreenRect{1920, 0, 2560, 1400}}) {
    const WindowFit fit = fit_window({1180, 790, 760, 580, area, kFrame});
    const ScreenRect outer{fit.x, fit.y, fit.width + kFrame.left + kFrame.right, fit.height + kFrame.top + kFrame.bottom};
    EXPECT_TRUE(rect_within(outer, area)) << area.width << "x" << area.height;
  }
}

TEST(WindowFit, RectWithin) {
  const ScreenRect area{0, 32, 1280, 768};
  const std::pair<ScreenRect, bool> cases[] = {
      {{0, 32, 1280, 768}, true},     // the whole area
      {{48, 32, 1184, 768}, true},    // touching the bottom edge
      {{48, 31, 1184, 768}, false},   // one pixel under the panel
      {{48, 33, 1184, 768}, false},   // one pixel off the bottom
      {{-1, 40, 100, 100}, false},    // off the left
      {{1200, 40, 81, 100}, false},   // off the right
  };
  for (const auto& [rect, inside] : cases) {
    EXPECT_EQ(rect_within(rect, area), inside) << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
  }
}

}  // namespace
}  // namespace tavik
