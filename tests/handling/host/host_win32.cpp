// The test host: a program that links the library and the toolkit the way our users'
// programs do, runs the scenario named on its command line and writes what it saw
// into the folder named after it:
//   events.txt  one line per notification, e.g. "exception|EAccessViolation|<message>|main"
//   trace.txt   what the program itself did ("toolkit|<message>", "started", ...)
// The log file of the reports goes to the same folder. Usage:
//   corvane_host_<options>.exe SCENARIO FOLDER
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExceptionLog/core/ExceptionManager.h"
#include "ExceptionLog/core/ThreadTracking.h"
#include "ExceptionLog/debug/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/send/DeliverySystem.h"
#include "runtime/Application.h"
#include "runtime/Controls.h"
#include "runtime/Exception.h"
#include "runtime/Thread.h"
#include "tests/support/ScreenGrab.h"

// The exceptions of the scenarios, at global scope like the runtime's: their class
// names read as the filters name them.

class EBase : public Exception {
 public:
  using Exception::Exception;
};
class EDerived : public EBase {
 public:
  using EBase::EBase;
};
class EPassedOn : public Exception {
 public:
  using Exception::Exception;
};
class EThreadFailure : public Exception {
 public:
  using Exception::Exception;
};

// The dialog scenarios (dialog_scenarios.cpp); -1 for any other scenario.
int RunDialogScenario(const std::string& scenario, const std::string& folder);
// The leak-tracking scenarios (leak_scenarios.cpp).
int LeakScenario(const std::string& scenario, const std::string& folder);

