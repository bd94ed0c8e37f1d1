// The screenshot of a report: taken at the exception, before any dialog covers the
// screen (CaptureScreenshot), written as "Screenshot.png" when the report is sent
// (Save), and freed when the capture goes. The interface is portable (the handling's
// record holds a capture); the capture itself is Win32.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cv {

// What the exception manager noted at the exception (handles as numbers; 0: none).
struct TScreenshotMoment {
  std::uint16_t SendOptions = 0;  // bit 5: the foreground window only
  std::uintptr_t FocusWindow = 0; // framed in red when it has a window rectangle
  std::uintptr_t Cursor = 0;      // drawn where the mouse is
};

// The captured rectangle in screen coordinates (all 0 without a picture).
struct TCapturedArea {
  std::int32_t Left = 0, Top = 0;
  std::uint32_t Width = 0, Height = 0;
};

class TScreenshot {
 public:
  virtual ~TScreenshot() = default;
  // The picture as a PNG file appended to out; false (out unchanged) when there is no
  // picture or it cannot be encoded.
  virtual bool EncodePNG(std::string& out) const = 0;
  // Encodes the picture as PNG and writes it to fileName (nothing for an empty name).
  // A failed encoding or write leaves no file at fileName, not even an earlier one.
  // True when the file was written.
  virtual bool Save(const std::string& fileName) const = 0;
  virtual TCapturedArea Area() const = 0;
};

// Copies the screen (or the foreground window) into a bitmap of its own. Never fails
// visibly: without a picture, saving writes nothing. Win32.
std::unique_ptr<TScreenshot> CaptureScreenshot(const TScreenshotMoment& moment);

// Saves the capture as TScreenshot::Save does; without one (null), an earlier file at
// fileName is deleted so that no stale picture is sent. Win32.
bool SaveScreenshot(const TScreenshot* shot, const std::string& fileName);

}  // namespace cv
