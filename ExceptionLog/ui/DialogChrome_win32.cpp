/*
 * Makes the dialogs' fonts, applies their caption style, paints the flat caption and runs their
 * timers. TDialogFonts picks faces and sizes from the system's ANSI code page and metrics, and it
 * deletes the fonts it made. Once attached with on, TFlatCaption takes over the non-client
 * messages and repaints the whole frame after the system has updated its state. TDialogTimers
 * starts a first-tick timer, an optional idle-second timer and a TStayInFront; its OnTimer sorts
 * each WM_TIMER among them by id. Start comes before the first WM_TIMER, and Stop before the
 * window goes.
 */
#include "ExceptionLog/ui/DialogChrome.h"

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/ui/DialogLayout.h"
#include "runtime/SystemLibraries.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace cv {

TDialogFonts::TDialogFonts() {
  CHARSETINFO info{};
  const UINT codePage = GetACP();
  // With TCI_SRCCODEPAGE the code page itself travels in the pointer argument. If the call fails,
  // Charset stays 0, which is ANSI_CHARSET, so the Western sizes and faces are used.
  if (Gdi32().TranslateCharsetInfo(reinterpret_cast<DWORD*>(static_cast<std::uintptr_t>(codePage)), &info, TCI_SRCCODEPAGE))
    Charset = static_cast<int>(info.ciCharset);
  const bool western = Charset == ANSI_CHARSET;
  BaseSize = western ? 8 : 10;
  FixedFace = western ? "Lucida Console" : "Courier New";
  const std::string listFace = western ? "Tahoma" : "Courier New";
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  User32().SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  LOGFONTA caption = metrics.lfCaptionFont;
  caption.lfWeight = FW_BOLD;
  caption.lfCharSet = static_cast<BYTE>(Charset);
  caption.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
  // lstrcpynA stops at LF_FACESIZE with the zero included, so the face name always fits.
  lstrcpynA(caption.lfFaceName, western ? "Verdana" : "MS Sans Serif", LF_FACESIZE);
  Caption = Gdi32().CreateFontIndirectA(&caption);
  // The chain depends on order: lf gains an underline, loses it, turns bold, then gains the
  // underline again. That gives Message, Underlined, Bold and a bold underlined LinkFont.
  LOGFONTA lf = metrics.lfMessageFont;
  Message = Gdi32().CreateFontIndirectA(&lf);
  lf.lfUnderline = TRUE;
  Underlined = Gdi32().CreateFontIndirectA(&lf);
  lf.lfUnderline = FALSE;
  lf.lfWeight = FW_BOLD;
  Bold = Gdi32().CreateFontIndirectA(&lf);
  lf.lfUnderline = TRUE;
  LinkFont = Gdi32().CreateFontIndirectA(&lf);
  HDC screen = User32().GetDC(nullptr);
  // A negative height asks for the character height; for example, size 8 at 96 dpi gives
  // -MulDiv(8, 96, 72) = -11, since MulDiv rounds 10.67.
  const int height = -MulDiv(BaseSize, Gdi32().GetDeviceCaps(screen, LOGPIXELSY), 72);
  User32().ReleaseDC(nullptr, screen);
  Fixed = Gdi32().CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, static_cast<DWORD>(Charset), OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, FixedFace.c_str());
  List = Gdi32().CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, static_cast<DWORD>(Charset), OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, listFace.c_str());
}

TDialogFonts::~TDialogFonts() {
  for (HFONT f : {Caption, Message, Underlined, Bold, LinkFont, Fixed, List})
    if (f != nullptr) Gdi32().DeleteObject(f);
}

