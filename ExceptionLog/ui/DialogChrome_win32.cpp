#include "ExceptionLog/ui/DialogChrome.h"

#include "ExceptionLog/base/Guard.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace cv {

TDialogFonts::TDialogFonts() {
  CHARSETINFO info{};
  const UINT codePage = GetACP();
  if (TranslateCharsetInfo(reinterpret_cast<DWORD*>(static_cast<std::uintptr_t>(codePage)), &info, TCI_SRCCODEPAGE))
    Charset = static_cast<int>(info.ciCharset);
  const bool western = Charset == ANSI_CHARSET;
  BaseSize = western ? 8 : 10;
  FixedFace = western ? "Lucida Console" : "Courier New";
  const std::string listFace = western ? "Tahoma" : "Courier New";
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  LOGFONTA lf = metrics.lfMessageFont;
  Message = CreateFontIndirectA(&lf);
  lf.lfWeight = FW_BOLD;
  Bold = CreateFontIndirectA(&lf);
  lf.lfUnderline = TRUE;
  LinkFont = CreateFontIndirectA(&lf);
  HDC screen = GetDC(nullptr);
  const int height = -MulDiv(BaseSize, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(nullptr, screen);
  Fixed = CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, static_cast<DWORD>(Charset), OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, FixedFace.c_str());
  List = CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, static_cast<DWORD>(Charset), OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, listFace.c_str());
}

TDialogFonts::~TDialogFonts() {
  for (HFONT f : {Message, Bold, LinkFont, Fixed, List})
    if (f != nullptr) DeleteObject(f);
}

void ReportDialogError(const char* section, const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ReportInternalError(section, e.what());
  } catch (...) {
    ReportInternalError(section, "General internal error.");
  }
}

int ApplyCaptionStyle(HWND wnd, std::uint16_t dialogOptions, bool smallCaption) {
  if (((dialogOptions >> 5) & 1u) != 0)
    SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!smallCaption) {
    SetWindowLongA(wnd, GWL_EXSTYLE, GetWindowLongA(wnd, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
    SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  }
  return GetSystemMetrics(smallCaption ? SM_CYSMCAPTION : SM_CYCAPTION);
}

namespace {

struct TOwnWindows {
  static BOOL CALLBACK Visit(HWND wnd, LPARAM list) {
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(list)->push_back(wnd);
    return TRUE;
  }
};

}  // namespace

void TStayInFront::Start(HWND wnd, std::uint16_t dialogOptions) {
  wnd_ = wnd;
  topMost_ = ((dialogOptions >> 5) & 1u) != 0;
  ownWindows_.clear();
  EnumWindows(&TOwnWindows::Visit, reinterpret_cast<LPARAM>(&ownWindows_));
  SetTimer(wnd, kTimerId, kIntervalMs, nullptr);
}

void TStayInFront::Stop() {
  if (wnd_ != nullptr) KillTimer(wnd_, kTimerId);
  wnd_ = nullptr;
}

bool TStayInFront::OnTimer(WPARAM timerId) {
  if (timerId != kTimerId || wnd_ == nullptr) return false;
  HWND front = GetForegroundWindow();
  if (!topMost_ && front != wnd_ && front != nullptr &&
      std::find(ownWindows_.begin(), ownWindows_.end(), front) != ownWindows_.end())
    SetForegroundWindow(wnd_);
  return true;
}

}  // namespace cv
