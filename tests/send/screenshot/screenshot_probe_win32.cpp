// The screenshot of real windows, for screenshot_tests.sh: a caption-less window of
// known colours at a known place with a focused child, a cursor with a known hot
// spot, a second window 101 pixels wide in the foreground. Writes into FOLDER:
//   screen.png      the program's area (the whole screen here), child focused
//   nofocus.png     the same without a focused window: no red frame
//   foreground.png  SendOptions bit 5: the foreground window alone
//   expect.txt      the places and colours check_screenshots.py looks for
// and checks itself that a failed save leaves no file. Exit code 0 when those hold.
// usage: screenshot_probe.exe FOLDER
#include <windows.h>

#include <cstdio>
#include <string>

#include "ExceptionLog/send/screenshot/Screenshot.h"

namespace {

// Colours every display keeps: at 16 bits and in the 20 static entries of a
// 256-colour palette.
constexpr COLORREF kLeft = RGB(0, 0, 255);
constexpr COLORREF kRight = RGB(255, 255, 0);
constexpr COLORREF kBottom = RGB(0, 255, 255);
constexpr COLORREF kChild = RGB(0, 255, 0);
constexpr COLORREF kNarrow = RGB(255, 0, 255);

constexpr int kHotX = 5, kHotY = 7;  // the cursor's hot spot; a white 6x6 square starts there

LRESULT CALLBACK Paint(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(wnd, &ps);
    RECT r;
    GetClientRect(wnd, &r);
    const auto fill = [dc](RECT part, COLORREF c) {
      HBRUSH b = CreateSolidBrush(c);
      FillRect(dc, &part, b);
      DeleteObject(b);
    };
    const LONG_PTR kind = GetWindowLongPtrA(wnd, GWLP_USERDATA);
    if (kind == 1) {
      fill({0, 0, r.right / 2, r.bottom - 30}, kLeft);
      fill({r.right / 2, 0, r.right, r.bottom - 30}, kRight);
      fill({0, r.bottom - 30, r.right, r.bottom}, kBottom);
    } else {
      fill(r, kind == 2 ? kChild : kNarrow);
    }
    EndPaint(wnd, &ps);
    return 0;
  }
  return DefWindowProcA(wnd, msg, wp, lp);
}

HWND Make(DWORD style, HWND parent, int x, int y, int w, int h, LONG_PTR kind) {
  HWND wnd = CreateWindowExA(parent == nullptr ? WS_EX_TOOLWINDOW : 0, "CvProbe", "", style, x, y, w, h, parent,
                             nullptr, GetModuleHandleA(nullptr), nullptr);
  SetWindowLongPtrA(wnd, GWLP_USERDATA, kind);
  InvalidateRect(wnd, nullptr, TRUE);
  return wnd;
}

void Pump() {
  for (int i = 0; i < 30; ++i) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(20);
  }
}

