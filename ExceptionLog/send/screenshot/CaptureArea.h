// Which part of the screen a screenshot shows when it is not the foreground window
// alone: the program's visible top-level windows, widened to the monitors their
// corners lie on. Portable: the monitors come through TMonitorLookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace cv {

struct TScreenRect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TScreenRect&) const = default;
};

// The rectangle of the monitor nearest to a point; nothing when the monitor or its
// information is not available.
using TMonitorLookup = std::function<std::optional<TScreenRect>(std::int32_t x, std::int32_t y)>;

// windows: the rectangles of the program's visible top-level windows. Those of a
// positive width are bounded; the bounds become the union of the monitors nearest
// their top-left and bottom-right corners. The whole desktop when no window counts,
// monitors is empty (the system has no monitor interface) or a monitor is missing.
TScreenRect CaptureArea(const std::vector<TScreenRect>& windows, const TScreenRect& desktop,
                        const TMonitorLookup& monitors);

// The captured size of a rectangle: each side at least 1 pixel.
inline std::uint32_t CaptureWidth(const TScreenRect& r) { return r.Right > r.Left ? static_cast<std::uint32_t>(r.Right - r.Left) : 1u; }
inline std::uint32_t CaptureHeight(const TScreenRect& r) { return r.Bottom > r.Top ? static_cast<std::uint32_t>(r.Bottom - r.Top) : 1u; }

// Pixels of a captured row in memory: the width rounded up to a multiple of 4.
constexpr std::uint32_t StrideWidth(std::uint32_t width) { return ((width * 8 + 31) & ~31u) / 8; }

}  // namespace cv