// Rethrowing inside a try is how the stored exception's type is recovered. Both handlers end in
// ReportInternalError, so nothing leaves this noexcept function.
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
  // Bit 5 of dialogOptions; SWP_NOACTIVATE changes only the z-order and does not take the focus.
  if (((dialogOptions >> 5) & 1u) != 0)
    User32().SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!smallCaption) {
    // A frame style change takes effect only after SetWindowPos with SWP_FRAMECHANGED, which makes
    // the system recompute the non-client area.
    User32().SetWindowLongA(wnd, GWL_EXSTYLE, User32().GetWindowLongA(wnd, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
    User32().SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  }
  return User32().GetSystemMetrics(smallCaption ? SM_CYSMCAPTION : SM_CYCAPTION);
}

void TFlatCaption::Attach(HWND wnd, HFONT captionFont, bool on) {
  wnd_ = wnd;
  font_ = captionFont;
  on_ = on;
  active_ = true;
}

bool TFlatCaption::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  if (!on_ || wnd_ == nullptr) return false;
  switch (msg) {
    case WM_NCPAINT:
      // The system's own frame is not drawn at all; 0 is the answer that ends WM_NCPAINT.
      Paint();
      result = 0;
      return true;
    case WM_NCACTIVATE:
      active_ = wp != FALSE;
      // The system keeps its activation state; -1: it draws no caption of its own.
      User32().DefWindowProcA(wnd_, WM_NCACTIVATE, wp, -1);
      Paint();
      result = TRUE;
      return true;
    case WM_SETTEXT:
      // The default procedure stores the text and gives the result. The system may draw its
      // caption while doing so, hence the repaint after it.
      result = User32().DefWindowProcA(wnd_, WM_SETTEXT, wp, lp);
      Paint();
      return true;
    default:
      return false;
  }
}

void TFlatCaption::Paint() {
  if (!on_ || wnd_ == nullptr || !User32().IsWindowVisible(wnd_)) return;
  RECT window{};
  User32().GetWindowRect(wnd_, &window);
  const int width = window.right - window.left, height = window.bottom - window.top;
  RECT client{};
  User32().GetClientRect(wnd_, &client);
  POINT origin{0, 0};
  User32().ClientToScreen(wnd_, &origin);
  // The client area's offset inside the window rectangle: cx is the left border's thickness, and
  // cy the top border plus the caption.
  const int cx = origin.x - window.left, cy = origin.y - window.top;
  const RECT inner{cx, cy, cx + client.right, cy + client.bottom};

  HDC dc = User32().GetWindowDC(wnd_);
  if (dc == nullptr) return;
  // Everything below is drawn in window coordinates. The client area is cut out of the clip
  // region, so only the frame is painted.
  Gdi32().ExcludeClipRect(dc, inner.left, inner.top, inner.right, inner.bottom);
  const auto fill = [dc](const RECT& r, COLORREF c) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    HBRUSH b = Gdi32().CreateSolidBrush(c);
    User32().FillRect(dc, &r, b);
    Gdi32().DeleteObject(b);
  };
  const auto frame = [dc](const RECT& r, COLORREF c) {
    HBRUSH b = Gdi32().CreateSolidBrush(c);
    User32().FrameRect(dc, &r, b);
    Gdi32().DeleteObject(b);
  };
  // The border between the frames.
  fill(RECT{0, 0, width, height}, active_ ? RGB(128, 128, 128) : RGB(96, 96, 96));
  // The bar: the side border is as thick at the top; the bar ends on the client's frame.
  const RECT bar{cx, cx, inner.right, cy - 1};
  // For example, with cx = 4 and cy = 26 the bar runs from y 4 to 25, and row 25 is where the
  // client's frame is drawn.
  const std::vector<TRgb> shades = FlatCaptionShades(bar.bottom - bar.top, active_);
  // Each shade fills a rectangle inset 2 more pixels from top and bottom, so the later, darker
  // shades cover a narrower middle band. A bar 20 high takes 5 shades, the last one inset 8.
  for (std::size_t i = 0; i < shades.size(); ++i) {
    const int in = static_cast<int>(2 * i);
    fill(RECT{bar.left, bar.top + in, bar.right, bar.bottom - in}, RGB(shades[i].R, shades[i].G, shades[i].B));
  }
  char text[512] = {};
  const int n = User32().GetWindowTextA(wnd_, text, sizeof text);
  if (n > 0 && bar.bottom > bar.top) {
    // Without a caption font the stock GUI font is used; the old object goes back before the DC is
    // released.
    HGDIOBJ old = Gdi32().SelectObject(dc, font_ != nullptr ? static_cast<HGDIOBJ>(font_) : Gdi32().GetStockObject(DEFAULT_GUI_FONT));
    Gdi32().SetBkMode(dc, TRANSPARENT);
    RECT r{bar.left + 6, bar.top, bar.right - 6, bar.bottom};
    const UINT flags = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
    if (active_) {
      // The shadow is the same text one pixel to the right, drawn first in dark grey.
      RECT shadow{r.left + 1, r.top, r.right + 1, r.bottom};
      Gdi32().SetTextColor(dc, RGB(34, 34, 34));
      User32().DrawTextA(dc, text, n, &shadow, flags);
      Gdi32().SetTextColor(dc, RGB(255, 255, 255));
    } else {
      Gdi32().SetTextColor(dc, RGB(224, 224, 224));
    }
    User32().DrawTextA(dc, text, n, &r, flags);
    Gdi32().SelectObject(dc, old);
  }
  const COLORREF dark = active_ ? RGB(64, 64, 64) : RGB(48, 48, 48);
  // The frames come last, so the bar and the border cannot paint over them.
  frame(RECT{0, 0, width, height}, dark);
  frame(RECT{inner.left - 1, inner.top - 1, inner.right + 1, inner.bottom + 1}, dark);
  User32().ReleaseDC(wnd_, dc);
}

