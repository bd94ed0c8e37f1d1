// The send-progress window on the X display, opened in this process as the delivery
// opens it: modal on a thread of its own or modeless on the calling thread, kept in
// front or put in the work area's corner. The window is found through the system's
// window list, read through its controls and pixels, and saved as
// <build>/artifacts/send_progress_<name>.bmp.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include "tests/support/ScreenGrab.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/ui/SendProgress.h"

namespace {

using namespace cv;

constexpr std::uint16_t kDefaultDialogOptions = 0x018F;

constexpr std::uint16_t kStayOnTop = 1u << 5, kOwnStyle = 1u << 6;

std::string ClassOf(HWND w) {
  char name[64] = {};
  GetClassNameA(w, name, sizeof name);
  return name;
}

std::string TextOf(HWND w) {
  char text[512] = {};
  SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 5000, nullptr);
  return text;
}

// The dialog windows of this process captioned "Send.", shown or not.
std::vector<HWND> ProgressWindows() {
  std::vector<HWND> found;
  struct Visit {
    static BOOL CALLBACK One(HWND w, LPARAM p) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == GetCurrentProcessId() && ClassOf(w) == "#32770" && TextOf(w) == "Send.")
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
      return TRUE;
    }
  };
  EnumWindows(&Visit::One, reinterpret_cast<LPARAM>(&found));
  return found;
}

// This thread's messages: the window on the calling thread and the test's own window
// live here.
void Pump() {
  PumpSendProgressMessages();
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

bool WaitUntil(const std::function<bool()>& done, DWORD ms) {
  for (DWORD waited = 0;; waited += 20) {
    Pump();
    if (done()) return true;
    if (waited >= ms) return false;
    Sleep(20);
  }
}

// A window of the program that was there before the progress window opened: the one
// the stay-in-front timer takes the foreground back from.
class TProgramWindow {
 public:
  TProgramWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "SendProgressTestProgram";
    RegisterClassA(&wc);
    wnd_ = CreateWindowExA(0, wc.lpszClassName, "Program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 420, 300,
                           nullptr, nullptr, wc.hInstance, nullptr);
    WaitUntil([] { return false; }, 200);
  }
  ~TProgramWindow() {
    DestroyWindow(wnd_);
    Pump();
  }
  HWND Handle() const { return wnd_; }

 private:
  HWND wnd_ = nullptr;
};

using TShot = cvtest::TScreenGrab;

// A screen copy of the whole window, saved as <build>/artifacts/send_progress_<name>.bmp.
TShot Capture(HWND wnd, const std::string& name) {
  const TShot s = cvtest::GrabWindow(wnd);
  const std::string dir = std::string(CV_BUILD_DIR) + "/artifacts";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/send_progress_" + name + ".bmp";
  std::replace(file.begin(), file.end(), '/', '\\');
  s.SaveBmp(file);
  return s;
}

RECT ChildRect(HWND dialog, int id) {
  RECT r{};
  GetWindowRect(GetDlgItem(dialog, id), &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool Inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

struct TOptions {
  TCorvaneModuleOptions Options;
  explicit TOptions(std::uint16_t dialogOptions = kDefaultDialogOptions, std::uint16_t sendOptions = 0x0051,
                    std::uint8_t emailMode = 2, std::uint8_t webMode = 0) {
    Options.SetDialogOptions(dialogOptions);
    Options.SetSendOptions(sendOptions);
    Options.SetEmailSendMode(emailMode);
    Options.SetWebSendMode(webMode);
  }
};

TSendProgressRequest Request(const TCorvaneModuleOptions& options, bool onCallingThread, bool stayInFront = true) {
  TSendProgressRequest r;
  r.Options = &options;
  r.OnCallingThread = onCallingThread;
  r.StayInFront = stayInFront;
  return r;
}

// Every window the progress window left behind is gone, and its thread with it.
void ExpectClosed(DWORD windowThread) {
  EXPECT_FALSE(SendProgressShown());
  EXPECT_TRUE(ProgressWindows().empty());
  if (windowThread != GetCurrentThreadId()) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, windowThread);
    if (thread != nullptr) {
      EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the window's thread still runs";
      CloseHandle(thread);
    }
  }
}

// ---------------------------------------------------------------- one window, every way it opens

struct TOpenCase {
  const char* Name;
  bool OnCallingThread;
  bool StayInFront;
  std::uint16_t DialogOptions;
  std::uint8_t DialogType;
  bool TopMost, ToolWindow;
};

