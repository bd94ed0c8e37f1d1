#include "ExceptionLog/core/threads/ThreadTracking.h"

#include <malloc.h>
#include <process.h>

#include <atomic>
#include <cstring>
#include <string>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "runtime/Thread.h"

namespace cv {

namespace {

using TCreateThread = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
using TResumeThread = DWORD(WINAPI*)(HANDLE);
using TExitThread = void(WINAPI*)(DWORD);
using TExecute = void(__attribute__((thiscall)) *)(void* self);

// The most of a creator's stack that a resumption copies: the default reserve of a
// thread's stack.
constexpr std::uint32_t kMaxCallerStack = 1024 * 1024;

std::atomic<bool> g_running{false};
// The system's own routines: the library calls them through these, never through the
// program's patched import entries.
TCreateThread g_createThread = nullptr;
TResumeThread g_resumeThread = nullptr;
TExitThread g_exitThread = nullptr;
HANDLE g_mainThread = nullptr;
std::vector<std::string> g_modules;

thread_local bool t_suspending = false;

TCorvaneThreadsList& List() {
  // Never freed: threads may start, end and report during the program's finalisation.
  static TCorvaneThreadsList* list = new TCorvaneThreadsList();
  return *list;
}

std::uint32_t Address32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

template <typename T>
T ToPointer(std::uint32_t value) {
  return reinterpret_cast<T>(static_cast<std::uintptr_t>(value));
}

void LoadSystemRoutines() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const auto routine = [kernel](const char* name) { return reinterpret_cast<void*>(GetProcAddress(kernel, name)); };
  g_createThread = reinterpret_cast<TCreateThread>(routine("CreateThread"));
  g_resumeThread = reinterpret_cast<TResumeThread>(routine("ResumeThread"));
  g_exitThread = reinterpret_cast<TExitThread>(routine("ExitThread"));
}

// The top of the calling thread's stack (its highest address), from the thread
// information block that FS points to.
std::uint32_t OwnStackTop() {
  std::uint32_t top;
  asm volatile("movl %%fs:4, %0" : "=r"(top));
  return top;
}

// The calling thread's stack from its current position up to its top, as far as it
// is readable.
std::vector<std::uint8_t> CopyOwnStack() {
  volatile std::uint8_t here = 0;
  // From a word boundary, so the copy's words are the stack's words.
  const std::uint32_t from = Address32(const_cast<std::uint8_t*>(&here)) & ~3u;
  const std::uint32_t top = OwnStackTop();
  if (top <= from) return {};
  const std::uint32_t size = ReadableLength(from, std::min(top - from, kMaxCallerStack));
  std::vector<std::uint8_t> copy(size);
  if (size != 0) std::memcpy(copy.data(), ToPointer<const void*>(from), size);
  return copy;
}

// ---------------------------------------------------------------- Execute of Thread

// Reports an exception leaving a wrapped Execute, then lets it go on to the start
// routine, which keeps it in the object for the creator.
__attribute__((thiscall)) void WrappedExecute(void* self);

TExecute SavedExecuteOf(void* self) {
  std::uint32_t saved = 0;
  List().ReadByObject(Address32(self), [&saved](const TThreadRecord& r) { saved = r.SavedExecute; });
  if (saved != 0) return ToPointer<TExecute>(saved);
  // An object whose record is gone (or was made elsewhere): the class's slot is
  // wrapped all the same, and the hooking list knows what it held before.
  void* const* table = Thread::VirtualTableOf(*static_cast<const Thread*>(self));
  return reinterpret_cast<TExecute>(HookVirtualMethod(const_cast<void**>(table),
                                                      static_cast<int>(Thread::ExecuteSlotIndex()),
                                                      reinterpret_cast<void*>(&WrappedExecute)));
}

__attribute__((thiscall)) void WrappedExecute(void* self) {
  const TExecute saved = SavedExecuteOf(self);
  if (saved == nullptr || saved == &WrappedExecute) return;
  try {
    saved(self);
  } catch (...) {
    ReportEscapingException();
    throw;
  }
}

// Wraps the Execute of the object's class, once the object is of its final class.
void WrapExecute(std::uint32_t threadId, std::uint32_t object) {
  Thread& t = *ToPointer<Thread*>(object);
  if (!Thread::AwaitDerivedClass(t)) return;
  void* const* table = Thread::VirtualTableOf(t);
  void* saved = HookVirtualMethod(const_cast<void**>(table), static_cast<int>(Thread::ExecuteSlotIndex()),
                                  reinterpret_cast<void*>(&WrappedExecute));
  if (saved == nullptr || saved == reinterpret_cast<void*>(&WrappedExecute)) return;
  List().Update(threadId, [saved](TThreadRecord& r) { r.SavedExecute = Address32(saved); });
}

// ---------------------------------------------------------------- the start wrapper

// The first code of every tracked thread: notes where its stack begins, runs the
// start routine the program gave, and drops the thread's record when the routine
// returns (the system ends such a thread without the patched exit).
DWORD WINAPI TrackedThreadStart(void* /*parameter*/) {
  const DWORD self = GetCurrentThreadId();
  volatile std::uint8_t stackPosition = 0;
  std::uint32_t routine = 0, parameter = 0, object = 0;
  const bool known = List().Update(self, [&](TThreadRecord& r) {
    r.StackTop = Address32(const_cast<std::uint8_t*>(&stackPosition));
    routine = r.ThreadObject != 0 || r.RuntimeStart != 0 ? r.RuntimeStart : r.ApiStart;
    parameter = r.Parameter;
    object = r.ThreadObject;
  });
  if (!known || routine == 0) return static_cast<DWORD>(-1);
  if (object != 0) Guarded("Thread.Execute", [self, object] { WrapExecute(self, object); });
  const DWORD result = ToPointer<LPTHREAD_START_ROUTINE>(routine)(ToPointer<void*>(parameter));
  List().Remove(self);
  return result;
}

// ---------------------------------------------------------------- the patches

// A resumption that starts a tracked thread: who resumed it, and that thread's stack.
void NoteResumption(HANDLE thread) {
  const std::uint32_t handle = Address32(thread);
  if (List().FindByHandle(handle) < 0) return;
  std::vector<std::uint8_t> stack = CopyOwnStack();
  const std::uint32_t caller = GetCurrentThreadId();
  List().UpdateByHandle(handle, [&](TThreadRecord& r) {
    r.CallerThreadId = caller;
    r.CallerStack = std::move(stack);
    r.Resumed = true;
  });
}

DWORD WINAPI ResumeThreadPatch(HANDLE thread) {
  if (g_running.load(std::memory_order_acquire) && !t_suspending) {
    const DWORD error = GetLastError();
    Guarded("ResumeThread", [thread] { NoteResumption(thread); });
    SetLastError(error);
  }
  return g_resumeThread(thread);
}

HANDLE WINAPI CreateThreadPatch(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                LPVOID parameter, DWORD flags, LPDWORD threadId) {
  if (!g_running.load(std::memory_order_acquire) || start == nullptr)
    return g_createThread(security, stackSize, start, parameter, flags, threadId);
  TThreadRecord record;
  try {
    List().RemoveVanished([](std::uint32_t object) { return Thread::Exists(ToPointer<const void*>(object)); });
    record.Parameter = Address32(parameter);
    if (start == RuntimeThreadStartRoutine()) {
      record.RuntimeStart = Address32(reinterpret_cast<void*>(start));
      record.ThreadObject = Address32(parameter);
    } else {
      record.ApiStart = Address32(reinterpret_cast<void*>(start));
    }
  } catch (...) {
    return g_createThread(security, stackSize, start, parameter, flags, threadId);
  }
  DWORD id = 0;
  HANDLE thread = g_createThread(security, stackSize, &TrackedThreadStart, parameter, flags | CREATE_SUSPENDED, &id);
  if (thread == nullptr) return nullptr;  // no thread, no record; the error stays
  record.ThreadId = id;
  record.ThreadHandle = Address32(thread);
  try {
    List().Add(std::move(record));
  } catch (...) {
    // Without its record the start wrapper would not know what to run: the thread,
    // which never ran, goes, and one starts untracked at the program's routine.
    TerminateThread(thread, 0);
    CloseHandle(thread);
    return g_createThread(security, stackSize, start, parameter, flags, threadId);
  }
  if (threadId != nullptr) *threadId = id;
  if ((flags & CREATE_SUSPENDED) == 0) ResumeThreadPatch(thread);
  return thread;
}

void WINAPI ExitThreadPatch(DWORD code) {
  Guarded("ExitThread", [] { List().Remove(GetCurrentThreadId()); });
  g_exitThread(code);
}

// The loaded module that holds the C runtime's _beginthreadex: std::thread (through
// winpthreads) and _beginthreadex create their threads with its CreateThread.
std::string RuntimeLibraryModule() {
  HMODULE module = nullptr;
  void* routine = ResolveThunk(reinterpret_cast<void*>(&_beginthreadex));
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(routine), &module) ||
      module == GetModuleHandleA(nullptr))
    return std::string();
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  const std::string full(path, n <= MAX_PATH ? n : 0);
  const std::size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

