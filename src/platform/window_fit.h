// Where a new window opens: its configured size, shrunk to what the monitor's work area (the
// screen less the panels) leaves once the window manager's frame is added, never below the
// window's minimum size, and the whole frame centred in that area. A window whose minimum does
// not fit keeps its top-left corner (title bar and close button) in view.
#pragma once

namespace tavik {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What the window manager's frame adds on each side of the window's content.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

struct WindowFitRequest {
  int width = 0, height = 0;          // the configured content size
  int min_width = 0, min_height = 0;  // the content may not be smaller
  ScreenRect work_area;
  FrameExtents frame;
};

struct WindowFit {
  int width = 0, height = 0;  // the content size to open at
  int x = 0, y = 0;           // the frame's top-left corner
  bool operator==(const WindowFit&) const = default;
};

WindowFit fit_window(const WindowFitRequest& request);

// True when the frame's rectangle lies wholly inside the area.
bool rect_within(const ScreenRect& inner, const ScreenRect& outer);

}  // namespace tavik