namespace {

// An object of the program whose constructor throws before main when the test asks
// for it: the library is up by then and reports it.
struct TThrowsBeforeMain {
  TThrowsBeforeMain() {
    if (GetEnvironmentVariableA("CV_HOST_THROW_BEFORE_MAIN", nullptr, 0) != 0)
      throw EBase("thrown by a static object before main");
  }
} g_throwsBeforeMain;

std::string g_folder;
std::string g_scenario;

void WriteToAddress16();

void Append(const char* file, const std::string& line) {
  if (FILE* f = std::fopen((g_folder + "\\" + file).c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
void Event(const std::string& line) { Append("events.txt", line); }
void Trace(const std::string& line) { Append("trace.txt", line); }

std::string ThreadName(std::uint32_t id) { return id == cv::MainThreadId() ? "main" : "other"; }

void ReportProgressWhileHandling();
std::atomic<bool> g_frozenReported{false};  // set by the report of a freeze
HANDLE g_frozenReportedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // the same, to wait on

// ---- the notification handlers

std::atomic<int> g_handlerCalls{0};

void OnException(cv::TCorvaneExceptionRecord& record, bool& handle) {
  ++g_handlerCalls;
  const cv::TCurrentException& e = *record.ExceptionObject;
  std::string line = "exception|" + e.Description.ClassName + "|" + e.Description.Message + "|" +
                     ThreadName(record.ExceptionThreadId) + "|" + std::to_string(GetCurrentThreadId() == cv::MainThreadId());
  if (e.HasRegisters) line += "|esp=" + std::to_string(e.Registers.Esp) + "|eip=" + std::to_string(e.Registers.Eip);
  Event(line);
  Trace("exception_thread|" + std::to_string(record.ExceptionThreadId));
  if (e.Description.ClassName == "EFrozenApplication") {
    g_frozenReported = true;
    SetEvent(g_frozenReportedEvent);
  }
  if (g_scenario == "deliver") Trace("exception_tick|" + std::to_string(GetTickCount64()));
  if (g_scenario == "suspend") ReportProgressWhileHandling();
  if (g_scenario == "handle_false") handle = false;
  if (g_scenario == "handler_throws") throw std::runtime_error("the handler fails");
  if (g_scenario == "handler_faults") WriteToAddress16();
}

void OnHandledException(cv::TCorvaneExceptionRecord& record, bool&) {
  Event("handled|" + record.ExceptionObject->Description.ClassName + "|" + record.ExceptionObject->Description.Message +
        "|" + ThreadName(record.ExceptionThreadId));
}

void OnAction(cv::TCorvaneExceptionRecord&, std::uint8_t action, bool& execute) {
  Event("action|" + std::to_string(action));
  if (g_scenario == "deliver") Trace("action|" + std::to_string(action) + "|" + std::to_string(GetTickCount64()));
  if (g_scenario == "execute_false" && action == cv::ExceptionAction::ShowDialogBefore) execute = false;
}

// ---- the window

// Asks the form to click its button this many times, one click after the other.
constexpr UINT kClickMessage = WM_APP + 1;
// Asks the form to close itself after this many milliseconds of ordinary work.
constexpr UINT kCloseLaterMessage = WM_APP + 2;

class THostForm : public Form {
 public:
  THostForm() : Form("THostForm", "Corvane test host", 50, 50, 320, 200), Crash(*this, 101, 10, 10, 120, 30, "Crash") {}

  Button Crash;
  std::atomic<int> Paints{0};

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override {
    if (Msg == WM_PAINT) ++Paints;
    if (Msg == kClickMessage) {
      // Each click's handling has ended when SendMessage returns: the next click is
      // a new exception, not one raised while the first is handled.
      for (WPARAM i = 0; i < WParam; ++i) {
        SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
        if (g_scenario == "deliver") Trace("click_returned|" + std::to_string(GetTickCount64()));
      }
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    if (Msg == kCloseLaterMessage) {
      SetTimer(Handle(), 1, static_cast<UINT>(WParam), nullptr);
      return 0;
    }
    if (Msg == WM_TIMER) {
      KillTimer(Handle(), 1);
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    return Form::WndProc(Msg, WParam, LParam);
  }
};

// The toolkit's own presentation, recorded instead of shown.
class THostApplication : public Application {
 public:
  void ShowException(const std::exception& E) override { Trace(std::string("toolkit|") + E.what()); }
};

// Through a volatile pointer variable, so the compiler cannot see the address.
volatile int* volatile g_address16 = reinterpret_cast<int*>(0x10);

__attribute__((noinline)) void WriteToAddress16() { *g_address16 = 1; }

// Unbounded recursion through a volatile function pointer, so the compiler can
// neither see the recursion nor drop the frames.
void Recurse(int depth);
void (*volatile g_recurse)(int) = &Recurse;
void Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  g_recurse(depth + 1);
  frame[1] = frame[0];
}

// Blocks the message loop without calling anything while it spins, so the frozen main
// thread's instruction pointer lies inside this function; a helper thread ends the
// spin half a second after the freeze report (at the latest after 30 seconds: a
// loaded machine may take longer than the time-out to see the freeze).
std::atomic<bool> g_busyStop{false};
__attribute__((noinline)) void SpinUntilFreezeReported() {
  std::thread stopper([] {
    WaitForSingleObject(g_frozenReportedEvent, 30000);
    Sleep(500);
    g_busyStop = true;
  });
  volatile unsigned spins = 0;
  while (!g_busyStop.load(std::memory_order_relaxed)) spins = spins + 1;
  stopper.join();
}

// The throwing function of the thread scenario: its frame's bounds are written out,
// so the test can tell that the saved stack position lies inside it.
__attribute__((noinline)) void ThrowFromThread() {
  volatile char local[64] = {};
  Trace("throw_frame|" + std::to_string(reinterpret_cast<std::uintptr_t>(&local[0])) + "|" +
        std::to_string(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
  throw EThreadFailure("the worker thread failed");
}

DWORD WINAPI ThreadBody(void*) {
  ThrowFromThread();
  return 0;
}

// Runs `clicks` clicks of the button, then closes the form; each click runs `onClick`.
int RunWindow(THostApplication& app, int clicks, std::function<void()> onClick) {
  THostForm form;
  form.Crash.OnClick = [onClick](Control*) { onClick(); };
  form.Show();
  PostMessageA(form.Handle(), kClickMessage, static_cast<WPARAM>(clicks), 0);
  app.Run(form);
  Trace("paints|" + std::to_string(form.Paints.load()));
  return 0;
}

// A report still being made when the program ends, and waiting for the runtime's
// exit lock (as a first use of a static object with a destructor does): the end
// waits a while for it and then goes on.
HANDLE g_exiting = nullptr;

DWORD WINAPI FaultingThreadBody(void*) {
  WriteToAddress16();
  return 0;
}

int ExitWhileHandlingScenario() {
  g_exiting = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static HANDLE handling = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Registered after the library's own finalisation: runs before it.
  std::atexit([] { SetEvent(g_exiting); });
  auto* late = new cv::TCorvaneEvents();  // lives while the worker may use it
  late->RunOnFaultingThread = false;
  late->OnExceptionNotify = [](cv::TCorvaneExceptionRecord&, bool&) {
    Trace("handling");
    SetEvent(handling);
    WaitForSingleObject(g_exiting, 30000);
    std::atexit([] {});  // the exit lock, held by the ending program
    Trace("registered");
  };
  CloseHandle(CreateThread(nullptr, 0, FaultingThreadBody, nullptr, 0, nullptr));
  WaitForSingleObject(handling, 30000);
  Trace("returning");
  return 0;
}

int PaintScenario(THostApplication& app) {
  // The slow handler runs on the worker, so the main thread's wait loop keeps the
  // window painting; a helper thread asks for paints all the while.
  cv::TCorvaneEvents slow;
  slow.RunOnFaultingThread = false;
  std::atomic<int>* paints = nullptr;
  std::atomic<int> paintsBefore{0}, paintsAfter{0};
  slow.OnExceptionNotify = [&](cv::TCorvaneExceptionRecord&, bool&) {
    paintsBefore = paints->load();
    Sleep(1500);
    paintsAfter = paints->load();
  };
  THostForm form;
  paints = &form.Paints;
  form.Crash.OnClick = [](Control*) { WriteToAddress16(); };
  form.Show();
  std::atomic<bool> done{false};
  HWND wnd = form.Handle();
  std::thread painter([&] {
    while (!done) {
      InvalidateRect(wnd, nullptr, TRUE);
      Sleep(50);
    }
  });
  PostMessageA(form.Handle(), kClickMessage, 1, 0);
  app.Run(form);
  done = true;
  painter.join();
  Trace("paints_during|" + std::to_string(paintsAfter - paintsBefore));
  return 0;
}

// ---- call stacks

// A chain of three calls that ends in a fault; the lines of the calls and of the
// fault are written out so the test can find them in the report's call stack.
volatile int g_lineToLevel2 = 0, g_lineToLevel3 = 0, g_lineOfFault = 0;
bool g_faultOnOtherLine = false;

class TDeepChain {
 public:
  __attribute__((noinline)) static void Level1() {
    g_lineToLevel2 = __LINE__ + 1;
    Level2();
    g_sideEffect = g_sideEffect + 1;  // keeps the call from becoming a jump
  }
  __attribute__((noinline)) static void Level2() {
    g_lineToLevel3 = __LINE__ + 1;
    Level3();
    g_sideEffect = g_sideEffect + 1;
  }
  __attribute__((noinline)) static void Level3() {
    if (g_faultOnOtherLine) {
      g_lineOfFault = __LINE__ + 1;
      *g_address16 = 2;
    } else {
      g_lineOfFault = __LINE__ + 1;
      *g_address16 = 1;
    }
  }
  static volatile int g_sideEffect;
};
volatile int TDeepChain::g_sideEffect = 0;

// Runs while the fault is reported, so the report has a running thread to show.
class TWaitingThread : public Thread {
 public:
  TWaitingThread() : Thread(true) {}

 protected:
  void Execute() override {
    while (!Terminated()) Sleep(20);
  }
};

int DeepFaultScenario(THostApplication& app) {
  TWaitingThread waiting;
  waiting.Start();
  Trace("threads|" + std::to_string(GetCurrentThreadId()) + "|" + std::to_string(waiting.ThreadId()));
  const int result = RunWindow(app, 1, [] { TDeepChain::Level1(); });
  Trace("lines|" + std::to_string(g_lineToLevel2) + "|" + std::to_string(g_lineToLevel3) + "|" +
        std::to_string(g_lineOfFault));
  waiting.Terminate();
  waiting.WaitFor();
  return result;
}

// The DLL without data: a fault in its export, and what the resolver says of an
// address in the export and of one in code no export covers (its entry point).
int ExportFaultScenario(THostApplication& app) {
  HMODULE dll = LoadLibraryA("corvane_fixture_exports.dll");
  const auto fault = reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(dll, "CorvaneFixtureFault")));
  if (dll == nullptr || fault == nullptr) {
    Trace("no_fixture|" + std::to_string(GetLastError()));
    return 1;
  }
  const auto base = reinterpret_cast<const std::uint8_t*>(dll);
  std::uint32_t ntOffset = 0, entry = 0;
  std::memcpy(&ntOffset, base + 0x3C, 4);
  std::memcpy(&entry, base + ntOffset + 0x28, 4);
  const auto detail = [](const void* at) {
    return std::to_string(cv::GetLocationInfo(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at)),
                                              GetCurrentThreadId(), 1, 0)
                              .Detail);
  };
  Trace("details|" + detail(reinterpret_cast<const void*>(fault)) + "|" + detail(base + entry) + "|" +
        detail(reinterpret_cast<const void*>(&ExportFaultScenario)));
  return RunWindow(app, 1, [fault] { fault(5); });
}

// Every visible dialog window of this process, in z-order.
BOOL CALLBACK ListOwnDialogs(HWND wnd, LPARAM list) {
  char cls[32] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  GetClassNameA(wnd, cls, sizeof cls);
  if (pid == GetCurrentProcessId() && std::strcmp(cls, "#32770") == 0 && IsWindowVisible(wnd))
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(wnd);
  return TRUE;
}

BOOL CALLBACK FindOwnMessageBox(HWND wnd, LPARAM found) {
  char cls[32] = {};
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  GetClassNameA(wnd, cls, sizeof cls);
  if (pid != GetCurrentProcessId() || std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(wnd)) return TRUE;
  *reinterpret_cast<HWND*>(found) = wnd;
  return FALSE;
}

// A fault with sending on: the report's files are made in the temporary folder the
// test names (CV_HOST_TEMP, set before anything asks for it). A helper thread answers
// the message box and notes where the form and the box were.
int SendScenario(THostApplication& app) {
  THostForm form;
  form.Crash.OnClick = [](Control*) { WriteToAddress16(); };
  form.Show();
  RECT r{};
  GetWindowRect(form.Handle(), &r);
  Trace("form|" + std::to_string(r.left) + "|" + std::to_string(r.top) + "|" + std::to_string(r.right) + "|" +
        std::to_string(r.bottom));
  std::atomic<bool> done{false};
  std::thread answer([&done] {
    while (!done) {
      HWND box = nullptr;
      EnumWindows(&FindOwnMessageBox, reinterpret_cast<LPARAM>(&box));
      if (box != nullptr) {
        cvtest::WaitPainted(box);  // painted and on the screen before it goes
        RECT b{};
        GetWindowRect(box, &b);
        Trace("box|" + std::to_string(b.left) + "|" + std::to_string(b.top) + "|" + std::to_string(b.right) + "|" +
              std::to_string(b.bottom));
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(50);
    }
  });
  PostMessageA(form.Handle(), kClickMessage, 1, 0);
  app.Run(form);
  done = true;
  answer.join();
  return 0;
}

// A fault delivered by SMTP as the test sets it up: the server's port, the send and
// behaviour options and the reply time-out come from the environment
// (CV_DELIVER_PORT, CV_DELIVER_SEND, CV_DELIVER_BEHAVIOUR, CV_DELIVER_TIMEOUT_MS), as
// do the recipients (CV_DELIVER_TO), a file attached (CV_DELIVER_ATTACH), the number
// of faults (CV_DELIVER_CLICKS) and how
// long the end waits for a report on its way (CV_DELIVER_END_WAIT_MS);
// CV_DELIVER_RETRIES error notifications answer "retry". A helper thread notes and
// answers the boxes; the trace holds how long the faults' handling took.
std::atomic<int> g_retriesLeft{0};

void OnError(cv::TCorvaneExceptionRecord&, std::uint8_t action, bool& retry) {
  Event("error|" + std::to_string(action));
  retry = g_retriesLeft-- > 0;
}

unsigned long EnvironmentNumber(const char* name, unsigned long otherwise) {
  char text[32] = {};
  if (GetEnvironmentVariableA(name, text, sizeof text) == 0) return otherwise;
  return std::strtoul(text, nullptr, 0);
}

int DeliverScenario(THostApplication& app) {
  // The instance a restart started notes that it runs and ends at once.
  if (GetEnvironmentVariableA("CV_HOST_RESTARTED", nullptr, 0) != 0) {
    Trace("restarted|" + std::to_string(GetTickCount64()));
    return 0;
  }
  cv::TCorvaneModuleOptionsEx& options = *cv::RunningOptions();
  // CV_DELIVER_RESTART: the first fault asks for a restart (the error limit of one).
  if (GetEnvironmentVariableA("CV_DELIVER_RESTART", nullptr, 0) != 0) {
    options.SetErrorsAction(2);
    options.SetErrorsLimit(1);
    SetEnvironmentVariableA("CV_HOST_RESTARTED", "1");
  }
  options.SetSmtpPort(static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_PORT", 1)));
  options.SetSendOptions(static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_SEND", options.SendOptions())));
  options.SetBehaviourOptions(
      static_cast<std::uint16_t>(EnvironmentNumber("CV_DELIVER_BEHAVIOUR", options.BehaviourOptions())));
  cv::SetDeliveryTimeoutMs(static_cast<std::uint32_t>(EnvironmentNumber("CV_DELIVER_TIMEOUT_MS", 30000)));
  g_retriesLeft = static_cast<int>(EnvironmentNumber("CV_DELIVER_RETRIES", 0));
  cv::SetQueuedWorkEndWaitMs(static_cast<std::uint32_t>(EnvironmentNumber("CV_DELIVER_END_WAIT_MS", 30000)));
  char to[128] = {};
  if (GetEnvironmentVariableA("CV_DELIVER_TO", to, sizeof to) != 0) options.SetEmailAddresses(to);
  char attach[MAX_PATH] = {};
  if (GetEnvironmentVariableA("CV_DELIVER_ATTACH", attach, sizeof attach) != 0) options.SetAttachedFiles(attach);
  cv::GlobalHandlers().ExceptionErrorNotify = &OnError;
  std::atomic<bool> done{false};
  std::thread answer([&done] {
    std::string lastStatus;
    while (!done) {
      std::vector<HWND> dialogs;
      EnumWindows(&ListOwnDialogs, reinterpret_cast<LPARAM>(&dialogs));
      for (HWND dialog : dialogs) {
        if (GetDlgItem(dialog, 101) != nullptr) {
          // The send-progress window (its progress bar tells it from a box, also before
          // its caption is set): its status lines as they change, never answered.
          char status[256] = {};
          GetDlgItemTextA(dialog, 100, status, sizeof status);
          if (status != lastStatus) Trace(std::string("progress|") + status);
          lastStatus = status;
        } else if (GetDlgItem(dialog, 0xFFFF) != nullptr) {
          char text[256] = {};
          GetDlgItemTextA(dialog, 0xFFFF, text, sizeof text);
          Trace(std::string("box|") + text);
          PostMessageA(dialog, WM_COMMAND, IDOK, 0);
          while (IsWindow(dialog)) Sleep(20);
        }
      }
      Sleep(20);
    }
  });
  // CV_DELIVER_UNCAUGHT: nothing catches the fault's exception; the process ends
  // after its report.
  if (GetEnvironmentVariableA("CV_DELIVER_UNCAUGHT", nullptr, 0) != 0) {
    done = true;
    answer.join();
    Trace("throwing|" + std::to_string(GetTickCount64()));
    throw EBase("nothing catches this");
  }
  const ULONGLONG start = GetTickCount64();
  const int clicks = static_cast<int>(EnvironmentNumber("CV_DELIVER_CLICKS", 1));
  const int result = RunWindow(app, clicks, [] { WriteToAddress16(); });
  Trace("handled_ms|" + std::to_string(GetTickCount64() - start));
  Trace("window_closed|" + std::to_string(GetTickCount64()));
  done = true;
  answer.join();
  return result;
}

// ---- threads

// The stack of the calling thread as its information block gives it.
std::uintptr_t OwnStackBase() {
  std::uintptr_t v;
  asm volatile("movl %%fs:4, %0" : "=r"(v));
  return v;
}
std::uintptr_t OwnStackLimit() {
  std::uintptr_t v;
  asm volatile("movl %%fs:8, %0" : "=r"(v));
  return v;
}

bool HasRecord(std::uint32_t threadId) { return cv::TrackedThreads().FindByThreadId(threadId) >= 0; }

cv::TCorvaneThreadRecord RecordOf(std::uint32_t threadId) {
  const auto records = cv::TrackedThreads().Snapshot();
  const int i = cv::TrackedThreads().FindByThreadId(threadId);
  return i >= 0 && static_cast<std::size_t>(i) < records.size() ? records[static_cast<std::size_t>(i)]
                                                                 : cv::TCorvaneThreadRecord();
}

std::string ModuleNameOf(std::uint32_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(address)), &module))
    return "?";
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  std::string name(path, n);
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// "stacktop_ok" when the thread's recorded stack position lies near the top of its
// own stack.
std::string StackTopVerdict(const cv::TCorvaneThreadRecord& r) {
  const std::uintptr_t base = OwnStackBase(), limit = OwnStackLimit();
  const bool ok = r.StackTop > limit && r.StackTop < base && base - r.StackTop < 64 * 1024;
  return ok ? "stacktop_ok" : "stacktop_bad:" + std::to_string(r.StackTop);
}

constexpr std::uint32_t kStackMarker = 0x5AFE5AFEu;

// Resumes the thread from a frame that carries a marker, so that the copy of this
// thread's stack can be recognised.
__attribute__((noinline)) DWORD ResumeFromMarkedFrame(HANDLE thread) {
  volatile std::uint32_t marker[4] = {kStackMarker, kStackMarker, kStackMarker, kStackMarker};
  const DWORD previous = ResumeThread(thread);
  return previous + marker[0] - kStackMarker;
}

bool HasMarker(const std::vector<std::uint8_t>& stack) {
  for (std::size_t i = 0; i + 4 <= stack.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, stack.data() + i, 4);
    if (v == kStackMarker) return true;
  }
  return false;
}

std::atomic<bool> g_suspendedRan{false};
HANDLE g_release = nullptr;  // ends the threads that wait for it

DWORD WINAPI RunAndWait(void*) {
  g_suspendedRan = true;
  WaitForSingleObject(g_release, 30000);
  return 7;
}

DWORD WINAPI EndThroughExitThread(void*) {
  WaitForSingleObject(g_release, 30000);
  ExitThread(5);
}

DWORD WINAPI ReturnAtOnce(void*) { return 3; }

// Waits on the release event until terminated from outside.
class TBlockedThread : public Thread {
 public:
  TBlockedThread() : Thread(true) {}
  std::atomic<bool> Running{false};

 protected:
  void Execute() override {
    Running = true;
    WaitForSingleObject(g_release, INFINITE);
  }
};

// Notes, on its own thread, what the list says of it.
class TRecordingThread : public Thread {
 public:
  TRecordingThread() : Thread(true) {}
  std::string Seen;

 protected:
  void Execute() override {
    const cv::TCorvaneThreadRecord r = RecordOf(GetCurrentThreadId());
    Seen = std::string(r.RuntimeStart == reinterpret_cast<std::uintptr_t>(RuntimeThreadStartRoutine())
                           ? "runtime_start"
                           : "other_start") +
           "|" + (r.ThreadObject == reinterpret_cast<std::uintptr_t>(this) ? "object" : "no_object") + "|" +
           (r.SavedExecute != 0 ? "execute_wrapped" : "execute_plain") + "|" + StackTopVerdict(r);
  }
};

void WaitForThread(HANDLE thread) {
  WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
}

int ThreadsListScenario() {
  g_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string modules;
  for (const std::string& m : cv::TrackedModules()) modules += "|" + (m.empty() ? std::string("program") : m);
  Trace("tracked_modules" + modules);
  const cv::TCorvaneThreadRecord main = RecordOf(GetCurrentThreadId());
  Trace(std::string("main_record|") + (HasRecord(GetCurrentThreadId()) && main.ThreadHandle != 0 ? "handle" : "none"));

  // Created suspended: it waits for the program's own resumption, which copies the
  // program's stack.
  DWORD id = 0;
  HANDLE suspended = CreateThread(nullptr, 0, RunAndWait, nullptr, CREATE_SUSPENDED, &id);
  Sleep(300);
  cv::TCorvaneThreadRecord r = RecordOf(id);
  Trace("before_resume|" + std::to_string(g_suspendedRan.load()) + "|" + std::to_string(r.Resumed) + "|" +
        std::to_string(r.CallerStack.size()) + "|" + ModuleNameOf(r.ApiStart));
  ResumeFromMarkedFrame(suspended);
  for (int i = 0; i < 300 && !g_suspendedRan; ++i) Sleep(10);
  r = RecordOf(id);
  Trace("after_resume|" + std::to_string(g_suspendedRan.load()) + "|" + std::to_string(r.Resumed) + "|" +
        (r.CallerThreadId == GetCurrentThreadId() ? "caller_main" : "caller_other") + "|" +
        (HasMarker(r.CallerStack) ? "marker" : "no_marker") + "|" + std::to_string(r.CallerStack.size()));

  // Through ExitThread: the record goes with the thread.
  HANDLE exiting = CreateThread(nullptr, 0, EndThroughExitThread, nullptr, 0, &id);
  const bool exitingBefore = HasRecord(id);
  SetEvent(g_release);
  WaitForThread(exiting);
  WaitForThread(suspended);
  Trace("exit_thread|" + std::to_string(exitingBefore) + "|" + std::to_string(HasRecord(id)));

  // Returning from its routine: the start wrapper drops the record.
  HANDLE returning = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, &id);
  WaitForThread(returning);
  Trace("returned|" + std::to_string(HasRecord(id)));

  // Ended otherwise (terminated, its object then freed): the record stays until the
  // next creation finds the object gone.
  ResetEvent(g_release);
  auto* blocked = new TBlockedThread();
  blocked->Start();
  for (int i = 0; i < 300 && !blocked->Running; ++i) Sleep(10);
  const DWORD blockedId = blocked->ThreadId();
  TerminateThread(blocked->Handle(), 9);
  WaitForSingleObject(blocked->Handle(), 30000);
  delete blocked;
  const bool staleBefore = HasRecord(blockedId);
  WaitForThread(CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
  Trace("ended_otherwise|" + std::to_string(staleBefore) + "|" + std::to_string(HasRecord(blockedId)));

  // std::thread, through winpthreads and the C runtime.
  std::string seen;
  std::uint32_t stdId = 0;
  std::thread([&] {
    stdId = GetCurrentThreadId();
    const cv::TCorvaneThreadRecord own = RecordOf(stdId);
    seen = std::string(HasRecord(stdId) ? "recorded" : "unrecorded") + "|" + ModuleNameOf(own.ApiStart) + "|" +
           StackTopVerdict(own);
  }).join();
  Trace("std_thread|" + seen + "|" + std::to_string(HasRecord(stdId)));

  // The toolkit's Thread.
  TRecordingThread recording;
  recording.Start();
  recording.WaitFor();
  Trace("runtime_thread|" + recording.Seen + "|" + std::to_string(HasRecord(recording.ThreadId())));

  // A library module of the process hands a thread over through the exports.
  using TCallCreate = void (*)(const cv::TCorvaneThreadRecordData*);
  using TCallResume = void (*)(HANDLE, const cv::TCorvaneThreadRecordData*);
  using TCallExit = void (*)();
  HMODULE program = GetModuleHandleA(nullptr);
  const auto create = reinterpret_cast<TCallCreate>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallCreateThread")));
  const auto resume = reinterpret_cast<TCallResume>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallResumeThread")));
  const auto exit = reinterpret_cast<TCallExit>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallExitThread")));
  std::string handedOver = "exports_missing";
  if (create != nullptr && resume != nullptr && exit != nullptr) {
    cv::TCorvaneThreadRecordData data = {};
    data.ThreadId = 0x7FFF0001u;
    data.ThreadHandle = 0x7FFF0004u;
    data.ApiStart = 0x401000u;
    create(&data);
    const bool added = HasRecord(data.ThreadId);
    const std::uint32_t stack[3] = {kStackMarker, 1, 2};
    data.CallerThreadId = GetCurrentThreadId();
    data.CallerStack = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stack));
    data.CallerStackSize = sizeof stack;
    resume(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(data.ThreadHandle)), &data);
    const cv::TCorvaneThreadRecord handed = RecordOf(data.ThreadId);
    std::atomic<bool> goneInThread{false};
    std::thread([&] {
      exit();
      goneInThread = !HasRecord(GetCurrentThreadId());
    }).join();
    handedOver = std::string(added ? "added" : "not_added") + "|" + (HasMarker(handed.CallerStack) ? "stack" : "no_stack") +
                 "|" + (handed.Resumed ? "resumed" : "not_resumed") + "|" + (goneInThread ? "exit_removes" : "exit_keeps");
  }
  Trace("exports|" + handedOver);
  CloseHandle(g_release);
  return 0;
}

