// The send-progress window and the process-wide progress state the delivering code
// reaches it through.
#include "ExceptionLog/ui/SendProgress.h"

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/ui/DialogBitmaps.h"
#include "ExceptionLog/ui/DialogChrome.h"
#include "ExceptionLog/ui/DialogLayout.h"
#include "runtime/ModalDialog.h"
#include "runtime/SystemLibraries.h"
#include "runtime/Thread.h"

namespace cv {

namespace {

enum : int { idStatus = 100, idBar = 101 };

// Waits of the delivering side. Hiding or destroying a window, Wine's X11 driver
// waits up to two seconds for the window manager: the window's end may take that long.
constexpr DWORD kReadyStepMs = 50;
constexpr DWORD kCloseWaitMs = 5000;
constexpr UINT kMessageTimeoutMs = 5000;
// The template's height was laid out for a caption of this many pixels.
constexpr int kDesignCaption = 18;

// What the window needs of the request, copied: the window may outlive the call.
struct TWindowSettings {
  std::uint16_t DialogOptions = 0;
  std::string Caption;
  bool StayInFront = true;
  bool SmallCaption = false;
};

// The progress state. The delivering thread owns the opening's fields; the window's
// thread writes only the atomics.
struct TProgressState {
  std::atomic<HWND> Window{nullptr};
  std::atomic<bool> Ready{false};
  // Set by the closing: a window that appears after it ends itself at once.
  std::atomic<bool> CloseRequested{false};
  std::atomic<int> Current{0}, Total{0};
  bool Opened = false;  // a window was asked for and not closed yet
  bool OnCallingThread = false;
  DWORD CallingThreadId = 0;
  HANDLE ModalThread = nullptr;  // our own handle to the TSendDialogThread's thread
  std::string StatusPrefix;
  std::atomic<void (*)()> OpeningHook{nullptr};
};

TProgressState& State() {
  static TProgressState& state = *new TProgressState();  // a report may be the first to use it
  return state;
}

DialogTemplate ServerTemplate() {
  DialogTemplate t(WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, 174, 34,
                   "Send.");
  t.AddItem(PROGRESS_CLASSA, idBar, "", WS_VISIBLE, 31, 16, 136, 10);
  t.AddItem(DialogItemClass::Static, idStatus, "...", WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 31, 6, 136,
            10);
  return t;
}

class TSendProgressWindow {
 public:
  TSendProgressWindow(TWindowSettings settings, bool modal) : settings_(std::move(settings)), modal_(modal) {}
  ~TSendProgressWindow() {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(send_), static_cast<HGDIOBJ>(background_)})
      if (o != nullptr) Gdi32().DeleteObject(o);
  }
  TSendProgressWindow(const TSendProgressWindow&) = delete;
  TSendProgressWindow& operator=(const TSendProgressWindow&) = delete;

  void RunModal() {
    const DialogTemplate t = ServerTemplate();
    User32().DialogBoxIndirectParamA(GetModuleHandleA(nullptr), t.Data(), nullptr, &Proc, reinterpret_cast<LPARAM>(this));
  }

  // The window, or null; a window made deletes its object when it is destroyed.
  static HWND CreateModeless(TWindowSettings settings) {
    auto self = std::make_unique<TSendProgressWindow>(std::move(settings), false);
    const DialogTemplate t = ServerTemplate();
    HWND wnd = User32().CreateDialogIndirectParamA(GetModuleHandleA(nullptr), t.Data(), nullptr, &Proc,
                                          reinterpret_cast<LPARAM>(self.get()));
    if (wnd == nullptr) return nullptr;
    self.release()->deleteOnDestroy_ = true;
    User32().ShowWindow(wnd, SW_SHOW);
    User32().UpdateWindow(wnd);
    return wnd;
  }

 private:
  static INT_PTR CALLBACK Proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) User32().SetWindowLongPtrA(wnd, DWLP_USER, lp);
    auto* self = reinterpret_cast<TSendProgressWindow*>(User32().GetWindowLongPtrA(wnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    INT_PTR result = FALSE;
    try {
      result = self->Message(wnd, msg, wp, lp);
    } catch (...) {
      ReportDialogError("SendProgress", std::current_exception());
    }
    if (msg == WM_NCDESTROY) {
      User32().SetWindowLongPtrA(wnd, DWLP_USER, 0);
      if (self->deleteOnDestroy_) delete self;
    }
    return result;
  }

  void End(HWND wnd) {
    if (modal_)
      User32().EndDialog(wnd, IDOK);
    else
      User32().DestroyWindow(wnd);
  }

  void Open(HWND wnd);
  INT_PTR Message(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);

  TWindowSettings settings_;
  bool modal_;
  bool deleteOnDestroy_ = false;
  std::unique_ptr<TDialogFonts> fonts_;
  HBITMAP send_ = nullptr;
  HBRUSH background_ = nullptr;
  TStayInFront stayInFront_;
  TFlatCaption flatCaption_;
  int dpi_ = 96;
};