HCURSOR MakeCursor() {
  // Monochrome 32x32: AND 1 / XOR 0 is transparent, AND 0 / XOR 1 is white.
  BYTE andMask[128], xorMask[128];
  for (int i = 0; i < 128; ++i) andMask[i] = 0xFF, xorMask[i] = 0;
  for (int y = kHotY; y < kHotY + 6; ++y)
    for (int x = kHotX; x < kHotX + 6; ++x) {
      andMask[y * 4 + x / 8] &= static_cast<BYTE>(~(0x80 >> (x % 8)));
      xorMask[y * 4 + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    }
  return CreateCursor(GetModuleHandleA(nullptr), kHotX, kHotY, 32, 32, andMask, xorMask);
}

std::string RectText(const char* name, RECT r) {
  return std::string(name) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
         std::to_string(r.right) + " " + std::to_string(r.bottom) + "\n";
}

std::string AreaText(const char* name, const cv::TScreenshot& shot) {
  const cv::TCapturedArea a = shot.Area();
  RECT r{a.Left, a.Top, a.Left + static_cast<LONG>(a.Width), a.Top + static_cast<LONG>(a.Height)};
  return RectText(name, r);
}

bool Exists(const std::string& file) { return GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = std::string(argv[1]) + "\\";
  WNDCLASSA wc{};
  wc.lpfnWndProc = &Paint;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "CvProbe";
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  RegisterClassA(&wc);

  // Bit 5 before any window of ours exists: the foreground window is none, the
  // desktop or another program's (the wineserver is shared), and whichever it is,
  // there is a picture: a window that cannot be read gives the screen instead.
  std::string expect;
  expect += AreaText("bit5_at_start", *cv::CaptureScreenshot({1u << 5, 0, 0}));

  HWND main = Make(WS_POPUP | WS_VISIBLE, nullptr, 100, 80, 300, 200, 1);
  HWND child = Make(WS_CHILD | WS_VISIBLE | WS_TABSTOP, main, 40, 30, 80, 50, 2);
  SetForegroundWindow(main);
  SetFocus(child);
  HCURSOR cursor = MakeCursor();
  SetCursorPos(330, 150);
  Pump();

  RECT r;
  GetWindowRect(main, &r);
  expect += RectText("window", r);
  GetWindowRect(child, &r);
  expect += RectText("child", r);
  POINT at{};
  GetCursorPos(&at);
  expect += "cursor " + std::to_string(at.x) + " " + std::to_string(at.y) + "\n";
  expect += "screen " + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " " +
            std::to_string(GetSystemMetrics(SM_CYSCREEN)) + "\n";
  HDC screen = GetDC(nullptr);
  expect += "depth " + std::to_string(GetDeviceCaps(screen, BITSPIXEL)) + " " +
            std::to_string((GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE) != 0 ? 1 : 0) + "\n";
  ReleaseDC(nullptr, screen);

  int failures = 0;
  const auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAIL: %s\n", what);
      ++failures;
    }
  };

  // The focus window as the exception manager would have noted it (GetFocus on the
  // faulting thread); passed as it is, since an Xvfb without a window manager gives
  // the keyboard focus late at some depths.
  {
    const auto shot = cv::CaptureScreenshot(
        {0, reinterpret_cast<std::uintptr_t>(child), reinterpret_cast<std::uintptr_t>(cursor)});
    expect += AreaText("screen.png", *shot);
    check(cv::SaveScreenshot(shot.get(), folder + "screen.png"), "saving screen.png");
    // A save that cannot write leaves nothing behind.
    check(!shot->Save(folder + "no\\such\\folder\\x.png"), "saving into a missing folder fails");
    check(!Exists(folder + "no\\such\\folder\\x.png"), "no file in a missing folder");
  }

  // Without a capture an earlier picture at the path is removed, not sent again.
  check(CopyFileA((folder + "screen.png").c_str(), (folder + "stale.png").c_str(), FALSE) != 0, "copying");
  check(!cv::SaveScreenshot(nullptr, folder + "stale.png"), "saving without a capture fails");
  check(!Exists(folder + "stale.png"), "a stale picture is deleted");
  {
    const auto shot = cv::CaptureScreenshot({0, 0, reinterpret_cast<std::uintptr_t>(cursor)});
    check(!shot->Save(""), "an empty name writes nothing");
    expect += AreaText("nofocus.png", *shot);
    check(shot->Save(folder + "nofocus.png"), "saving nofocus.png");
  }

  // Bit 5: a window 101 pixels wide in the foreground is the picture.
  HWND narrow = Make(WS_POPUP | WS_VISIBLE, nullptr, 500, 300, 101, 60, 3);
  SetForegroundWindow(narrow);
  Pump();
  GetWindowRect(narrow, &r);
  expect += RectText("narrow", r);
  expect += std::string("foreground ") + (GetForegroundWindow() == narrow ? "1" : "0") + "\n";
  {
    const auto shot = cv::CaptureScreenshot({1u << 5, 0, 0});
    expect += AreaText("foreground.png", *shot);
    check(shot->Save(folder + "foreground.png"), "saving foreground.png");
  }

  if (FILE* f = std::fopen((folder + "expect.txt").c_str(), "wb")) {
    std::fputs(expect.c_str(), f);
    std::fclose(f);
  }
  DestroyCursor(cursor);
  DestroyWindow(narrow);
  DestroyWindow(main);
  return failures == 0 ? 0 : 1;
}
