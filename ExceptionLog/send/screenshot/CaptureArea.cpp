// The screenshot's rectangle.
#include "ExceptionLog/send/screenshot/CaptureArea.h"

#include <algorithm>

namespace cv {

TScreenRect CaptureArea(const std::vector<TScreenRect>& windows, const TScreenRect& desktop,
                        const TMonitorLookup& monitors) {
  bool any = false;
  TScreenRect bounds;
  for (const TScreenRect& w : windows) {
    if (w.Right - w.Left <= 0) continue;
    if (!any) {
      bounds = w;
      any = true;
    } else {
      bounds = {std::min(bounds.Left, w.Left), std::min(bounds.Top, w.Top), std::max(bounds.Right, w.Right),
                std::max(bounds.Bottom, w.Bottom)};
    }
  }
  if (!any || !monitors) return desktop;
  const std::optional<TScreenRect> first = monitors(bounds.Left, bounds.Top);
  const std::optional<TScreenRect> second = monitors(bounds.Right, bounds.Bottom);
  if (!first || !second) return desktop;
  // The union of both monitors, whichever way they are placed: the second may lie
  // left of or above the first.
  return {std::min(first->Left, second->Left), std::min(first->Top, second->Top),
          std::max(first->Right, second->Right), std::max(first->Bottom, second->Bottom)};
}

}  // namespace cv