// An Execute that fails: the library reports it once, the creator finds it in the
// object.
class TFailingThread : public Thread {
 public:
  TFailingThread() : Thread(true) {}

 protected:
  void Execute() override { throw EThreadFailure("Execute gave up"); }
};

int ThreadExecuteScenario() {
  TFailingThread failing;
  Trace("thread_object_id|" + std::to_string(failing.ThreadId()));
  failing.Start();
  const DWORD code = failing.WaitFor();
  std::string kept = "none";
  if (failing.FatalException()) kept = cv::DescribeException(failing.FatalException()).ClassName;
  Trace("fatal|" + kept + "|" + std::to_string(code));
  return 0;
}

// Two busy workers, one a Thread, one a std::thread, each counting as fast as it
// can; the report in between notes whether they counted while it ran.
std::atomic<bool> g_workersStop{false};
std::atomic<unsigned> g_runtimeProgress{0}, g_systemProgress{0};

class TCountingThread : public Thread {
 public:
  TCountingThread() : Thread(true) {}

 protected:
  void Execute() override {
    while (!g_workersStop.load(std::memory_order_relaxed)) g_runtimeProgress.fetch_add(1, std::memory_order_relaxed);
  }
};

std::string ProgressOver(DWORD ms) {
  const unsigned runtime0 = g_runtimeProgress, system0 = g_systemProgress;
  Sleep(ms);
  return std::to_string(g_runtimeProgress - runtime0) + "|" + std::to_string(g_systemProgress - system0);
}

