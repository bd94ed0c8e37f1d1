#include "ExceptionLog/core/manager/ExceptionManager.h"

#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "runtime/ExceptionConversion.h"
#include "runtime/SystemLibraries.h"

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));
extern "C" void __cxa_end_catch();

namespace cv {

namespace {

// ---------------------------------------------------------------- per-thread state

// How much of the stack above the raise point is kept: the frames between the raise
// and the handler that catches it, which the handler's own calls overwrite before
// the report is made.
constexpr std::uint32_t kRaiseStackBytes = 16 * 1024;

// What the raise hooks saw of the last exception raised on a thread.
struct TRaiseState {
  const std::type_info* Type = nullptr;
  std::uint32_t Address = 0;
  std::uint32_t OSCode = 0;
  bool HasRegisters = false;
  TCpuRegisters Registers;
  bool Busy = false;  // inside the raise-time path: a throw there is not looked at
  std::uint32_t StackSize = 0;  // bytes of Stack, copied from Registers.Esp up
  std::uint8_t Stack[kRaiseStackBytes];
};

thread_local TRaiseState t_raise;

// Copies the stack from esp up (at most kRaiseStackBytes, never past the top of the
// calling thread's stack, which is committed all the way from esp).
void SaveRaiseStack(TRaiseState& s, std::uint32_t esp) {
  std::uint32_t top;
  asm volatile("movl %%fs:4, %0" : "=r"(top));
  s.StackSize = esp < top ? std::min(top - esp, kRaiseStackBytes) : 0;
  if (s.StackSize != 0) std::memcpy(s.Stack, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(esp)), s.StackSize);
}

// The raise-time facts of the thread's last raise, for an exception of that type.
void TakeRaiseState(const TRaiseState& s, TCurrentException& e) {
  e.HasRegisters = true;
  e.Registers = s.Registers;
  e.OSCode = s.OSCode;
  e.RaiseStackAddress = s.Registers.Esp;
  e.RaiseStack.assign(s.Stack, s.Stack + s.StackSize);
}
thread_local bool t_handling = false;  // this thread is in the handler entry
thread_local bool t_isWorker = false;  // this thread runs a handling
thread_local bool t_isQueuedWork = false;  // this thread runs work queued after a handling
// Work queued after handlings and not yet done; the event is set while there is none.
std::atomic<int> g_queuedWork{0};
HANDLE g_noQueuedWork = nullptr;
std::atomic<std::uint32_t> g_queuedWorkEndWaitMs{30000};
thread_local int t_inHandleException = 0;
thread_local bool t_caughtReported = false;  // this thread reported a caught exception
// The thrown object last reported as escaping a thread's body: the catches that end
// it are no news. Only its address is kept: mingw runs the destructors of thread_local
// objects after it has freed their storage, so a thread_local std::exception_ptr
// would release whatever the heap has put there since.
thread_local const void* t_escaped = nullptr;

// The address of the thrown object an exception_ptr holds (libstdc++'s exception_ptr
// is that one pointer); null for none.
const void* ThrownObject(const std::exception_ptr& p) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

// ---------------------------------------------------------------- process state

TManagerSetup g_setup;
std::atomic<bool> g_started{false};
std::atomic<bool> g_stopped{false};
CRITICAL_SECTION g_handlingLock;
bool g_lockMade = false;
DWORD g_mainThreadId = 0;
std::string g_startupFolder;
std::atomic<bool> g_dialogOpen{false};

// Work the worker hands to the faulting thread (one at a time: the worker waits).
std::atomic<const std::function<void()>*> g_pendingWork{nullptr};
std::atomic<bool> g_pendingDone{false};
// Wake the faulting thread when the worker posts work for it, and the worker when
// that work is done: neither waits out a polling period.
HANDLE g_workPosted = nullptr;
HANDLE g_workDone = nullptr;

// The routines replaced at start-up, to call and to put back.
TOSExceptionConverter g_previousConverter = nullptr;
bool g_converterInstalled = false;
std::terminate_handler g_previousTerminate = nullptr;
bool g_terminateInstalled = false;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
bool g_filterInstalled = false;

using TCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
TCxaThrow g_throwTrampoline = nullptr;
using TMethod2 = void(__attribute__((thiscall)) *)(void* self, void* argument);
TMethod2 g_handleTrampoline = nullptr;
TMethod2 g_showTrampoline = nullptr;
using TEndCatch = void (*)();
TEndCatch g_endCatchTrampoline = nullptr;

// Exceptions after which the faulting thread must not run window procedures: it has
// no stack left, or no window resources.
bool PumpingAllowed(const TCurrentException& e) {
  static const char* const kNoPumping[] = {"EStackOverflow", "EOutOfResources"};
  for (const char* name : kNoPumping)
    if (EqualNoCase(e.Description.ClassName, name)) return false;
  return true;
}

std::uint32_t Address32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

bool IsAbort(const TExceptionDescription& d) {
  if (d.ClassName == "EAbort") return true;
  for (const std::string& a : d.Ancestors)
    if (a == "EAbort") return true;
  return false;
}

// ---------------------------------------------------------------- raise time

// The raise-time stack position of a C++ throw: the throwing function's frame and
// stack pointer at the call, and the call's address. The other registers mean
// nothing at a call and stay 0; a throw must stay cheap, since the program catches
// most of its exceptions itself.
void SaveThrowSite(const std::type_info* type, void* callerFrame, void* returnAddress) {
  // A thread-local variable is looked up through the system's TLS calls, which reset
  // the thread's last-error value: the program may still want it.
  const DWORD lastError = GetLastError();
  TRaiseState& s = t_raise;
  if (s.Busy) {
    SetLastError(lastError);
    return;
  }
  s.Busy = true;
  // [frame] the caller's ebp, [frame+4] the return address into the throwing
  // function, and the caller's stack pointer just above it.
  const auto* frame = static_cast<const std::uint32_t*>(callerFrame);
  s.Registers = TCpuRegisters();
  s.Registers.Ebp = frame[0];
  s.Registers.Esp = Address32(frame + 2);
  s.Registers.Eip = Address32(returnAddress);
  s.Type = type;
  s.OSCode = 0;
  s.Address = Address32(returnAddress) - 5;  // the call instruction
  s.HasRegisters = true;
  SaveRaiseStack(s, s.Registers.Esp);
  s.Busy = false;
  SetLastError(lastError);
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) void ThrowDetour(void* object, std::type_info* type,
                                                                               void (*destroy)(void*)) {
  SaveThrowSite(type, __builtin_frame_address(0), __builtin_return_address(0));
  g_throwTrampoline(object, type, destroy);
  __builtin_unreachable();
}

// The runtime's conversion of a system fault: the runtime's own conversion first,
// then the fault's registers are kept for the thread.
std::exception_ptr ConverterHook(const EXCEPTION_RECORD& record, const CONTEXT& context) {
  std::exception_ptr object = g_previousConverter != nullptr ? g_previousConverter(record, context) : nullptr;
  if (!object) object = ConvertOSException(record, context);
  TRaiseState& s = t_raise;
  if (!s.Busy) {
    s.Type = object.__cxa_exception_type();
    s.OSCode = record.ExceptionCode;
    s.Address = Address32(record.ExceptionAddress);
    s.Registers = RegistersOf(context);
    s.HasRegisters = true;
    SaveRaiseStack(s, s.Registers.Esp);
  }
  return object;
}

// ---------------------------------------------------------------- the toolkit's methods

std::uint8_t ManageCurrentException(std::uint8_t displayMode) {
  TCurrentException e = CurrentException();
  if (IsAbort(e.Description)) return 1;
  return HandlerEntry(e, displayMode, HandlingMode::Ordinary);
}

__attribute__((thiscall)) void HandleExceptionDetour(void* self, void* sender) {
  std::uint8_t result = 1;
  ++t_inHandleException;
  Guarded("ExceptionManager", [&] { result = ManageCurrentException(DisplayMode::Dialog); });
  if (result != 0) g_handleTrampoline(self, sender);
  --t_inHandleException;
}

__attribute__((thiscall)) void ShowExceptionDetour(void* self, void* exception) {
  std::uint8_t result = 1;
  // Called by HandleException when the manager passed the exception on: the
  // toolkit's own message then, not a second report.
  if (t_inHandleException == 0 && std::current_exception())
    Guarded("ExceptionManager", [&] { result = ManageCurrentException(DisplayMode::Dialog); });
  if (result != 0) g_showTrampoline(self, exception);
}

// ---------------------------------------------------------------- caught exceptions

// The end of a catch block of the program: with the option, the exception it caught
// is reported as a handled exception, once per thread. The mark is set first: the
// description of the exception runs catch blocks of its own.
void EndCatchDetour() {
  // The option first: without it a catch of the program costs one call here.
  if (g_started && !g_stopped && g_setup.ReportCaught != nullptr && g_setup.ReportCaught()) {
    // The wrapper's own rethrow and the runtime's catch both end a catch of it.
    if (t_escaped != nullptr && t_escaped == ThrownObject(std::current_exception())) {
    } else if (!t_caughtReported && !t_handling && !t_isWorker) {
      t_caughtReported = true;
      Guarded("ExceptionManager", [] {
        TCurrentException e = CurrentException();
        e.Caught = true;
        if (e.Object && !IsAbort(e.Description)) HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
      });
    }
  }
  g_endCatchTrampoline();
}

// ---------------------------------------------------------------- uncaught exceptions

[[noreturn]] void EndThread() {
  if (GetCurrentThreadId() == g_mainThreadId) {
    // A report still being sent gets its time before the process goes.
    if (!t_isQueuedWork) WaitForWorkAfterHandling(g_queuedWorkEndWaitMs);
    ExitProcess(1);
  }
  ExitThread(1);
}

[[noreturn]] void OnTerminate() {
  if (g_started && !g_stopped && !t_isWorker) {
    Guarded("ExceptionManager", [] {
      TCurrentException e = CurrentException();
      if (!IsAbort(e.Description)) HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
    });
  }
  EndThread();
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  if (!g_started || g_stopped || t_isWorker || info == nullptr || info->ExceptionRecord == nullptr)
    return g_previousFilter != nullptr ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
  Guarded("ExceptionManager", [info] {
    TCurrentException e;
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    e.Object = ConvertOSException(record, *info->ContextRecord);
    e.Description = DescribeException(e.Object);
    e.Address = Address32(record.ExceptionAddress);
    e.ThreadId = GetCurrentThreadId();
    e.OSCode = record.ExceptionCode;
    if (info->ContextRecord != nullptr) {
      e.Registers = RegistersOf(*info->ContextRecord);
      e.HasRegisters = true;
    }
    HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
  });
  EndThread();
}

// ---------------------------------------------------------------- the active control

std::string WindowClassOf(HWND wnd) {
  char name[256] = {};
  const int n = User32().GetClassNameA(wnd, name, sizeof name);
  return std::string(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string WindowTextOf(HWND wnd) {
  const int length = User32().GetWindowTextLengthA(wnd);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const int n = User32().GetWindowTextA(wnd, text.data(), length + 1);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// Notes the focused control of the calling thread, its top-level window and the
// mouse cursor. An edit control with the password style never gives its text away.
void NoteActiveControl(TCurrentException& e) {
  if (LoadedUser32() == nullptr) return;  // no window in the process
  HWND focus = User32().GetFocus();
  e.FocusWindow = reinterpret_cast<std::uintptr_t>(focus);
  e.Cursor = reinterpret_cast<std::uintptr_t>(User32().GetCursor());
  if (focus == nullptr) return;
  e.ControlClass = WindowClassOf(focus);
  e.ControlText = WindowTextOf(focus);
  if (AsciiUpperCase(e.ControlClass).find("EDIT") != std::string::npos &&
      (User32().GetWindowLongA(focus, GWL_STYLE) & ES_PASSWORD) != 0)
    e.ControlText.assign(e.ControlText.size(), '*');
  if (HWND form = User32().GetAncestor(focus, GA_ROOT)) {
    e.FormClass = WindowClassOf(form);
    e.FormText = WindowTextOf(form);
  }
}

// ---------------------------------------------------------------- the worker

// The worker of one handling: what it is given and what it answers.
struct TExceptionThread {
  TCurrentException* Exception;
  std::uint8_t DisplayMode;
  std::uint8_t HandlingMode;
  std::uint8_t Result = 1;
};

DWORD WINAPI WorkerMain(void* parameter) {
  auto* job = static_cast<TExceptionThread*>(parameter);
  t_isWorker = true;
  Guarded("Handling", [job] { job->Result = g_setup.Handling(*job->Exception, job->DisplayMode, job->HandlingMode); });
  return 0;
}

void RunPendingWork() {
  const std::function<void()>* work = g_pendingWork.exchange(nullptr);
  if (work == nullptr) return;
  Guarded("Notification", [work] { (*work)(); });
  g_pendingDone.store(true);
  SetEvent(g_workDone);
}

bool IsInputMessage(UINT m) {
  return (m >= WM_KEYFIRST && m <= WM_KEYLAST) || (m >= WM_LBUTTONDOWN && m <= WM_MOUSELAST && m != WM_MOUSEWHEEL) ||
         (m >= WM_NCLBUTTONDOWN && m <= WM_NCXBUTTONDBLCLK);
}

// At most 11 waiting messages: input is answered with a beep, the rest (painting,
// timers, the program's own messages) is dispatched. A quit message is taken out so
// the wait goes on, and kept: it is posted again when the handling has ended, or the
// program's message loop would never see it and the program would not end.
void DispatchSomeMessages(bool& quit, WPARAM& quitCode) {
  for (int i = 0; i < 11; ++i) {
    MSG msg;
    if (!User32().PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return;
    if (msg.message == WM_QUIT) {
      quit = true;
      quitCode = msg.wParam;
      continue;
    }
    if (IsInputMessage(msg.message)) {
      User32().MessageBeep(0);
      continue;
    }
    User32().TranslateMessage(&msg);
    User32().DispatchMessageA(&msg);
  }
}

std::uint8_t RunHandling(TCurrentException& e, std::uint8_t displayMode, std::uint8_t handlingMode) {
  TExceptionThread job{&e, displayMode, handlingMode};
  DWORD id = 0;
  // A thread that holds the system loader's lock (a fault in a DLL's start-up or end)
  // makes its report itself: a new thread cannot start before that lock is free, and
  // the DLLs the report loads are loaded under the lock this thread already holds.
  const bool holdsLoaderLock = LoaderLockOwner() == GetCurrentThreadId();
  HANDLE worker = holdsLoaderLock ? nullptr : CreateThread(nullptr, 0, WorkerMain, &job, CREATE_SUSPENDED, &id);
  if (worker == nullptr) {  // no thread to be had: handle it here
    Guarded("Handling", [&] { job.Result = g_setup.Handling(e, displayMode, handlingMode); });
    return job.Result;
  }
  SetThreadPriority(worker, THREAD_PRIORITY_HIGHEST);
  ResumeThread(worker);
  // A process without user32 has no window to keep painted.
  const bool pump = GetCurrentThreadId() == g_mainThreadId && PumpingAllowed(e) && LoadedUser32() != nullptr;
  bool quit = false;
  WPARAM quitCode = 0;
  const HANDLE wakers[] = {worker, g_workPosted};
  for (;;) {
    const DWORD waited = WaitForMultipleObjects(g_workPosted != nullptr ? 2 : 1, wakers, FALSE, 10);
    RunPendingWork();
    if (waited != WAIT_TIMEOUT && waited != WAIT_OBJECT_0 + 1) break;
    if (pump && !g_dialogOpen.load()) DispatchSomeMessages(quit, quitCode);
  }
  RunPendingWork();
  CloseHandle(worker);
  if (quit) User32().PostQuitMessage(static_cast<int>(quitCode));
  return job.Result;
}

// ---------------------------------------------------------------- installing

void InstallPoints() {
  g_previousConverter = SetOSExceptionConverter(&ConverterHook);
  g_converterInstalled = true;
  g_previousTerminate = std::set_terminate(&OnTerminate);
  g_terminateInstalled = true;
  g_previousFilter = SetUnhandledExceptionFilter(&OnUnhandledException);
  g_filterInstalled = true;
  Guarded("CVCore.Init: __cxa_throw", [] {
    g_throwTrampoline = reinterpret_cast<TCxaThrow>(
        HookProcedure(reinterpret_cast<void*>(&__cxa_throw), reinterpret_cast<void*>(&ThrowDetour), "__cxa_throw"));
  });
  // Every catch of the program passes the detour: it is there only when the option
  // asks for it when the library starts.
  if (g_setup.ReportCaught != nullptr && g_setup.ReportCaught()) {
    Guarded("CVCore.Init: __cxa_end_catch", [] {
      g_endCatchTrampoline = reinterpret_cast<TEndCatch>(HookProcedure(
          reinterpret_cast<void*>(&__cxa_end_catch), reinterpret_cast<void*>(&EndCatchDetour), "__cxa_end_catch"));
    });
  }
  if (g_setup.HandleExceptionMethod != nullptr) {
    Guarded("CVCore.Init: HandleException", [] {
      g_handleTrampoline = reinterpret_cast<TMethod2>(HookProcedure(
          g_setup.HandleExceptionMethod, reinterpret_cast<void*>(&HandleExceptionDetour), "HandleException"));
    });
  }
  if (g_setup.ShowExceptionMethod != nullptr) {
    Guarded("CVCore.Init: ShowException", [] {
      g_showTrampoline = reinterpret_cast<TMethod2>(HookProcedure(
          g_setup.ShowExceptionMethod, reinterpret_cast<void*>(&ShowExceptionDetour), "ShowException"));
    });
  }
}

void RemovePoints() {
  if (g_showTrampoline != nullptr) UnhookProcedure(g_setup.ShowExceptionMethod);
  if (g_handleTrampoline != nullptr) UnhookProcedure(g_setup.HandleExceptionMethod);
  if (g_throwTrampoline != nullptr) UnhookProcedure(reinterpret_cast<void*>(&__cxa_throw));
  if (g_endCatchTrampoline != nullptr) UnhookProcedure(reinterpret_cast<void*>(&__cxa_end_catch));
  g_endCatchTrampoline = nullptr;
  g_showTrampoline = g_handleTrampoline = nullptr;
  g_throwTrampoline = nullptr;
  if (g_filterInstalled) SetUnhandledExceptionFilter(g_previousFilter);
  if (g_terminateInstalled) std::set_terminate(g_previousTerminate);
  if (g_converterInstalled) SetOSExceptionConverter(g_previousConverter);
  g_filterInstalled = g_terminateInstalled = g_converterInstalled = false;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

TCpuRegisters RegistersOf(const CONTEXT& c) {
  TCpuRegisters r;
  r.Eax = c.Eax;
  r.Ebx = c.Ebx;
  r.Ecx = c.Ecx;
  r.Edx = c.Edx;
  r.Esi = c.Esi;
  r.Edi = c.Edi;
  r.Ebp = c.Ebp;
  r.Esp = c.Esp;
  r.Eip = c.Eip;
  r.EFlags = c.EFlags;
  return r;
}

void StartExceptionManager(const TManagerSetup& setup) {
  if (g_started) return;
  g_setup = setup;
  g_mainThreadId = GetCurrentThreadId();
  char folder[MAX_PATH + 1] = {};
  const DWORD n = GetCurrentDirectoryA(MAX_PATH, folder);
  g_startupFolder.assign(folder, n <= MAX_PATH ? n : 0);
  if (!g_lockMade) {
    InitializeCriticalSection(&g_handlingLock);
    g_noQueuedWork = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    g_workPosted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_workDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_lockMade = true;
  }
  g_stopped = false;
  InstallPoints();
  g_started = true;
}

bool StopExceptionManager(std::uint32_t waitMs) {
  if (!g_started) return true;
  g_stopped = true;
  // A handling still running keeps the lock until it ends.
  if (waitMs == 0xFFFFFFFFu) {
    EnterCriticalSection(&g_handlingLock);
  } else {
    const DWORD start = GetTickCount();
    while (!TryEnterCriticalSection(&g_handlingLock)) {
      if (GetTickCount() - start >= waitMs) return false;
      Sleep(10);
    }
  }
  RemovePoints();
  g_started = false;
  LeaveCriticalSection(&g_handlingLock);
  return true;
}

bool ExceptionManagerStarted() { return g_started && !g_stopped; }

// ---------------------------------------------------------------- entries

std::uint8_t HandlerEntry(TCurrentException& e, std::uint8_t displayMode, std::uint8_t handlingMode) {
  // A fault of the handling itself is an internal error, never a second report.
  if (!g_started || g_stopped || t_isWorker || t_isQueuedWork || g_setup.Handling == nullptr) return 1;
  if (e.ThreadId == 0 || e.ThreadId == GetCurrentThreadId()) {
    volatile std::uint8_t here = 0;
    if (e.StackPointer == 0) e.StackPointer = e.HasRegisters ? e.Registers.Esp : Address32(const_cast<std::uint8_t*>(&here));
    if (e.StackTop == 0) asm volatile("movl %%fs:4, %0" : "=r"(e.StackTop));
  }
  // Queued work goes first: it belongs to an exception that came before this one. A
  // thread already handling (a nested exception) only meets the check below.
  for (;;) {
    EnterCriticalSection(&g_handlingLock);
    if (t_handling || g_queuedWork.load() == 0) break;
    LeaveCriticalSection(&g_handlingLock);
    WaitForSingleObject(g_noQueuedWork, 50);
  }
  std::uint8_t result = 0;
  if (!t_handling) {
    t_handling = true;
    if (g_setup.Activated != nullptr && !g_setup.Activated()) {
      result = 1;
    } else {
      NoteActiveControl(e);
      result = RunHandling(e, displayMode, handlingMode);
    }
    t_handling = false;
  }
  LeaveCriticalSection(&g_handlingLock);
  return result;
}

std::uint8_t HandleExceptionObject(const std::exception_ptr& object, std::uint32_t address, std::uint8_t displayMode) {
  TCurrentException e;
  if (object) {
    e.Object = object;
    e.Description = DescribeException(object);
    e.Address = address;
    e.ThreadId = GetCurrentThreadId();
    const TRaiseState& s = t_raise;
    if (s.HasRegisters && s.Type == object.__cxa_exception_type()) {
      TakeRaiseState(s, e);
      if (address == 0) e.Address = s.Address;
    }
  } else {
    e = CurrentException();
    if (!e.Object) return 1;
  }
  if (IsAbort(e.Description)) return 1;
  return HandlerEntry(e, displayMode, HandlingMode::Ordinary);
}

std::uint8_t ReportEscapingException() noexcept {
  constexpr std::uint32_t kThreadNaming = 0x406D1388;
  std::uint8_t result = 1;
  if (!g_started || g_stopped || t_isWorker) return result;
  Guarded("ExceptionManager", [&result] {
    // Noted first: describing it runs catch blocks of its own. Only the
    // caught-exception report needs to recognise it.
    if (g_endCatchTrampoline != nullptr) t_escaped = ThrownObject(std::current_exception());
    TCurrentException e = CurrentException();
    if (!e.Object || e.OSCode == kThreadNaming || IsAbort(e.Description)) return;
    result = HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
  });
  return result;
}

TCurrentException CurrentException() {
  TCurrentException e;
  e.Object = std::current_exception();
  e.ThreadId = GetCurrentThreadId();
  const std::type_info* type = abi::__cxa_current_exception_type();
  e.Description = DescribeException(e.Object, type);
  const TRaiseState& s = t_raise;
  if (s.HasRegisters && type != nullptr && s.Type != nullptr && *s.Type == *type) {
    TakeRaiseState(s, e);
    e.Address = s.Address;
  }
  return e;
}

void QueueWorkAfterHandling() {
  if (g_queuedWork.fetch_add(1) == 0) ResetEvent(g_noQueuedWork);
}

void RunUnderHandlingLock(const std::function<void()>& work) {
  t_isQueuedWork = true;
  EnterCriticalSection(&g_handlingLock);
  Guarded("ExceptionManager.QueuedWork", [&work] { work(); });
  LeaveCriticalSection(&g_handlingLock);
  t_isQueuedWork = false;
  if (g_queuedWork.fetch_sub(1) == 1) SetEvent(g_noQueuedWork);
}

bool WaitForWorkAfterHandling(std::uint32_t waitMs) {
  // The count decides; the event only wakes the wait early.
  const DWORD start = GetTickCount();
  while (g_queuedWork.load() > 0) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= waitMs) return false;
    WaitForSingleObject(g_noQueuedWork, std::min<DWORD>(waitMs - spent, 50));
  }
  return true;
}

bool IsHandlingWorker() { return t_isWorker; }

void RunOnFaultingThread(const std::function<void()>& work) {
  if (!t_isWorker) {
    Guarded("Notification", [&work] { work(); });
    return;
  }
  g_pendingDone.store(false);
  g_pendingWork.store(&work);
  SetEvent(g_workPosted);
  while (!g_pendingDone.load()) WaitForSingleObject(g_workDone, 10);
}

void SetLibraryDialogOpen(bool open) { g_dialogOpen.store(open); }

std::uint32_t MainThreadId() { return g_mainThreadId; }

const std::string& StartupFolder() { return g_startupFolder; }

std::uint32_t QueuedWorkEndWaitMs() { return g_queuedWorkEndWaitMs; }
void SetQueuedWorkEndWaitMs(std::uint32_t waitMs) { g_queuedWorkEndWaitMs = waitMs; }

void TerminateApplication(std::uint8_t action) {
  // Work queued by an earlier handling is done (a handling starts only then); the
  // caller's own report may still be on its way.
  if (!t_isQueuedWork) WaitForWorkAfterHandling(g_queuedWorkEndWaitMs);
  if (action == 2) {
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::string commandLine = GetCommandLineA();
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                       g_startupFolder.empty() ? nullptr : g_startupFolder.c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);
}

}  // namespace cv

// ---------------------------------------------------------------- exports
//
// Other modules of the process call these by name; the calling convention is the
// C one in every module.

extern "C" __declspec(dllexport) std::uint8_t ExceptionManager(const std::exception_ptr* Object, void* Address,
                                                                std::uint8_t DisplayMode, void* /*Module*/) {
  std::uint8_t result = 1;
  cv::Guarded("ExceptionManager", [&] {
    result = cv::HandleExceptionObject(Object != nullptr ? *Object : std::exception_ptr(),
                                       cv::Address32(Address), DisplayMode);
  });
  return result;
}

// A raise of a language exception in another module: its registers are kept for the
// calling thread as if it had been raised here.
extern "C" __declspec(dllexport) void Corvane_CallGeneralRaise(std::uint32_t /*Code*/, std::uint32_t /*Flags*/,
                                                              std::uint32_t /*ArgumentCount*/, void* Frame,
                                                              const std::uint32_t* /*Arguments*/) {
  cv::SaveThrowSite(nullptr, Frame, __builtin_return_address(0));
}

// A system fault that another module converts: the object, made by the runtime's
// conversion, is returned as a new exception pointer the caller deletes.
extern "C" __declspec(dllexport) std::exception_ptr* Corvane_CallExceptObject(const EXCEPTION_RECORD* Record,
                                                                             const CONTEXT* Context,
                                                                             std::uint8_t /*Flag*/) {
  if (Record == nullptr || Context == nullptr) return nullptr;
  try {
    return new std::exception_ptr(cv::ConverterHook(*Record, *Context));
  } catch (...) {
    return nullptr;
  }
}
