#include "ExceptionLog/core/threads/FreezeWatchdog.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

constexpr DWORD kProbeMs = 50;
constexpr int kPausesAfterAnswer = 5;
// How much of the frozen main thread's stack is copied while it stands: as much as a
// walk scans.
constexpr std::uint32_t kFrozenStackBytes = 100 * 1024;

std::mutex g_lock;  // start and stop
TFreezeSource g_source;
HANDLE g_thread = nullptr;
std::atomic<DWORD> g_threadId{0};  // read without the lock: a report may ask for it
HANDLE g_stop = nullptr;    // set: the watchdog ends
HANDLE g_mainThread = nullptr;

bool StopRequested(DWORD waitMs) { return WaitForSingleObject(g_stop, waitMs) == WAIT_OBJECT_0; }

// The first top-level window of the process that is visible, owned by nothing but
// the desktop (a tool-window owner counts through its own owner) and no tool window
// unless it is also an application window.
BOOL CALLBACK FindMainWindow(HWND wnd, LPARAM found) {
  DWORD process = 0;
  User32().GetWindowThreadProcessId(wnd, &process);
  if (process != GetCurrentProcessId() || !User32().IsWindowVisible(wnd)) return TRUE;
  HWND owner = User32().GetWindow(wnd, GW_OWNER);
  while (owner != nullptr && (User32().GetWindowLongA(owner, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0)
    owner = User32().GetWindow(owner, GW_OWNER);
  if (owner != nullptr && owner != User32().GetDesktopWindow()) return TRUE;
  const LONG style = User32().GetWindowLongA(wnd, GWL_EXSTYLE);
  if ((style & WS_EX_TOOLWINDOW) != 0 && (style & WS_EX_APPWINDOW) == 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = wnd;
  return FALSE;
}

HWND MainWindow() {
  HWND found = nullptr;
  User32().EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The main thread's registers and stack, read while it is suspended (with the heaps'
// locks held, so that it is inside no allocation); it runs again before the report is
// made, so that the handling never waits for a lock the frozen thread holds.
bool ReadMainThread(TCurrentException& e) {
  std::uint32_t top = 0;
  TrackedThreads().Read(MainThreadId(), [&top](const TThreadRecord& r) { top = r.StackTop; });
  e.RaiseStack.reserve(kFrozenStackBytes);
  CONTEXT c = {};
  bool read = false;
  {
    const TSuspendingMark suspending;
    const THeapsLocked heaps;
    if (SuspendThread(g_mainThread) == static_cast<DWORD>(-1)) return false;
    c.ContextFlags = CONTEXT_FULL;
    read = GetThreadContext(g_mainThread, &c) != 0;
    if (read && c.Esp < top) {
      const std::uint32_t size = ReadableLength(c.Esp, std::min<std::uint32_t>(top - c.Esp, kFrozenStackBytes));
      e.RaiseStack.resize(size);  // within the reserve
      if (!TProcessMemoryReader().Read(c.Esp, e.RaiseStack.data(), size)) e.RaiseStack.clear();
    }
    ResumeThread(g_mainThread);
  }
  if (!read || c.Eip == 0) return false;
  e.Registers = RegistersOf(c);
  e.HasRegisters = true;
  e.StackPointer = c.Esp;
  e.StackTop = top;
  e.RaiseStackAddress = c.Esp;
  return true;
}

void ReportFreeze() {
  TCurrentException e;
  if (!ReadMainThread(e)) return;  // no context: no report
  const std::string message =
      g_source.Message != nullptr ? g_source.Message() : std::string("The application seems to be frozen.");
  e.Object = std::make_exception_ptr(EFrozenApplication(message));
  e.Description = DescribeException(e.Object);
  e.Address = e.Registers.Eip;
  e.ThreadId = MainThreadId();
  HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
}

DWORD WINAPI WatchdogMain(void*) {
  HWND window = nullptr;
  while (window == nullptr) {
    if (StopRequested(kProbeMs)) return 0;
    window = MainWindow();
  }
  for (;;) {
    DWORD elapsed = 0;
    for (;;) {
      if (StopRequested(0)) return 0;
      if (!User32().IsWindow(window)) return 0;  // the main window is gone: nothing to watch
      DWORD_PTR answer = 0;
      if (User32().SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK, kProbeMs, &answer) != 0) {
        elapsed = 0;
        // The pause after an answer, in one wait that a stop still ends at once: an
        // idle program pays one wake-up per pause, not five.
        if (StopRequested(kPausesAfterAnswer * kProbeMs)) return 0;
        continue;
      }
      elapsed += kProbeMs;
      const int timeout = g_source.TimeoutSeconds != nullptr ? g_source.TimeoutSeconds() : 60;
      if (timeout > 0 && elapsed >= static_cast<DWORD>(timeout) * 1000u) break;
    }
    Guarded("TFreezeThread", &ReportFreeze);
  }
}

}  // namespace

void StartFreezeWatchdog(const TFreezeSource& source) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_thread != nullptr) return;
  g_source = source;
  if (g_mainThread == nullptr) {
    // The handle the thread tracking duplicated at start-up; without the tracking, one
    // opened by the id the manager knows.
    g_mainThread = MainThreadHandle();
    if (g_mainThread == nullptr) g_mainThread = OpenThread(THREAD_ALL_ACCESS, FALSE, MainThreadId());
    if (g_mainThread == nullptr) return;
  }
  if (g_stop == nullptr) g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(g_stop);
  DWORD id = 0;
  g_thread = CreateThread(nullptr, 0, WatchdogMain, nullptr, 0, &id);
  g_threadId.store(g_thread != nullptr ? id : 0);
}

bool StopFreezeWatchdog(std::uint32_t waitMs) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_thread == nullptr) return true;
  SetEvent(g_stop);
  // Asked from the watchdog itself (a notification handler of its own report that
  // switches it off): it ends on its own after the report.
  if (GetCurrentThreadId() != g_threadId && WaitForSingleObject(g_thread, waitMs) == WAIT_TIMEOUT) return false;
  CloseHandle(g_thread);
  g_thread = nullptr;
  g_threadId.store(0);
  return true;
}

std::uint32_t FreezeWatchdogThreadId() { return g_threadId.load(); }

bool FreezeWatchdogRunning() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_thread != nullptr;
}

}  // namespace cv