constexpr TOpenCase kOpenCases[] = {
    {"thread_front", false, true, kDefaultDialogOptions, 3, false, false},
    {"thread_corner", false, false, kDefaultDialogOptions, 3, false, false},
    {"calling_front", true, true, kDefaultDialogOptions, 3, false, false},
    {"calling_corner", true, false, kDefaultDialogOptions, 3, false, false},
    // Bit 5 makes it top-most; bit 6 gives it the small tool-window caption...
    {"thread_topmost_flat", false, true, kDefaultDialogOptions | kStayOnTop | kOwnStyle, 3, true, true},
    // ...except while the classic dialog is the type in force.
    {"calling_classic_flat", true, false, kDefaultDialogOptions | kOwnStyle, 2, false, false},
};

TEST(SendProgress, OpensShowsProgressAndCloses) {
  for (const TOpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.Name);
    TProgramWindow program;
    SetForegroundWindow(program.Handle());
    TOptions o(c.DialogOptions);
    TSendProgressRequest request = Request(o.Options, c.OnCallingThread, c.StayInFront);
    request.DialogTypeInForce = c.DialogType;

    ASSERT_TRUE(ShowSendProgressWindow(request));
    EXPECT_TRUE(SendProgressShown());
    const std::vector<HWND> windows = ProgressWindows();
    ASSERT_EQ(windows.size(), 1u);
    HWND wnd = windows[0];
    // A loaded machine may take longer than the opening's wait to show the window: the
    // opening goes on without it then, and the window still comes.
    for (int i = 0; i < 200 && !IsWindowVisible(wnd); ++i) {
      if (c.OnCallingThread) PumpSendProgressMessages();
      Sleep(50);
    }
    EXPECT_TRUE(IsWindowVisible(wnd));
    const DWORD windowThread = GetWindowThreadProcessId(wnd, nullptr);
    EXPECT_EQ(windowThread == GetCurrentThreadId(), c.OnCallingThread);

    // The client area is the template's 174 × 34 whatever caption the window got.
    RECT design{0, 0, 174, 34};
    MapDialogRect(wnd, &design);
    RECT client{};
    GetClientRect(wnd, &client);
    EXPECT_EQ(client.right, design.right);
    EXPECT_EQ(client.bottom, design.bottom);
    EXPECT_EQ(ClassOf(GetDlgItem(wnd, 100)), "Static");
    EXPECT_EQ(ClassOf(GetDlgItem(wnd, 101)), PROGRESS_CLASSA);
    EXPECT_TRUE(Inside(ChildRect(wnd, 100), client));
    EXPECT_TRUE(Inside(ChildRect(wnd, 101), client));

    const LONG ex = GetWindowLongA(wnd, GWL_EXSTYLE);
    EXPECT_EQ((ex & WS_EX_TOPMOST) != 0, c.TopMost);
    EXPECT_EQ((ex & WS_EX_TOOLWINDOW) != 0, c.ToolWindow);

    SetSendProgressCounter(1, 2);
    SetSendProgressStatus("Connected with server.");
    EXPECT_EQ(TextOf(GetDlgItem(wnd, 100)), "Message 1/2: Connected with server.");
    SetSendProgressPosition(40);
    EXPECT_EQ(SendMessageA(GetDlgItem(wnd, 101), PBM_GETPOS, 0, 0), 40);

    RECT window{};
    GetWindowRect(wnd, &window);
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const bool inCorner = window.right == work.right && window.bottom == work.bottom;
    EXPECT_EQ(inCorner, !c.StayInFront);

    // The program's window takes the foreground: kept in front, the progress window
    // takes it back; in the corner, it leaves it.
    SetForegroundWindow(program.Handle());
    if (c.StayInFront && !c.TopMost) {
      EXPECT_TRUE(WaitUntil([wnd] { return GetForegroundWindow() == wnd; }, 3000));
    }
    if (!c.StayInFront) {
      WaitUntil([] { return false; }, 300);
      EXPECT_EQ(GetForegroundWindow(), program.Handle());
    }

    WaitUntil([] { return false; }, 300);
    const TShot shot = Capture(wnd, c.Name);
    POINT origin{0, 0};
    ClientToScreen(wnd, &origin);
    const int dx = origin.x - window.left, dy = origin.y - window.top;
    // The send picture at (8, 8): its stamp is drawn, its transparent colour is not.
    const RECT picture{dx + 8, dy + 8, dx + 40, dy + 40};
    EXPECT_GT(shot.Count(picture, RGB(204, 0, 0)), 0);
    EXPECT_EQ(shot.Count(picture, RGB(255, 0, 255)), 0);
    EXPECT_EQ(shot.Count(RECT{0, 0, shot.W, shot.H}, RGB(255, 0, 255)), 0);
    // The library's own style paints the caption bar (not while the classic dialog
    // is in force): its first shade along the bar's top, the title in white or, for
    // an inactive window, light grey. (Wine draws a tool window's frame itself; the
    // others' are left to a window manager, and there is none.)
    const RECT bar{dx, dx, dx + client.right, dy - 1};
    const int barShades = shot.Count(bar, RGB(130, 154, 194)) + shot.Count(bar, RGB(151, 151, 151));
    const int titlePixels = shot.Count(bar, RGB(255, 255, 255)) + shot.Count(bar, RGB(224, 224, 224));
    if (c.ToolWindow) {
      EXPECT_GE(barShades, client.right) << "the bar's outer shade";
      EXPECT_GT(titlePixels, 10) << "the title";
      EXPECT_EQ(shot.At(0, (window.bottom - window.top) / 2) & 0xFFFFFF,
                shot.At(dx, dx) == RGB(130, 154, 194) ? RGB(64, 64, 64) : RGB(48, 48, 48))
          << "the window's frame";
    } else {
      EXPECT_LT(barShades, client.right / 2) << "the system's caption";
    }

    CloseSendProgressWindow();
    ExpectClosed(windowThread);
    EXPECT_FALSE(IsWindow(wnd));

    // Without a window every call does nothing.
    SetSendProgressStatus("after");
    SetSendProgressStatusPlain("after");
    SetSendProgressPosition(90);
    PumpSendProgressMessages();
    CloseSendProgressWindow();
    EXPECT_TRUE(ProgressWindows().empty());
  }
}

