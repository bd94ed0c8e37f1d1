// A window with one button that crashes the program, and what the library makes of
// it: the click writes to an address nobody owns, the library reports the access
// violation to its log (crash_on_button.cvf beside the program), and the program
// carries on. A notification handler of the program's own also writes the class and
// message of every reported exception to crash_on_button.notify.txt beside it.
//
// With --click the program clicks the button itself once the window is up and closes
// the window a moment after the click has been handled, so a run needs nobody; it
// ends with exit code 3 when it is still running two minutes later.
#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Application.h"
#include "runtime/Controls.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The program's folder and file name without extension: "C:\dir\crash_on_button".
std::string ProgramPathWithoutExtension() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  const std::size_t slash = s.find_last_of("\\/");
  const std::size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
  return s;
}

// The global notification handler: it sees every exception before the library
// reports it. Leaving Handle as it is lets the report go ahead.
void OnExceptionNotify(cv::TCorvaneExceptionRecord& Record, bool& Handle) {
  (void)Handle;
  if (Record.ExceptionObject == nullptr) return;
  const std::string file = ProgramPathWithoutExtension() + ".notify.txt";
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fprintf(f, "%s: %s\r\n", Record.ExceptionObject->Description.ClassName.c_str(),
                 Record.ExceptionObject->Description.Message.c_str());
    std::fclose(f);
  }
}

constexpr int kIdCrash = 100;
constexpr UINT_PTR kClickTimer = 1;
constexpr UINT_PTR kCloseTimer = 2;

class TCrashForm : public Form {
 public:
  explicit TCrashForm(bool AutoClick)
      : Form("TCrashForm", "Crash on button", 200, 150, 320, 160),
        Crash(*this, kIdCrash, 100, 45, 110, 30, "Crash"),
        auto_click_(AutoClick) {
    Crash.OnClick = [](Control*) {
      // A real access violation: the write goes to the first page, which is never
      // mapped. Through a volatile pointer so the compiler keeps the write.
      volatile int* p = reinterpret_cast<volatile int*>(0x10);
      *p = 1;
    };
    // The click waits until the message loop runs, so the window is up by then.
    if (auto_click_) SetTimer(Handle(), kClickTimer, 500, nullptr);
  }

  Button Crash;

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override {
    if (Msg == WM_TIMER && WParam == kClickTimer) {
      KillTimer(Handle(), kClickTimer);
      // Sent, not posted: it returns when the click and the library's handling of
      // the exception it raised are done, and only then does the close timer start.
      SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
      SetTimer(Handle(), kCloseTimer, 500, nullptr);
      return 0;
    }
    if (Msg == WM_TIMER && WParam == kCloseTimer) {
      KillTimer(Handle(), kCloseTimer);
      Close();
      return 0;
    }
    return Form::WndProc(Msg, WParam, LParam);
  }

 private:
  bool auto_click_;
};

// An unattended run ends on its own even when something waits for a person (a
// message box of a program whose library is not active, for one).
DWORD WINAPI Watchdog(void*) {
  Sleep(120000);
  ExitProcess(3);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR CmdLine, int) {
  cv::GlobalHandlers().ExceptionNotify = &OnExceptionNotify;
  const bool autoClick = CmdLine != nullptr && std::strstr(CmdLine, "--click") != nullptr;
  if (autoClick) CloseHandle(CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));

  Application app;
  bool ran = false;
  GuardMessage(nullptr, [&] {
    TCrashForm form(autoClick);
    app.Run(form);
    ran = true;
  });
  return ran ? 0 : 1;
}
