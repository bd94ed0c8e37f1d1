// A copy of a rectangle of the screen for the window tests: 32-bit pixels top-down,
// colour look-ups and counts, and a 32-bit BMP file to look at afterwards. Win32.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace cvtest {

struct TScreenGrab {
  int W = 0, H = 0;
  std::vector<DWORD> Px;  // top-down

  COLORREF At(int x, int y) const {
    const DWORD p = Px[static_cast<std::size_t>(y) * W + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  // How many pixels of the rectangle (grab coordinates) have exactly colour c.
  int Count(const RECT& r, COLORREF c) const {
    int n = 0;
    for (int y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, H); ++y)
      for (int x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, W); ++x) n += At(x, y) == c;
    return n;
  }
  bool Has(const RECT& r, COLORREF c) const { return Count(r, c) > 0; }

  bool SaveBmp(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    ih.biSize = sizeof ih;
    ih.biWidth = W;
    ih.biHeight = H;  // bottom-up in the file
    ih.biPlanes = 1;
    ih.biBitCount = 32;
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(W * H * 4);
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&ih, sizeof ih, 1, f);
    for (int y = H - 1; y >= 0; --y) std::fwrite(&Px[static_cast<std::size_t>(y) * W], 4, static_cast<std::size_t>(W), f);
    return std::fclose(f) == 0;
  }
};

// The screen's pixels inside r (screen coordinates).
inline TScreenGrab GrabScreen(const RECT& r) {
  TScreenGrab s;
  s.W = r.right - r.left;
  s.H = r.bottom - r.top;
  if (s.W <= 0 || s.H <= 0) return TScreenGrab();
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = s.W;
  bi.bmiHeader.biHeight = -s.H;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, s.W, s.H, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  s.Px.assign(static_cast<const DWORD*>(bits), static_cast<const DWORD*>(bits) + s.W * s.H);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return s;
}

// The whole window, frame and caption included.
inline TScreenGrab GrabWindow(HWND wnd) {
  RECT r{};
  GetWindowRect(wnd, &r);
  return GrabScreen(r);
}

// Whether the window or a visible window inside it has a part still to be painted (its
// update region, kept by the window system for windows of every process).
inline bool PaintPending(HWND wnd) {
  if (GetUpdateRect(wnd, nullptr, FALSE)) return true;
  struct Visit {
    static BOOL CALLBACK One(HWND child, LPARAM pending) {
      if (!IsWindowVisible(child) || !GetUpdateRect(child, nullptr, FALSE)) return TRUE;
      *reinterpret_cast<bool*>(pending) = true;
      return FALSE;
    }
  };
  bool pending = false;
  EnumChildWindows(wnd, &Visit::One, reinterpret_cast<LPARAM>(&pending));
  return pending;
}

// Waits until the window (of this or another process) is painted and its picture is
// on the screen: its thread has come back to its messages (a WM_NULL round trip), no
// part of it or of its visible children is left to paint, and two grabs of it in a
// row are the same (Wine copies a window's picture to the display when its process
// next waits for messages). False when that did not happen within ms.
inline bool WaitPainted(HWND wnd, DWORD ms = 5000) {
  const DWORD start = GetTickCount();
  TScreenGrab last;
  for (;;) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(wnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored);
    if (PaintPending(wnd)) {
      last = TScreenGrab();
    } else {
      TScreenGrab now = GrabWindow(wnd);
      if (!last.Px.empty() && now.W == last.W && now.H == last.H && now.Px == last.Px) return true;
      last = std::move(now);
    }
    if (GetTickCount() - start > ms || !IsWindow(wnd)) return false;
    Sleep(30);
  }
}

// The window's client area.
inline TScreenGrab GrabClient(HWND wnd) {
  RECT r{};
  GetClientRect(wnd, &r);
  MapWindowPoints(wnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
  return GrabScreen(r);
}

}  // namespace cvtest