TEST(SendProgress, PlainStatusHasNoPrefix) {
  TOptions o;
  o.Options.SetCustomText(111, "Nachricht");
  for (bool calling : {false, true}) {
    SCOPED_TRACE(calling ? "calling thread" : "own thread");
    ASSERT_TRUE(ShowSendProgressWindow(Request(o.Options, calling)));
    const std::vector<HWND> windows = ProgressWindows();
    ASSERT_EQ(windows.size(), 1u);
    HWND status = GetDlgItem(windows[0], 100);
    // The counter starts at 0/0 with every opening.
    SetSendProgressStatus("Connecting with server...");
    EXPECT_EQ(TextOf(status), "Nachricht 0/0: Connecting with server...");
    SetSendProgressCounter(3, 3);
    SetSendProgressStatus("A & B");
    EXPECT_EQ(TextOf(status), "Nachricht 3/3: A & B");
    SetSendProgressStatusPlain("Sending message...");
    EXPECT_EQ(TextOf(status), "Sending message...");
    CloseSendProgressWindow();
    EXPECT_TRUE(ProgressWindows().empty());
  }
}

// ---------------------------------------------------------------- when there is no window

struct TNoWindowCase {
  const char* Name;
  std::uint16_t SendOptions;
  std::uint8_t EmailMode, WebMode;
  bool Desktop;
  bool Shown;
};

constexpr TNoWindowCase kWantedCases[] = {
    {"send option bit 0 clear", 0x0050, 2, 0, true, false},
    {"no send mode", 0x0051, 0, 0, true, false},
    {"console application", 0x0051, 2, 1, false, false},
    {"web mode only", 0x0051, 0, 3, true, true},
    {"e-mail mode only", 0x0001, 3, 0, true, true},
};

TEST(SendProgress, OpensOnlyWhenDeliveryShowsProgress) {
  for (const TNoWindowCase& c : kWantedCases) {
    for (bool calling : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (calling ? ", calling thread" : ", own thread"));
      TOptions o(kDefaultDialogOptions, c.SendOptions, c.EmailMode, c.WebMode);
      TSendProgressRequest request = Request(o.Options, calling);
      request.DesktopApplication = c.Desktop;
      const DWORD start = GetTickCount();
      EXPECT_EQ(ShowSendProgressWindow(request), c.Shown);
      EXPECT_EQ(SendProgressShown(), c.Shown);
      EXPECT_EQ(ProgressWindows().size(), c.Shown ? 1u : 0u);
      if (!c.Shown) {
        EXPECT_LT(GetTickCount() - start, 500u) << "no window, yet the opening waited";
        // Every call does nothing, and nothing appears later.
        SetSendProgressCounter(1, 1);
        SetSendProgressStatus("x");
        SetSendProgressStatusPlain("y");
        SetSendProgressPosition(50);
        PumpSendProgressMessages();
        CloseSendProgressWindow();
        WaitUntil([] { return false; }, 200);
        EXPECT_TRUE(ProgressWindows().empty());
      }
      CloseSendProgressWindow();
      EXPECT_TRUE(ProgressWindows().empty());
    }
  }
  TSendProgressRequest none;
  EXPECT_FALSE(ShowSendProgressWindow(none));  // no options at all
  EXPECT_TRUE(ProgressWindows().empty());
}

// ---------------------------------------------------------------- one window at a time