void ReportProgressWhileHandling() { Trace("progress_during|" + ProgressOver(500)); }

int SuspendScenario() {
  TCountingThread runtimeWorker;
  runtimeWorker.Start();
  std::thread systemWorker([] {
    while (!g_workersStop.load(std::memory_order_relaxed)) g_systemProgress.fetch_add(1, std::memory_order_relaxed);
  });
  Trace("progress_before|" + ProgressOver(300));
  cv::HandleExceptionObject(std::make_exception_ptr(EBase("reported while two workers count")), 0,
                            cv::DisplayMode::Automatic);
  Trace("progress_after|" + ProgressOver(300));
  g_workersStop = true;
  systemWorker.join();
  runtimeWorker.WaitFor();
  return 0;
}

// ---- modules and processes

// The module list's records as the library holds them: handle, record object, file
// time and size, so the test can tell a kept record from a remade one.
void TraceModuleRecords(const std::string& label) {
  std::string line = "records|" + label;
  cv::VisitModules([&line](const cv::TCVModuleRecord& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "|%08X=%p=%04u-%02u-%02u %02u:%02u:%02u", r.Handle, static_cast<const void*>(&r),
                  unsigned(r.Modified.Year), unsigned(r.Modified.Month), unsigned(r.Modified.Day),
                  unsigned(r.Modified.Hour), unsigned(r.Modified.Minute), unsigned(r.Modified.Second));
    line += buf;
  });
  Trace(line);
}

