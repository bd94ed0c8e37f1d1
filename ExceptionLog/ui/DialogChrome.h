// What every window of the library's dialogs shares: the fonts, the caption style
// that DialogOptions asks for, and the stay-in-front timer. Win32.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "runtime/SystemLibraries.h"

namespace cv {

// The dialog background of the library's own graphic style (DialogOptions bit 6).
constexpr COLORREF kFlatGrey = RGB(212, 208, 200);

// The dialogs' fonts, made when a dialog opens and deleted with this object. A
// Western code page takes the base size 8 with "Lucida Console" and "Tahoma" for the
// fixed and list fonts, any other the size 10 with "Courier New" for both.
struct TDialogFonts {
  // Caption: the flat look's caption bar ("Verdana", or "MS Sans Serif" outside the
  // Western code page), as high as the system's caption font, bold.
  HFONT Caption = nullptr;
  HFONT Message = nullptr, Bold = nullptr, LinkFont = nullptr, Underlined = nullptr, Fixed = nullptr, List = nullptr;
  int Charset = 0, BaseSize = 8;
  std::string FixedFace;

  TDialogFonts();
  ~TDialogFonts();
  TDialogFonts(const TDialogFonts&) = delete;
  TDialogFonts& operator=(const TDialogFonts&) = delete;
};

// An exception caught in a dialog's window procedure, told as an internal error of
// section (it must not unwind through the system's frames).
void ReportDialogError(const char* section, const std::exception_ptr& error) noexcept;

// The caption style of a dialog window just made from a template with the
// tool-window extended style: top-most with DialogOptions bit 5; the small caption
// only when smallCaption (bit 6, and a dialog that may have it), else the tool-window
// style goes and the normal caption is drawn. Returns the caption height in use.
int ApplyCaptionStyle(HWND wnd, std::uint16_t dialogOptions, bool smallCaption);

// The caption bar the flat look (DialogOptions bit 6) paints over the window's own:
// a bar that darkens towards its middle, a dark frame around the window and around
// the client area, a grey border between them and the window's text in the caption
// font, white over a shadow while the window is active.
class TFlatCaption {
 public:
  // on: the window has the flat look; otherwise nothing is painted or handled.
  void Attach(HWND wnd, HFONT captionFont, bool on);
  bool On() const noexcept { return on_; }
  // WM_NCPAINT, WM_NCACTIVATE and WM_SETTEXT (the system draws its caption on all
  // three): true when the message was answered here, with its result.
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
  void Paint();

 private:
  HWND wnd_ = nullptr;
  HFONT font_ = nullptr;
  bool on_ = false;
  bool active_ = true;
};

// A dialog procedure's answer to a message TFlatCaption took.
inline INT_PTR DialogAnswer(HWND dialog, LRESULT result) {
  User32().SetWindowLongPtrA(dialog, DWLP_MSGRESULT, result);
  return TRUE;
}

// The stay-in-front timer (id 3, every 10 ms). When it starts, the top-level windows
// of this process are listed; on each tick, unless the window is top-most anyway
// (DialogOptions bit 5), the window takes the foreground back from any of the listed
// windows. Windows of other processes, and ours made later, may stay in front.
class TStayInFront {
 public:
  static constexpr UINT_PTR kTimerId = 3;
  static constexpr UINT kIntervalMs = 10;

  void Start(HWND wnd, std::uint16_t dialogOptions);
  void Stop();
  // WM_TIMER: true when the timer was this one (and the tick is done).
  bool OnTimer(WPARAM timerId);

 private:
  HWND wnd_ = nullptr;
  bool topMost_ = false;
  std::vector<HWND> ownWindows_;
};

// The timers each dialog of a report runs: a first tick that shows the window when the
// system has not (and gives up on a window that never paints), the count of idle
// seconds for DialogOptions' auto-close, and the stay-in-front timer.
class TDialogTimers {
 public:
  // What a tick asks of the dialog.
  enum class TTick { None, NeverPainted, IdleTimeOut };

  void Start(HWND wnd, int autoCloseSeconds, std::uint16_t dialogOptions);
  void Stop();
  void NotePainted() { painted_ = true; }
  bool Painted() const { return painted_; }
  // Any input of the user starts the idle count again.
  void ResetIdle() { idle_ = 0; }
  // WM_TIMER; countIdle false leaves the idle count as it is (a box of the dialog is
  // open).
  TTick OnTimer(WPARAM timerId, bool countIdle = true);

 private:
  static constexpr UINT_PTR kFirstTick = 1, kIdleSecond = 2;
  HWND wnd_ = nullptr;
  int autoCloseSeconds_ = 0;
  int idle_ = 0;
  bool painted_ = false;
  TStayInFront stayInFront_;
};

}  // namespace cv
