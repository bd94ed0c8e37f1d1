// The send-progress window: a status line, a progress bar and the send picture
// while a report is delivered. The delivering code writes into it only through
// window messages, so the window has a message loop of its own: a modal dialog on a
// thread of its own (TSendDialogThread), or a modeless window on the calling thread
// when the exception is handled there and the caller pumps its messages. One window
// per process at a time. Win32.
#pragma once

#include <cstdint>
#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cv {

// The private message on which the window ends itself.
constexpr unsigned kSendProgressCloseMessage = 2258;  // 0x08D2

struct TSendProgressRequest {
  // DialogOptions (caption style), custom texts 110 (caption) and 111 (the status
  // prefix), SendOptions and the send modes (whether a window is shown at all).
  const TCorvaneModuleOptions* Options = nullptr;
  // Keep in front with the stay-in-front timer while delivery blocks the program;
  // false: the window sits in the bottom-right corner of the work area (same size).
  bool StayInFront = true;
  // true: a modeless window without owner on this thread (the caller pumps its
  // messages); false: a TSendDialogThread runs it modally.
  bool OnCallingThread = false;
  // false for a console or web-server application: no window.
  bool DesktopApplication = true;
  // The dialog type in force: the classic dialog (2) keeps the standard caption even
  // with DialogOptions bit 6.
  std::uint8_t DialogTypeInForce = 3;
  // How long the opening waits for the window to be ready before it goes on.
  std::uint32_t ReadyTimeoutMs = 2000;
};

// Zeroes the progress state, closes a window still open from an earlier call, then
// opens the window unless SendOptions bit 0 is clear, both EmailSendMode and
// WebSendMode are 0, or not a desktop application. Waits (50 ms steps) until the
// window is ready (shown, or it has the focus), at most ReadyTimeoutMs, then returns
// whether a window is shown. A window not ready by then may still appear: the
// other calls reach it once it is there, and CloseSendProgressWindow ends it either way.
bool ShowSendProgressWindow(const TSendProgressRequest& request);
bool SendProgressShown();
// The counter of the status prefix (current item, number of items).
void SetSendProgressCounter(int current, int total);
// Status line (control 100): "<custom text 111> <current>/<total>: " + text.
void SetSendProgressStatus(const std::string& text);
void SetSendProgressStatusPlain(const std::string& text);
// The progress bar (control 101), in percent.
void SetSendProgressPosition(int percent);
// Sends kSendProgressCloseMessage; the window ends itself. Returns once the window is
// gone (the modal thread: waits a bounded time for it). Does nothing without a window.
void CloseSendProgressWindow();
// Only when the window runs on the calling thread: removes and dispatches the
// thread's pending messages (a WM_QUIT is removed but not dispatched; an exception
// while dispatching is swallowed).
void PumpSendProgressMessages();

// For tests: called on the window's thread just before the window is made, so that a
// test can hold the window back and see the opening's wait end on its own. Null: none.
void SetSendProgressOpeningHook(void (*hook)());

}  // namespace cv