std::string HandleText(HMODULE module) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(module)));
  return buf;
}

constexpr char kChildrenEnd[] = "CorvaneHostChildrenEnd";
// Released once by each child when its three threads run.
constexpr char kChildrenUp[] = "CorvaneHostChildrenUp";

// A child of the modules scenario: three threads besides its own, all waiting for
// the parent's word (a minute at most). It tells the parent when all three run.
int ChildWaitScenario() {
  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, kChildrenEnd);
  HANDLE running = CreateSemaphoreA(nullptr, 0, 3, nullptr);
  std::thread extra[3];
  for (auto& t : extra)
    t = std::thread([end, running] {
      ReleaseSemaphore(running, 1, nullptr);
      WaitForSingleObject(end, 60000);
    });
  for (int i = 0; i < 3; ++i) WaitForSingleObject(running, 30000);
  if (HANDLE up = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kChildrenUp)) {
    ReleaseSemaphore(up, 1, nullptr);
    CloseHandle(up);
  }
  WaitForSingleObject(end, 60000);
  for (auto& t : extra) t.join();
  CloseHandle(running);
  return 0;
}

// Starts the host again as a waiting child; with emptyDacl nobody may open it.
PROCESS_INFORMATION StartChild(bool emptyDacl) {
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string commandLine = "\"" + std::string(exe) + "\" child_wait \"" + g_folder + "\"";
  SECURITY_DESCRIPTOR sd;
  ACL acl;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (emptyDacl && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
      InitializeAcl(&acl, sizeof acl, ACL_REVISION) && SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE))
    sa.lpSecurityDescriptor = &sd;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, commandLine.data(), emptyDacl ? &sa : nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    Trace("no_child|" + std::to_string(GetLastError()));
  return pi;
}

