// The test host's thread scenarios: an exception escaping a thread, the list of
// tracked threads through every way a thread starts and ends, an Execute that fails,
// and two busy workers suspended while a report is made.
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Thread.h"
#include "tests/handling/host/host.h"

namespace host {
namespace {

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

int ThreadEscapeScenario() {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ThreadBody, nullptr, 0, &id);
  WaitForSingleObject(thread, 60000);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  Trace("thread_exit|" + std::to_string(code));
  return 0;
}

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

cv::TThreadRecord RecordOf(std::uint32_t threadId) {
  const auto records = cv::TrackedThreads().Snapshot();
  const int i = cv::TrackedThreads().FindByThreadId(threadId);
  return i >= 0 && static_cast<std::size_t>(i) < records.size() ? records[static_cast<std::size_t>(i)]
                                                                 : cv::TThreadRecord();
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
std::string StackTopVerdict(const cv::TThreadRecord& r) {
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
    const cv::TThreadRecord r = RecordOf(GetCurrentThreadId());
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
  const cv::TThreadRecord main = RecordOf(GetCurrentThreadId());
  Trace(std::string("main_record|") + (HasRecord(GetCurrentThreadId()) && main.ThreadHandle != 0 ? "handle" : "none"));

  // Created suspended: it waits for the program's own resumption, which copies the
  // program's stack.
  DWORD id = 0;
  HANDLE suspended = CreateThread(nullptr, 0, RunAndWait, nullptr, CREATE_SUSPENDED, &id);
  Sleep(300);
  cv::TThreadRecord r = RecordOf(id);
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
    const cv::TThreadRecord own = RecordOf(stdId);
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
  using TCallCreate = void (*)(const cv::TThreadRecordData*);
  using TCallResume = void (*)(HANDLE, const cv::TThreadRecordData*);
  using TCallExit = void (*)();
  HMODULE program = GetModuleHandleA(nullptr);
  const auto create = reinterpret_cast<TCallCreate>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallCreateThread")));
  const auto resume = reinterpret_cast<TCallResume>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallResumeThread")));
  const auto exit = reinterpret_cast<TCallExit>(reinterpret_cast<void*>(GetProcAddress(program, "Corvane_CallExitThread")));
  std::string handedOver = "exports_missing";
  if (create != nullptr && resume != nullptr && exit != nullptr) {
    cv::TThreadRecordData data = {};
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
    const cv::TThreadRecord handed = RecordOf(data.ThreadId);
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


}  // namespace

void ReportProgressWhileHandling() { Trace("progress_during|" + ProgressOver(500)); }

namespace {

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

int ThreadEscape(THostApplication&) { return ThreadEscapeScenario(); }
int ThreadsList(THostApplication&) { return ThreadsListScenario(); }
int ThreadExecute(THostApplication&) { return ThreadExecuteScenario(); }
int Suspend(THostApplication&) { return SuspendScenario(); }

}  // namespace

THostScenarioTable ThreadScenarios() {
  static constexpr THostScenario kScenarios[] = {
      {"thread_escape", ThreadEscape},
      {"threads_list", ThreadsList},
      {"thread_execute", ThreadExecute},
      {"suspend", Suspend},
  };
  return Table(kScenarios);
}

}  // namespace host