void TSendProgressWindow::Open(HWND wnd) {
  HDC screen = User32().GetDC(nullptr);
  dpi_ = Gdi32().GetDeviceCaps(screen, LOGPIXELSY);
  User32().ReleaseDC(nullptr, screen);

  RECT client{};
  User32().GetClientRect(wnd, &client);
  const int caption = ApplyCaptionStyle(wnd, settings_.DialogOptions, settings_.SmallCaption);
  RECT outer{};
  User32().GetWindowRect(wnd, &outer);
  const int width = outer.right - outer.left;
  const int designHeight = client.bottom + 2 * User32().GetSystemMetrics(SM_CYFIXEDFRAME) + kDesignCaption;
  const int height = designHeight + caption - kDesignCaption;
  User32().SetWindowPos(wnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  fonts_ = std::make_unique<TDialogFonts>();
  User32().SetWindowTextA(wnd, settings_.Caption.c_str());
  // The library's own caption bar goes with its small caption.
  flatCaption_.Attach(wnd, fonts_->Caption, settings_.SmallCaption);
  User32().SendDlgItemMessageA(wnd, idStatus, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Message), FALSE);
  User32().SendDlgItemMessageA(wnd, idBar, PBM_SETRANGE32, 0, 100);
  send_ = MakeDialogBitmap(TDialogBitmap::Send);
  if (HasBit(settings_.DialogOptions, DialogOption::OwnGraphicStyle)) background_ = Gdi32().CreateSolidBrush(kFlatGrey);

  if (settings_.StayInFront) {
    stayInFront_.Start(wnd, settings_.DialogOptions);
  } else {
    // Out of the way while the program goes on: the work area's bottom-right corner.
    RECT work{};
    User32().SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    User32().SetWindowPos(wnd, nullptr, work.right - width, work.bottom - height, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

INT_PTR TSendProgressWindow::Message(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  TProgressState& state = State();
  if (LRESULT answer = 0; flatCaption_.OnMessage(msg, wp, lp, answer)) return DialogAnswer(wnd, answer);
  switch (msg) {
    case WM_INITDIALOG:
      state.Window.store(wnd);
      // Closed before it was there: it ends at once (the closing may have found no
      // window to send its message to).
      if (state.CloseRequested.load()) {
        End(wnd);
        return FALSE;
      }
      Open(wnd);
      return TRUE;
    case WM_WINDOWPOSCHANGED:
      // Ready once shown: under Wine a dialog with a static as its only control may get
      // the focus only while it closes.
      if ((reinterpret_cast<const WINDOWPOS*>(lp)->flags & SWP_SHOWWINDOW) != 0) state.Ready.store(true);
      return FALSE;
    case WM_SETFOCUS:
      state.Ready.store(true);
      return FALSE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = User32().BeginPaint(wnd, &ps);
      DrawTransparentBitmap(dc, send_, ScaleToDpi(8, dpi_), ScaleToDpi(8, dpi_));
      User32().EndPaint(wnd, &ps);
      return TRUE;
    }
    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(background_);  // null: the default background
    case WM_CTLCOLORSTATIC:
      if (background_ == nullptr) return FALSE;
      Gdi32().SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      Gdi32().SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
      return reinterpret_cast<INT_PTR>(background_);
    case WM_TIMER:
      return stayInFront_.OnTimer(wp) ? TRUE : FALSE;
    case WM_DESTROY: {
      stayInFront_.Stop();
      HWND self = wnd;
      state.Window.compare_exchange_strong(self, nullptr);
      return FALSE;
    }
    default:
      if (msg == kSendProgressCloseMessage) {
        End(wnd);
        return TRUE;
      }
      return FALSE;
  }
}

// Runs the window modally; freed when it ends.
class TSendDialogThread : public Thread {
 public:
  explicit TSendDialogThread(TWindowSettings settings) : Thread(true), settings_(std::move(settings)) {
    FreeOnTerminate = true;
  }

 protected:
  void Execute() override {
    if (void (*hook)() = State().OpeningHook.load()) hook();
    if (State().CloseRequested.load()) return;
    TSendProgressWindow window(settings_, true);
    window.RunModal();
  }

 private:
  TWindowSettings settings_;
};

// Sends to the window with a bound, so that a window thread that stopped answering
// cannot hold the delivery for ever.
LRESULT SendBounded(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  DWORD_PTR result = 0;
  User32().SendMessageTimeoutA(wnd, msg, wp, lp, SMTO_NORMAL, kMessageTimeoutMs, &result);
  return static_cast<LRESULT>(result);
}

bool PumpAllowed(const TProgressState& state) {
  return state.Opened && state.OnCallingThread && state.CallingThreadId == GetCurrentThreadId();
}

void SetStatusText(const std::string& text) {
  TProgressState& state = State();
  HWND wnd = state.Window.load();
  if (wnd == nullptr) return;
  PumpSendProgressMessages();
  SendBounded(User32().GetDlgItem(wnd, idStatus), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  PumpSendProgressMessages();
}

}  // namespace

bool ShowSendProgressWindow(const TSendProgressRequest& request) {
  CloseSendProgressWindow();
  TProgressState& state = State();
  state.Window.store(nullptr);
  state.Ready.store(false);
  state.CloseRequested.store(false);
  state.Current.store(0);
  state.Total.store(0);
  state.Opened = false;
  state.OnCallingThread = false;
  state.CallingThreadId = 0;

  const TCorvaneModuleOptions* options = request.Options;
  if (options == nullptr || !SendProgressWanted(options->SendOptions(), options->EmailSendMode(),
                                              options->WebSendMode(), request.DesktopApplication))
    return false;

  try {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ComCtl32().InitCommonControlsEx(&controls);
    TWindowSettings settings;
    settings.DialogOptions = options->DialogOptions();
    settings.Caption = options->GetCustomText(TCustomText::SendCaption);
    settings.StayInFront = request.StayInFront;
    settings.SmallCaption =
        HasBit(settings.DialogOptions, DialogOption::OwnGraphicStyle) && request.DialogTypeInForce != 2;
    state.StatusPrefix = options->GetCustomText(TCustomText::SendStatusPrefix);
    state.OnCallingThread = request.OnCallingThread;
    state.CallingThreadId = GetCurrentThreadId();

    if (request.OnCallingThread) {
      if (TSendProgressWindow::CreateModeless(std::move(settings)) == nullptr) return false;
      state.Opened = true;
    } else {
      auto* thread = new TSendDialogThread(std::move(settings));
      HANDLE own = nullptr;
      DuplicateHandle(GetCurrentProcess(), thread->Handle(), GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0);
      state.ModalThread = own;
      state.Opened = true;
      thread->Start();
    }
  } catch (...) {
    // No window then: the delivery goes on without one.
    ReportDialogError("SendProgress", std::current_exception());
    if (state.ModalThread != nullptr) CloseHandle(state.ModalThread);
    state.ModalThread = nullptr;
    state.Opened = false;
    return false;
  }

  for (DWORD waited = 0; !state.Ready.load() && waited < request.ReadyTimeoutMs; waited += kReadyStepMs) {
    PumpSendProgressMessages();
    if (state.ModalThread != nullptr && WaitForSingleObject(state.ModalThread, 0) == WAIT_OBJECT_0) break;
    Sleep(kReadyStepMs);
  }
  return SendProgressShown();
}

bool SendProgressShown() {
  TProgressState& state = State();
  HWND wnd = state.Window.load();
  return wnd != nullptr && state.Ready.load() && User32().IsWindow(wnd);
}

void SetSendProgressCounter(int current, int total) {
  State().Current.store(current);
  State().Total.store(total);
}

void SetSendProgressStatus(const std::string& text) {
  const TProgressState& state = State();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, " %d/%d: ", state.Current.load(), state.Total.load());
  SetStatusText(state.StatusPrefix + prefix + text);
}

void SetSendProgressStatusPlain(const std::string& text) { SetStatusText(text); }

void SetSendProgressPosition(int percent) {
  HWND wnd = State().Window.load();
  if (wnd == nullptr) return;
  SendBounded(User32().GetDlgItem(wnd, idBar), PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void CloseSendProgressWindow() {
  TProgressState& state = State();
  // A window whose thread did not end in time is still closed by a later call.
  if (!state.Opened && state.Window.load() == nullptr) return;
  state.CloseRequested.store(true);
  if (HWND wnd = state.Window.load()) {
    if (state.OnCallingThread && state.CallingThreadId == GetCurrentThreadId())
      User32().SendMessageA(wnd, kSendProgressCloseMessage, 0, 0);
    else
      User32().PostMessageA(wnd, kSendProgressCloseMessage, 0, 0);
  }
  if (state.ModalThread != nullptr) {
    WaitForSingleObject(state.ModalThread, kCloseWaitMs);
    CloseHandle(state.ModalThread);
    state.ModalThread = nullptr;
  } else if (state.OnCallingThread) {
    // Ended on another thread than its own: its thread destroys it when it next pumps.
    for (DWORD waited = 0; state.Window.load() != nullptr && waited < kCloseWaitMs; waited += kReadyStepMs)
      Sleep(kReadyStepMs);
  }
  state.Opened = false;
  state.Ready.store(false);
}

void PumpSendProgressMessages() {
  if (!PumpAllowed(State())) return;
  MSG msg;
  while (User32().PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    try {
      User32().TranslateMessage(&msg);
      User32().DispatchMessageA(&msg);
    } catch (...) {
      // Whatever a window of this thread raised is not the delivery's concern.
    }
  }
}

void SetSendProgressOpeningHook(void (*hook)()) { State().OpeningHook.store(hook); }

}  // namespace cv