extern "C" void __register_frame_info(const void*, void*);

// The fixture DLLs carry their own static copy of the unwinder, whose frame tables
// the program's copy cannot see: an exception raised at a fault inside one could not
// pass the DLL's frame, and the program would end. So the program's unwinder is given
// the DLL's ".eh_frame" section (its long name is in the file's string table).
void RegisterDllFrames(HMODULE dll) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(dll, path, MAX_PATH);
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return;
  std::string file;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.append(chunk, n);
  std::fclose(f);
  const auto at = [&file](std::size_t offset, std::size_t n) -> const char* {
    return offset + n <= file.size() ? file.data() + offset : nullptr;
  };
  std::uint32_t pe = 0, symbols = 0, symbolCount = 0;
  std::uint16_t sections = 0, optionalSize = 0;
  if (!at(0x3C, 4)) return;
  std::memcpy(&pe, at(0x3C, 4), 4);
  if (!at(pe, 24)) return;
  std::memcpy(&sections, at(pe + 6, 2), 2);
  std::memcpy(&symbols, at(pe + 12, 4), 4);
  std::memcpy(&symbolCount, at(pe + 16, 4), 4);
  std::memcpy(&optionalSize, at(pe + 20, 2), 2);
  const std::size_t strings = static_cast<std::size_t>(symbols) + symbolCount * 18u;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const char* header = at(pe + 24 + optionalSize + i * 40u, 40);
    if (header == nullptr) return;
    std::string name(header, strnlen(header, 8));
    if (name.size() > 1 && name[0] == '/' && at(strings + std::atoi(name.c_str() + 1), 1))
      name = at(strings + std::atoi(name.c_str() + 1), 1);
    if (name != ".eh_frame") continue;
    std::uint32_t rva = 0;
    std::memcpy(&rva, header + 12, 4);
    static char objects[8][64];  // the unwinder's bookkeeping for each registered table
    static int used = 0;
    if (used < 8) __register_frame_info(reinterpret_cast<const char*>(dll) + rva, objects[used++]);
    return;
  }
}

