// The screenshot of a report: taken at the exception, before any dialog covers the
// screen (CaptureScreenshot), written as "Screenshot.png" when the report is sent
// (SaveScreenshot) and freed after every capture (ReleaseScreenshot). One capture at
// a time for the whole process; the handling lock keeps callers apart. Win32.
#pragma once

#include <cstdint>
#include <string>

namespace cv {

// What the exception manager noted at the exception (handles as numbers; 0: none).
struct TScreenshotMoment {
  std::uint16_t SendOptions = 0;  // bit 5: the foreground window only
  std::uintptr_t FocusWindow = 0; // framed in red when it has a window rectangle
  std::uintptr_t Cursor = 0;      // drawn where the mouse is
};

// Releases an earlier capture, then copies the screen (or the foreground window)
// into a bitmap of its own. Never fails visibly: without a picture, saving writes
// nothing.
void CaptureScreenshot(const TScreenshotMoment& moment);

// Encodes the captured picture as PNG and writes it to fileName (nothing for an
// empty name). A failed encoding or write leaves no file at fileName, not even an
// earlier one. True when the file was written.
bool SaveScreenshot(const std::string& fileName);

// Frees the bitmap, the palette and the device contexts of the capture.
void ReleaseScreenshot();

// The captured picture as a PNG file appended to out; false (out unchanged) when
// there is no picture or it cannot be encoded.
bool EncodePNG(std::string& out);

// The captured rectangle in screen coordinates (all 0 without a capture), for tests.
struct TCapturedArea {
  std::int32_t Left = 0, Top = 0;
  std::uint32_t Width = 0, Height = 0;
};
TCapturedArea CapturedArea();

}  // namespace cv