TEST(SendProgress, SecondShowClosesTheFirst) {
  struct TCase {
    bool First, Second;  // on the calling thread
  };
  for (const TCase c : {TCase{false, false}, TCase{true, true}, TCase{false, true}, TCase{true, false}}) {
    SCOPED_TRACE(std::string(c.First ? "calling" : "thread") + " then " + (c.Second ? "calling" : "thread"));
    TOptions o;
    ASSERT_TRUE(ShowSendProgressWindow(Request(o.Options, c.First)));
    ASSERT_EQ(ProgressWindows().size(), 1u);
    HWND first = ProgressWindows()[0];
    const DWORD firstThread = GetWindowThreadProcessId(first, nullptr);
    SetSendProgressPosition(70);

    ASSERT_TRUE(ShowSendProgressWindow(Request(o.Options, c.Second)));
    const std::vector<HWND> windows = ProgressWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_NE(windows[0], first);
    EXPECT_FALSE(IsWindow(first));
    // The new window is the one the calls reach.
    EXPECT_EQ(SendMessageA(GetDlgItem(windows[0], 101), PBM_GETPOS, 0, 0), 0);
    SetSendProgressPosition(25);
    EXPECT_EQ(SendMessageA(GetDlgItem(windows[0], 101), PBM_GETPOS, 0, 0), 25);

    CloseSendProgressWindow();
    ExpectClosed(firstThread);
    ExpectClosed(GetWindowThreadProcessId(windows[0], nullptr));
  }
}

// ---------------------------------------------------------------- the bounded wait

HANDLE gRelease = nullptr;
void HoldWindow() { WaitForSingleObject(gRelease, 10000); }

struct THeldWindow {
  THeldWindow() {
    gRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetSendProgressOpeningHook(&HoldWindow);
  }
  ~THeldWindow() {
    SetEvent(gRelease);
    SetSendProgressOpeningHook(nullptr);
    CloseSendProgressWindow();
    CloseHandle(gRelease);
  }
  void Release() const { SetEvent(gRelease); }
};

TEST(SendProgress, ReadyWaitEndsAfterItsTimeout) {
  TOptions o;
  THeldWindow held;
  TSendProgressRequest request = Request(o.Options, false);
  request.ReadyTimeoutMs = 400;
  const DWORD start = GetTickCount();
  EXPECT_FALSE(ShowSendProgressWindow(request));
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 350u);
  EXPECT_LT(waited, 2000u);
  EXPECT_TRUE(ProgressWindows().empty());

  // The late window still comes, the calls reach it, and the closing ends it.
  held.Release();
  ASSERT_TRUE(WaitUntil([] { return SendProgressShown() && ProgressWindows().size() == 1; }, 10000));
  HWND wnd = ProgressWindows()[0];
  SetSendProgressStatusPlain("late");
  EXPECT_EQ(TextOf(GetDlgItem(wnd, 100)), "late");
  const DWORD windowThread = GetWindowThreadProcessId(wnd, nullptr);
  CloseSendProgressWindow();
  ExpectClosed(windowThread);
}

DWORD WINAPI ReleaseLater(void*) {
  Sleep(300);
  SetEvent(gRelease);
  return 0;
}

TEST(SendProgress, ClosedBeforeItAppearsNeverShows) {
  TOptions o;
  THeldWindow held;
  TSendProgressRequest request = Request(o.Options, false);
  request.ReadyTimeoutMs = 100;
  EXPECT_FALSE(ShowSendProgressWindow(request));
  // The closing waits for the window's thread; released meanwhile, the thread finds
  // the window closed before it is made.
  HANDLE releaser = CreateThread(nullptr, 0, &ReleaseLater, nullptr, 0, nullptr);
  CloseSendProgressWindow();
  WaitForSingleObject(releaser, INFINITE);
  CloseHandle(releaser);
  WaitUntil([] { return false; }, 500);
  EXPECT_FALSE(SendProgressShown());
  EXPECT_TRUE(ProgressWindows().empty());
}

// ---------------------------------------------------------------- the calling thread's pump

TEST(SendProgress, PumpTakesAQuitWithoutActingOnIt) {
  TOptions o;
  ASSERT_TRUE(ShowSendProgressWindow(Request(o.Options, true)));
  PostQuitMessage(0);
  PumpSendProgressMessages();
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_TRUE(SendProgressShown());
  CloseSendProgressWindow();
  EXPECT_TRUE(ProgressWindows().empty());

  // Only a window of the calling thread is pumped: with the window on its own thread
  // the caller's messages stay where they are.
  ASSERT_TRUE(ShowSendProgressWindow(Request(o.Options, false)));
  PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
  PumpSendProgressMessages();
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
  CloseSendProgressWindow();
  EXPECT_TRUE(ProgressWindows().empty());
}

}  // namespace