// Loads the fixture DLLs (one freed again at once), starts two children, and faults
// in the described DLL twice: before the second fault one DLL is freed and another's
// file time moved. The records are traced after each report.
int ModulesScenario(THostApplication& app) {
  HMODULE described = LoadLibraryA("corvane_fixture_described.dll");
  HMODULE zero = LoadLibraryA("corvane_fixture_zero.dll");
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string plainSource(exe);
  plainSource = plainSource.substr(0, plainSource.find_last_of('\\') + 1) + "corvane_fixture_plain.dll";
  const std::string plainCopy = g_folder + "\\corvane_fixture_plain.dll";
  CopyFileA(plainSource.c_str(), plainCopy.c_str(), FALSE);
  HMODULE plain = LoadLibraryA(plainCopy.c_str());
  HMODULE freed = LoadLibraryA("corvane_fixture_freed.dll");
  const auto fault =
      reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(described, "CorvaneModuleFault")));
  if (described == nullptr || zero == nullptr || plain == nullptr || freed == nullptr || fault == nullptr) {
    Trace("no_fixture|" + std::to_string(GetLastError()));
    return 1;
  }
  RegisterDllFrames(described);
  Trace("dlls|" + HandleText(described) + "|" + HandleText(zero) + "|" + HandleText(plain) + "|" + HandleText(freed));
  FreeLibrary(freed);

  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, kChildrenEnd);
  HANDLE up = CreateSemaphoreA(nullptr, 0, 2, kChildrenUp);
  const PROCESS_INFORMATION raised = StartChild(false);
  const PROCESS_INFORMATION closed = StartChild(true);
  // Wine ignores the priority given at creation; set afterwards it holds.
  SetPriorityClass(raised.hProcess, ABOVE_NORMAL_PRIORITY_CLASS);
  Trace("children|" + std::to_string(raised.dwProcessId) + "|" + std::to_string(closed.dwProcessId) + "|" +
        std::to_string(GetCurrentProcessId()));
  // The children's threads are up: each child says so once (30 s at most each).
  for (const PROCESS_INFORMATION& pi : {raised, closed})
    if (pi.hProcess != nullptr) WaitForSingleObject(up, 30000);
  CloseHandle(up);

  // Between the two clicks the plain DLL's file gets another time (it is a copy in the
  // run folder) and the zero-version DLL goes.
  char plainPath[MAX_PATH] = {};
  GetModuleFileNameA(plain, plainPath, MAX_PATH);
  int clicks = 0;
  RunWindow(app, 2, [&] {
    if (++clicks == 1) fault(1);
    TraceModuleRecords("first");
    FreeLibrary(zero);
    HANDLE file = CreateFileA(plainPath, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A day and a second earlier: an odd second, which the 2-second form rounds down.
    FILETIME ft{};
    BOOL set = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &ft);
    ULARGE_INTEGER t{{ft.dwLowDateTime, ft.dwHighDateTime}};
    t.QuadPart -= (86400ull + 1) * 10000000ull;
    ft = FILETIME{t.LowPart, t.HighPart};
    set = set && SetFileTime(file, nullptr, nullptr, &ft);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    Trace(std::string("moved|") + (set ? "1" : "0"));
    fault(2);
  });
  TraceModuleRecords("second");

  SetEvent(end);
  for (const PROCESS_INFORMATION& pi : {raised, closed}) {
    if (pi.hProcess == nullptr) continue;
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(end);
  return 0;
}

}  // namespace

