// The screenshot with GDI: a copy of the screen in a bitmap compatible with it, the
// focused window framed in red and the mouse cursor drawn on top; read back as
// 24-bit rows for the PNG writer.
#include "ExceptionLog/send/screenshot/Screenshot.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/send/screenshot/CaptureArea.h"
#include "ExceptionLog/send/screenshot/PngWriter.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

struct TCaptureState {
  bool Captured = false;
  HWND Window = nullptr;  // the window whose device context was read; null: the screen
  HDC Screen = nullptr;
  HDC Memory = nullptr;
  HBITMAP Bitmap = nullptr;
  HGDIOBJ OldBitmap = nullptr;
  HPALETTE Palette = nullptr;
  HPALETTE OldPalette = nullptr;
  std::int32_t Left = 0, Top = 0;  // the captured rectangle's corner on the screen
  std::uint32_t Width = 0, Height = 0;
};

// Frees the bitmap, the palette and the device contexts of a capture.
void ReleaseCapture(TCaptureState& s) {
  if (s.Memory != nullptr) {
    if (s.OldPalette != nullptr) Gdi32().SelectPalette(s.Memory, s.OldPalette, FALSE);
    if (s.OldBitmap != nullptr) Gdi32().SelectObject(s.Memory, s.OldBitmap);
    Gdi32().DeleteDC(s.Memory);
  }
  if (s.Palette != nullptr) Gdi32().DeleteObject(s.Palette);
  if (s.Bitmap != nullptr) Gdi32().DeleteObject(s.Bitmap);
  if (s.Screen != nullptr) User32().ReleaseDC(s.Window, s.Screen);
  s = TCaptureState();
}

TScreenRect RectOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The visible top-level windows of this process.
BOOL CALLBACK CollectOwnWindow(HWND wnd, LPARAM param) {
  DWORD pid = 0;
  User32().GetWindowThreadProcessId(wnd, &pid);
  RECT r{};
  if (pid == GetCurrentProcessId() && User32().IsWindowVisible(wnd) && User32().GetWindowRect(wnd, &r))
    reinterpret_cast<std::vector<TScreenRect>*>(param)->push_back(RectOf(r));
  return TRUE;
}

// The monitor interface of user32, looked up by name: older systems lack it.
TMonitorLookup SystemMonitors() {
  using TMonitorFromPoint = HMONITOR(WINAPI*)(POINT, DWORD);
  using TGetMonitorInfo = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) return {};
  const auto fromPoint = reinterpret_cast<TMonitorFromPoint>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "MonitorFromPoint")));
  const auto info = reinterpret_cast<TGetMonitorInfo>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetMonitorInfoA")));
  if (fromPoint == nullptr || info == nullptr) return {};
  return [fromPoint, info](std::int32_t x, std::int32_t y) -> std::optional<TScreenRect> {
    HMONITOR monitor = fromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (monitor == nullptr || !info(monitor, &mi)) return std::nullopt;
    return RectOf(mi.rcMonitor);
  };
}

// A logical palette of the system palette's 256 entries, for palette displays.
HPALETTE SystemPaletteCopy(HDC screen) {
  std::vector<unsigned char> block(sizeof(LOGPALETTE) + 255 * sizeof(PALETTEENTRY));
  auto* lp = reinterpret_cast<LOGPALETTE*>(block.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = 256;
  if (Gdi32().GetSystemPaletteEntries(screen, 0, 256, lp->palPalEntry) == 0) return nullptr;
  return Gdi32().CreatePalette(lp);
}

void DrawFocusFrame(TCaptureState& s, HWND focus) {
  RECT r{};
  if (focus == nullptr || !User32().IsWindow(focus) || !User32().GetWindowRect(focus, &r)) return;
  User32().OffsetRect(&r, -s.Left, -s.Top);
  HBRUSH red = Gdi32().CreateSolidBrush(RGB(255, 0, 0));
  if (red == nullptr) return;
  User32().FrameRect(s.Memory, &r, red);
  User32().InflateRect(&r, -1, -1);
  User32().FrameRect(s.Memory, &r, red);
  Gdi32().DeleteObject(red);
}

void DrawCursor(TCaptureState& s, HCURSOR cursor) {
  POINT at{};
  ICONINFO ii{};
  if (cursor == nullptr || !User32().GetCursorPos(&at) || !User32().GetIconInfo(cursor, &ii)) return;
  if (ii.hbmMask != nullptr) Gdi32().DeleteObject(ii.hbmMask);
  if (ii.hbmColor != nullptr) Gdi32().DeleteObject(ii.hbmColor);
  User32().DrawIconEx(s.Memory, at.x - s.Left - static_cast<int>(ii.xHotspot), at.y - s.Top - static_cast<int>(ii.yHotspot),
             cursor, 32, 32, 0, nullptr, DI_NORMAL);
}

// The captured bitmap read back one 24-bit row at a time. The bitmap must not stay
// selected into a device context while GetDIBits reads it.
class TCapturedRows : public TScreenRows {
 public:
  explicit TCapturedRows(TCaptureState& s) : s_(s) {
    Gdi32().SelectObject(s_.Memory, s_.OldBitmap);
    info_.bmiHeader.biSize = sizeof info_.bmiHeader;
    info_.bmiHeader.biWidth = static_cast<LONG>(StrideWidth(s_.Width));
    info_.bmiHeader.biHeight = static_cast<LONG>(s_.Height);  // bottom-up: scan 0 is the last row
    info_.bmiHeader.biPlanes = 1;
    info_.bmiHeader.biBitCount = 24;
    info_.bmiHeader.biCompression = BI_RGB;
  }
  ~TCapturedRows() override { Gdi32().SelectObject(s_.Memory, s_.Bitmap); }

  std::uint32_t Width() const override { return s_.Width; }
  std::uint32_t Height() const override { return s_.Height; }
  std::uint32_t RowPixels() const override { return StrideWidth(s_.Width); }
  bool ReadRow(std::uint32_t y, std::uint8_t* bgr) override {
    BITMAPINFO info = info_;  // GetDIBits may write into it
    return Gdi32().GetDIBits(s_.Memory, s_.Bitmap, s_.Height - 1 - y, 1, bgr, &info, DIB_RGB_COLORS) == 1;
  }

 private:
  TCaptureState& s_;
  BITMAPINFO info_{};
};

}  // namespace