void InstallPatches() {
  g_modules = {std::string()};
  const std::string runtimeLibrary = RuntimeLibraryModule();
  if (!runtimeLibrary.empty()) g_modules.push_back(runtimeLibrary);
  struct TPatch {
    const char* Procedure;
    void* Replacement;
  };
  static constexpr const char* kApiSet = "api-ms-win-core-processthreads-l1-1-0.dll";
  const bool apiSetLoaded = GetModuleHandleA(kApiSet) != nullptr;
  const TPatch patches[] = {{"CreateThread", reinterpret_cast<void*>(&CreateThreadPatch)},
                            {"ResumeThread", reinterpret_cast<void*>(&ResumeThreadPatch)},
                            {"ExitThread", reinterpret_cast<void*>(&ExitThreadPatch)}};
  for (const TPatch& p : patches) {
    Guarded("CVThreads.Init", [&p] {
      void* unpatched = nullptr;
      HookImport(g_modules, "kernel32.dll", p.Procedure, p.Replacement, unpatched);
    });
    // Newer systems' DLLs import the thread routines from an API set instead; a
    // system without that set, or a DLL without such imports, has nothing to patch.
    // Asked first rather than caught: every start of the program would throw.
    if (apiSetLoaded) {
      try {
        void* unpatched = nullptr;
        HookImport(g_modules, kApiSet, p.Procedure, p.Replacement, unpatched);
      } catch (const EHookError&) {
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

void StartThreadTracking() {
  if (g_running.load()) return;
  LoadSystemRoutines();
  if (g_createThread == nullptr || g_resumeThread == nullptr || g_exitThread == nullptr) return;
  if (g_mainThread == nullptr) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_mainThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    TThreadRecord main;
    main.ThreadId = GetCurrentThreadId();
    main.ThreadHandle = Address32(g_mainThread);
    main.StackTop = OwnStackTop();
    main.Resumed = true;
    List().Add(std::move(main));
  }
  static bool installed = false;  // once: a restart only lets the patches work again
  if (!installed) InstallPatches();
  installed = true;
  g_running.store(true, std::memory_order_release);
}

void StopThreadTracking() { g_running.store(false, std::memory_order_release); }

bool ThreadTrackingStarted() { return g_running.load(std::memory_order_acquire); }

const TCorvaneThreadsList& TrackedThreads() { return List(); }

HANDLE MainThreadHandle() { return g_mainThread; }

std::vector<std::string> TrackedModules() { return g_modules; }

// ---------------------------------------------------------------- suspension

bool IsRuntimeThread(const TThreadRecord& record) {
  return record.ThreadId == MainThreadId() || record.ThreadObject != 0 || record.RuntimeStart != 0;
}

THeapsLocked::THeapsLocked() {
  heaps_[0] = GetProcessHeap();
  heaps_[1] = reinterpret_cast<HANDLE>(_get_heap_handle());
  for (int i = 0; i < 2; ++i) locked_[i] = heaps_[i] != nullptr && HeapLock(heaps_[i]) != 0;
}

THeapsLocked::~THeapsLocked() {
  for (int i = 1; i >= 0; --i)
    if (locked_[i]) HeapUnlock(heaps_[i]);
}

TSuspendingMark::TSuspendingMark() : previous_(t_suspending) { t_suspending = true; }

TSuspendingMark::~TSuspendingMark() { t_suspending = previous_; }

TThreadSuspension::TThreadSuspension(std::uint16_t behaviourOptions, std::uint32_t exceptionThreadId,
                                     const std::vector<std::uint32_t>& excepted) {
  const bool runtimeThreads = HasBit(behaviourOptions, BehaviourOption::SuspendRuntimeThreads);
  const bool systemThreads = HasBit(behaviourOptions, BehaviourOption::SuspendSystemThreads);
  const bool neverMain = HasBit(behaviourOptions, BehaviourOption::NeverSuspendMainThread);
  if (!runtimeThreads && !systemThreads) return;
  const DWORD self = GetCurrentThreadId();
  const std::uint32_t mainId = MainThreadId();
  suspended_.reserve(List().Count() + 1);
  // The heaps' locks first: a thread suspended while it held one would stop every
  // allocation of the report.
  const THeapsLocked heaps;
  List().VisitExclusively([&](const TThreadRecord& r) {
    const bool isMain = r.ThreadId == mainId;
    if (!(IsRuntimeThread(r) ? runtimeThreads : systemThreads)) return;
    if (isMain && neverMain) return;
    if (r.ThreadId == self || r.ThreadId == exceptionThreadId || r.ThreadId == 0) return;
    for (std::uint32_t id : excepted)
      if (r.ThreadId == id) return;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, r.ThreadId);
    if (thread == nullptr) return;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      return;
    }
    suspended_.push_back(thread);  // within the reserve: no allocation
  });
}

TThreadSuspension::~TThreadSuspension() {
  // The suspending mark is still set: the resumption patch lets these pass.
  for (HANDLE thread : suspended_) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
}

}  // namespace cv