int DumpScenario(const std::string& scenario, const std::string& folder);  // dump_scenarios.cpp

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host SCENARIO FOLDER\n");
    return 2;
  }
  g_scenario = argv[1];
  g_folder = argv[2];
  char temp[MAX_PATH] = {};
  if (GetEnvironmentVariableA("CV_HOST_TEMP", temp, MAX_PATH) != 0) {
    CreateDirectoryA(temp, nullptr);
    SetEnvironmentVariableA("TMP", temp);
    SetEnvironmentVariableA("TEMP", temp);
  }
  if (g_scenario == "child_wait") return ChildWaitScenario();
  Trace("started|" + g_scenario);

  if (g_scenario == "restart") {
    // The restarted instance notes that it started and ends at once.
    if (GetEnvironmentVariableA("CV_HOST_RESTARTED", nullptr, 0) != 0) {
      Trace("restarted");
      return 0;
    }
    SetEnvironmentVariableA("CV_HOST_RESTARTED", "1");
  }

  cv::TCorvaneGlobalHandlers& handlers = cv::GlobalHandlers();
  handlers.ExceptionNotify = &OnException;
  handlers.HandledExceptionNotify = &OnHandledException;
  handlers.ExceptionActionNotify = &OnAction;
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) {
    options->SetLogFolder(g_folder);
    if (g_scenario == "inactive") options->SetActivate(false);
  }
  Trace(std::string("library|") + (cv::LibraryState() == cv::TLibraryState::Active ? "active" : "inactive"));

  if (g_scenario.rfind("leak_", 0) == 0) return LeakScenario(g_scenario, g_folder);
  THostApplication app;
  if (const int dialogResult = RunDialogScenario(g_scenario, g_folder); dialogResult >= 0) return dialogResult;
  const auto av = [] { WriteToAddress16(); };
  if (g_scenario == "click_av_damaged_log") g_scenario = "click_av";
  if (g_scenario == "click_av" || g_scenario == "inactive" || g_scenario == "handle_false" ||
      g_scenario == "execute_false" || g_scenario == "handler_throws" || g_scenario == "handler_faults")
    return RunWindow(app, g_scenario == "click_av" ? 2 : 1, av);
  if (g_scenario == "abort") return RunWindow(app, 1, [] { AbortSilently(); });
  if (g_scenario == "stack_overflow") return RunWindow(app, 2, [] { g_recurse(0); });
  if (g_scenario == "filter_swallow") return RunWindow(app, 1, [] { throw EDerived("swallowed by its base's filter"); });
  if (g_scenario == "filter_runtime") return RunWindow(app, 1, [] { throw EPassedOn("left to the toolkit"); });
  if (g_scenario == "non_class") return RunWindow(app, 1, [] { throw 42; });
  if (g_scenario == "restart") return RunWindow(app, 3, av);
  if (g_scenario == "paint") return PaintScenario(app);
  if (g_scenario == "exit_while_handling") return ExitWhileHandlingScenario();
  if (g_scenario == "send") return SendScenario(app);
  if (g_scenario == "deliver") return DeliverScenario(app);
  if (g_scenario.rfind("dump", 0) == 0) return DumpScenario(g_scenario, g_folder);
  if (g_scenario == "freeze") {
    Trace("spin_function|" + std::to_string(reinterpret_cast<std::uintptr_t>(&SpinUntilFreezeReported)));
    return RunWindow(app, 1, [] { SpinUntilFreezeReported(); });
  }
  if (g_scenario == "answering") {
    THostForm form;
    form.Show();
    PostMessageA(form.Handle(), kCloseLaterMessage, 4500, 0);
    app.Run(form);
    Trace("closed");
    return 0;
  }
  if (g_scenario == "caught") {
    for (int i = 0; i < 2; ++i) {
      try {
        throw EBase("caught by the program");
      } catch (const EBase&) {
        Trace("caught");
      }
    }
    return 0;
  }
  if (g_scenario == "uncaught") {
    Trace("throwing");
    throw EBase("nothing catches this");
  }
  if (g_scenario == "thread_escape") {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ThreadBody, nullptr, 0, &id);
    WaitForSingleObject(thread, 60000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    Trace("thread_exit|" + std::to_string(code));
    return 0;
  }
  if (g_scenario == "threads_list") return ThreadsListScenario();
  if (g_scenario == "deep_fault") return DeepFaultScenario(app);
  if (g_scenario == "deep_fault_other_line") {
    g_faultOnOtherLine = true;
    return DeepFaultScenario(app);
  }
  if (g_scenario == "export_fault") return ExportFaultScenario(app);
  if (g_scenario == "thread_execute") return ThreadExecuteScenario();
  if (g_scenario == "suspend") return SuspendScenario();
  if (g_scenario == "modules") return ModulesScenario(app);
  std::fprintf(stderr, "unknown scenario %s\n", g_scenario.c_str());
  return 2;
}