namespace {

// Copies area from the window's device context (window set; the copy starts at its
// own (0, 0)) or from the screen's. False, with everything released, on failure.
bool CopyFromScreen(TCaptureState& s, HWND window, const TScreenRect& area, const TScreenshotMoment& moment) {
  s.Window = window;
  s.Screen = window != nullptr ? User32().GetWindowDC(window) : User32().GetDC(nullptr);
  if (s.Screen == nullptr) return false;
  s.Left = area.Left;
  s.Top = area.Top;
  s.Width = CaptureWidth(area);
  s.Height = CaptureHeight(area);
  s.Memory = Gdi32().CreateCompatibleDC(s.Screen);
  if (s.Memory == nullptr) return false;
  s.Bitmap = Gdi32().CreateCompatibleBitmap(s.Screen, static_cast<int>(StrideWidth(s.Width)), static_cast<int>(s.Height));
  if (s.Bitmap == nullptr) return false;
  s.OldBitmap = Gdi32().SelectObject(s.Memory, s.Bitmap);
  if ((Gdi32().GetDeviceCaps(s.Screen, RASTERCAPS) & RC_PALETTE) != 0) {
    s.Palette = SystemPaletteCopy(s.Screen);
    if (s.Palette != nullptr) {
      s.OldPalette = Gdi32().SelectPalette(s.Memory, s.Palette, FALSE);
      Gdi32().RealizePalette(s.Memory);
    }
  }
  const int fromX = window != nullptr ? 0 : s.Left;
  const int fromY = window != nullptr ? 0 : s.Top;
  if (!Gdi32().BitBlt(s.Memory, 0, 0, static_cast<int>(s.Width), static_cast<int>(s.Height), s.Screen, fromX, fromY,
              SRCCOPY | CAPTUREBLT))
    return false;
  DrawFocusFrame(s, reinterpret_cast<HWND>(moment.FocusWindow));
  DrawCursor(s, reinterpret_cast<HCURSOR>(moment.Cursor));
  s.Captured = true;
  return true;
}

// A capture owns its GDI objects until it goes.
class TGdiScreenshot final : public TScreenshot {
 public:
  TGdiScreenshot() = default;
  ~TGdiScreenshot() override { ReleaseCapture(s_); }

  TCaptureState& State() { return s_; }

  bool EncodePNG(std::string& out) const override {
    if (!s_.Captured) return false;
    TCapturedRows rows(const_cast<TCaptureState&>(s_));
    return EncodeRowsAsPng(rows, out);
  }

  bool Save(const std::string& fileName) const override {
    if (fileName.empty()) return false;
    std::string png;
    if (EncodePNG(png)) {
      try {
        SystemPlatform().WriteWholeFile(fileName, png);
        return true;
      } catch (const EFileError&) {
        // falls through: no partial file stays
      }
    }
    DeleteFileA(fileName.c_str());
    return false;
  }

  TCapturedArea Area() const override {
    if (!s_.Captured) return {};
    return {s_.Left, s_.Top, s_.Width, s_.Height};
  }

 private:
  TCaptureState s_;
};

}  // namespace

std::unique_ptr<TScreenshot> CaptureScreenshot(const TScreenshotMoment& moment) {
  auto shot = std::make_unique<TGdiScreenshot>();
  TCaptureState& s = shot->State();
  HWND foreground = HasBit(moment.SendOptions, SendOption::ScreenshotForegroundOnly) ? User32().GetForegroundWindow() : nullptr;
  RECT r{};
  if (foreground != nullptr && User32().GetWindowRect(foreground, &r)) {
    if (CopyFromScreen(s, foreground, RectOf(r), moment)) return shot;
    // A window whose contents cannot be read (Wine refuses another process's window
    // on another display): the picture is taken as without the option.
    ReleaseCapture(s);
  }
  std::vector<TScreenRect> windows;
  User32().EnumWindows(&CollectOwnWindow, reinterpret_cast<LPARAM>(&windows));
  RECT desktop{};
  User32().GetWindowRect(User32().GetDesktopWindow(), &desktop);
  if (!CopyFromScreen(s, nullptr, CaptureArea(windows, RectOf(desktop), SystemMonitors()), moment)) ReleaseCapture(s);
  return shot;
}

bool SaveScreenshot(const TScreenshot* shot, const std::string& fileName) {
  if (shot != nullptr) return shot->Save(fileName);
  if (!fileName.empty()) DeleteFileA(fileName.c_str());
  return false;
}

}  // namespace cv