namespace {

struct TOwnWindows {
  static BOOL CALLBACK Visit(HWND wnd, LPARAM list) {
    DWORD pid = 0;
    User32().GetWindowThreadProcessId(wnd, &pid);
    // Only windows of this process are kept; returning TRUE lets EnumWindows go on through all the
    // top-level windows.
    if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(list)->push_back(wnd);
    return TRUE;
  }
};

}  // namespace

void TStayInFront::Start(HWND wnd, std::uint16_t dialogOptions) {
  wnd_ = wnd;
  topMost_ = ((dialogOptions >> 5) & 1u) != 0;
  ownWindows_.clear();
  // The list is a snapshot taken here, so our windows made later are not in it.
  User32().EnumWindows(&TOwnWindows::Visit, reinterpret_cast<LPARAM>(&ownWindows_));
  User32().SetTimer(wnd, kTimerId, kIntervalMs, nullptr);
}

void TStayInFront::Stop() {
  if (wnd_ != nullptr) User32().KillTimer(wnd_, kTimerId);
  wnd_ = nullptr;
}

bool TStayInFront::OnTimer(WPARAM timerId) {
  if (timerId != kTimerId || wnd_ == nullptr) return false;
  HWND front = User32().GetForegroundWindow();
  // The foreground is taken back only from another of our listed windows. A top-most window needs
  // no help, and other processes' windows are left alone.
  if (!topMost_ && front != wnd_ && front != nullptr &&
      std::find(ownWindows_.begin(), ownWindows_.end(), front) != ownWindows_.end())
    User32().SetForegroundWindow(wnd_);
  // True for this timer's id even when nothing was done, so the caller knows the message is
  // handled.
  return true;
}

void TDialogTimers::Start(HWND wnd, int autoCloseSeconds, std::uint16_t dialogOptions) {
  wnd_ = wnd;
  autoCloseSeconds_ = autoCloseSeconds;
  idle_ = 0;
  // The first tick comes about 1 ms later, once the message loop runs.
  User32().SetTimer(wnd, kFirstTick, 1, nullptr);
  // No idle timer runs when autoCloseSeconds is 0 or less, so IdleTimeOut never comes.
  if (autoCloseSeconds > 0) User32().SetTimer(wnd, kIdleSecond, 1000, nullptr);
  stayInFront_.Start(wnd, dialogOptions);
}

void TDialogTimers::Stop() {
  if (wnd_ != nullptr)
    for (UINT_PTR t : {kFirstTick, kIdleSecond}) User32().KillTimer(wnd_, t);
  stayInFront_.Stop();
}

TDialogTimers::TTick TDialogTimers::OnTimer(WPARAM timerId, bool countIdle) {
  if (timerId == kFirstTick) {
    // The timer is one-shot: it is killed at once and set again only for the retry.
    User32().KillTimer(wnd_, kFirstTick);
    // Not on the screen yet: one more tick (its paint then comes first).
    if (!painted_ && !User32().IsWindowVisible(wnd_)) {
      User32().ShowWindow(wnd_, SW_SHOWNORMAL);
      User32().SetTimer(wnd_, kFirstTick, 1, nullptr);
    } else if (!painted_) {
      return TTick::NeverPainted;
    }
  } else if (timerId == kIdleSecond) {
    // ++idle_ runs only when countIdle is true. With 30 seconds, the 30th counted tick returns
    // IdleTimeOut, and ResetIdle starts the count again.
    if (countIdle && ++idle_ >= autoCloseSeconds_) return TTick::IdleTimeOut;
  } else {
    // Any other id goes to the stay-in-front timer, which ignores ids that are not its own.
    stayInFront_.OnTimer(timerId);
  }
  return TTick::None;
}

}  // namespace cv