// ---------------------------------------------------------------- exports
//
// A library module of the process that defers to this program hands its threads'
// records over through these (C calling convention), so one list knows every thread.

extern "C" __declspec(dllexport) void Corvane_CallCreateThread(const cv::TThreadRecordData* Record) {
  if (Record == nullptr) return;
  cv::Guarded("Corvane_CallCreateThread",
              [Record] { cv::List().Add(cv::RecordFromData(*Record, cv::TProcessMemoryReader())); });
}

extern "C" __declspec(dllexport) void Corvane_CallResumeThread(HANDLE Thread,
                                                              const cv::TThreadRecordData* Record) {
  if (Record == nullptr) return;
  cv::Guarded("Corvane_CallResumeThread", [Thread, Record] {
    cv::TThreadRecord sent = cv::RecordFromData(*Record, cv::TProcessMemoryReader());
    cv::List().UpdateByHandle(cv::Address32(Thread), [&sent](cv::TThreadRecord& r) {
      r.CallerThreadId = sent.CallerThreadId;
      r.CallerStack = std::move(sent.CallerStack);
      r.Resumed = true;
    });
  });
}

extern "C" __declspec(dllexport) void Corvane_CallExitThread() {
  cv::Guarded("Corvane_CallExitThread", [] { cv::List().Remove(GetCurrentThreadId()); });
}
