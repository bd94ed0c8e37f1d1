// The runtime's thread class under Wine: threads started at once and suspended,
// exit codes, stopping a loop, exceptions and real faults leaving Execute,
// self-deleting and destroyed threads, no handle left behind, and what the
// reporting library relies on: the start routine the system reports for a thread,
// and Execute's slot in the virtual table.
#include "runtime/Exception.h"
#include "runtime/Thread.h"
#include "tests/support/Overflow.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

std::string ClassName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

// Waits up to Ms milliseconds for Flag to become true.
bool WaitUntil(const std::atomic<bool>& Flag, DWORD Ms = 10000) {
  const ULONGLONG end = GetTickCount64() + Ms;
  while (!Flag.load()) {
    if (GetTickCount64() > end) return false;
    Sleep(1);
  }
  return true;
}

// A second handle of the system thread, which outlives the object's own.
HANDLE DuplicateOf(HANDLE Handle) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), Handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// ------------------------------------------------------------------ starting

// Started by its constructor: Execute uses nothing a derived constructor sets.
std::atomic<bool> g_immediate_ran{false};
std::atomic<DWORD> g_immediate_thread{0};

class Immediate : public Thread {
 public:
  Immediate() : Thread(false) {}

 protected:
  void Execute() override {
    g_immediate_thread = GetCurrentThreadId();
    g_immediate_ran = true;
    ReturnValue = 7;
  }
};

TEST(Thread, NotSuspendedRunsExecuteWithoutStart) {
  g_immediate_ran = false;
  Immediate t;
  EXPECT_NE(t.Handle(), nullptr);
  EXPECT_NE(t.ThreadId(), 0u);
  EXPECT_TRUE(WaitUntil(g_immediate_ran));
  EXPECT_EQ(t.WaitFor(), 7u);
  EXPECT_TRUE(t.Finished());
  EXPECT_FALSE(t.FatalException());
  EXPECT_EQ(g_immediate_thread.load(), t.ThreadId());
  EXPECT_NE(t.ThreadId(), GetCurrentThreadId());
  t.Start();  // ignored: it has run
}

// A thread that records that it ran; suspended until Start.
class Flagging : public Thread {
 public:
  explicit Flagging(bool CreateSuspended) : Thread(CreateSuspended) {}
  std::atomic<bool> ran{false};

 protected:
  void Execute() override {
    ran = true;
    ReturnValue = 12345;
  }
};

TEST(Thread, ASuspendedThreadRunsExecuteOnlyAfterStart) {
  Flagging t(true);
  Sleep(200);
  EXPECT_FALSE(t.ran.load());
  EXPECT_FALSE(t.Finished());
  t.Start();
  EXPECT_TRUE(WaitUntil(t.ran));
  EXPECT_EQ(t.WaitFor(), 12345u);
  EXPECT_TRUE(t.Finished());
  t.Start();  // only the first Start does anything
  EXPECT_EQ(t.WaitFor(), 12345u);
}

TEST(Thread, WaitForReturnsReturnValueAsTheExitCode) {
  Flagging t(true);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 12345u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t.Handle(), &code));
  EXPECT_EQ(code, 12345u);
  EXPECT_EQ(t.ReturnValue, 12345u);
}

TEST(Thread, WaitForRefusesAThreadThatWasNeverStarted) {
  Flagging t(true);
  EXPECT_THROW(t.WaitFor(), Exception);
}

// Waits for its own end from Execute.
class SelfWaiting : public Thread {
 public:
  SelfWaiting() : Thread(true) {}
  std::string refused;

 protected:
  void Execute() override {
    try {
      WaitFor();
    } catch (const Exception& e) {
      refused = e.Message();
    }
  }
};

TEST(Thread, WaitForFromTheThreadItselfIsRefused) {
  SelfWaiting t;
  t.Start();
  EXPECT_EQ(t.WaitFor(), 0u);
  EXPECT_EQ(t.refused, "A thread cannot wait for its own end");
}

// Between the Thread part and its own, this class constructs a slow second base:
// the object's table is Thread's own all that time, and a thread started by the
// constructor must not call Execute before the class's table is in place.
struct SlowBase {
  SlowBase() { Sleep(300); }
};

std::atomic<bool> g_slow_ran{false};

class SlowlyBuilt : public Thread, public SlowBase {
 public:
  SlowlyBuilt() : Thread(false) {}

 protected:
  void Execute() override {
    g_slow_ran = true;
    ReturnValue = 5;
  }
};

TEST(Thread, AThreadStartedByTheConstructorWaitsForTheDerivedClass) {
  g_slow_ran = false;
  SlowlyBuilt t;
  EXPECT_EQ(t.WaitFor(), 5u);
  EXPECT_TRUE(g_slow_ran.load());
  EXPECT_FALSE(t.FatalException());
}

// ------------------------------------------------------------------ stopping

class Looping : public Thread {
 public:
  explicit Looping(bool CreateSuspended) : Thread(CreateSuspended) {}
  std::atomic<bool> running{false};
  std::atomic<bool> left_loop{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> executed{false};

 protected:
  void Execute() override {
    executed = true;
    running = true;
    while (!Terminated()) {
      ++rounds;
      Sleep(1);
    }
    left_loop = true;
    ReturnValue = 3;
  }
};

TEST(Thread, TerminateStopsALoopingExecute) {
  Looping t(true);
  t.Start();
  ASSERT_TRUE(WaitUntil(t.running));
  Sleep(50);
  EXPECT_FALSE(t.Finished());
  EXPECT_FALSE(t.Terminated());
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.WaitFor(), 3u);
  EXPECT_TRUE(t.left_loop.load());
  EXPECT_GT(t.rounds.load(), 0);
  EXPECT_TRUE(t.Finished());
}

// ------------------------------------------------------------------ exceptions

// Throws what Throw throws, from Execute.
class Throwing : public Thread {
 public:
  explicit Throwing(void (*Throw)()) : Thread(true), throw_(Throw) {}

 protected:
  void Execute() override {
    ReturnValue = 99;  // not the exit code: an exception left Execute
    throw_();
  }

 private:
  void (*throw_)();
};

// Runs a Throwing thread to its end and rethrows its fatal exception here.
void RethrowFatalOf(void (*Throw)(), DWORD& ExitCode) {
  Throwing t(Throw);
  t.Start();
  ExitCode = t.WaitFor();
  ASSERT_TRUE(t.Finished());
  std::exception_ptr fatal = t.FatalException();
  ASSERT_TRUE(fatal);
  std::rethrow_exception(fatal);
}

TEST(Thread, ARuntimeExceptionLeavingExecuteIsKeptForTheCreator) {
  DWORD code = 0;
  try {
    RethrowFatalOf([] { throw EOutOfResources("No more windows"); }, code);
    ADD_FAILURE() << "nothing rethrown";
  } catch (const EOutOfResources& e) {
    EXPECT_EQ(ClassName(typeid(e)), "EOutOfResources");
    EXPECT_EQ(e.Message(), "No more windows");
  }
  EXPECT_EQ(code, 1u);
}

TEST(Thread, AStdExceptionLeavingExecuteIsKeptForTheCreator) {
  DWORD code = 0;
  try {
    RethrowFatalOf([] { throw std::runtime_error("disk full"); }, code);
    ADD_FAILURE() << "nothing rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(ClassName(typeid(e)), "std::runtime_error");
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(code, 1u);
}

TEST(Thread, AThrownIntLeavingExecuteIsKeptForTheCreator) {
  DWORD code = 0;
  try {
    RethrowFatalOf([] { throw 42; }, code);
    ADD_FAILURE() << "nothing rethrown";
  } catch (int value) {
    EXPECT_EQ(value, 42);
  }
  EXPECT_EQ(code, 1u);
}

volatile int* volatile g_low = reinterpret_cast<int*>(0x10);
__attribute__((noinline)) void WriteTo0x10() { *g_low = 1; }

TEST(Thread, AnAccessViolationInExecuteArrivesAsEAccessViolation) {
  DWORD code = 0;
  try {
    RethrowFatalOf([] { WriteTo0x10(); }, code);
    ADD_FAILURE() << "nothing rethrown";
  } catch (const EAccessViolation& e) {
    EXPECT_EQ(ClassName(typeid(e)), "EAccessViolation");
    EXPECT_EQ(e.Kind(), EAccessViolation::Access::Write);
    EXPECT_EQ(e.TargetAddress(), 0x10u);
    const auto start = reinterpret_cast<std::uintptr_t>(&WriteTo0x10);
    EXPECT_TRUE(e.Address() >= start && e.Address() < start + 32) << std::hex << e.Address();
    EXPECT_NE(e.Message().find("Write of address 00000010"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(code, 1u);
}

using cvtest::Recurse;

// Reports its stack guarantee in ReturnValue, then overflows its stack.
class Overflowing : public Thread {
 public:
  Overflowing() : Thread(true) {}
  std::atomic<ULONG> guarantee{0};

 protected:
  void Execute() override {
    ULONG size = 0;
    SetThreadStackGuarantee(&size);  // 0 asks without changing it
    guarantee = size;
    Recurse(0);
  }
};

TEST(Thread, AStackOverflowInExecuteArrivesAsEStackOverflow) {
  // The runtime's thread-start callback gives every new thread its stack
  // guarantee, these included, so the overflow is converted like any fault.
  Overflowing t;
  t.Start();
  EXPECT_EQ(t.WaitFor(), 1u);
  EXPECT_GE(t.guarantee.load(), 16u * 1024);
  ASSERT_TRUE(t.FatalException());
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const EStackOverflow& e) {
    EXPECT_EQ(e.Message(), "Stack overflow");
  } catch (...) {
    ADD_FAILURE() << "not an EStackOverflow";
  }
}

// ------------------------------------------------------------------ FreeOnTerminate

std::atomic<int> g_self_freeing_destroyed{0};

class SelfFreeing : public Thread {
 public:
  explicit SelfFreeing(bool Throw) : Thread(true), throw_(Throw) { FreeOnTerminate = true; }
  ~SelfFreeing() override { ++g_self_freeing_destroyed; }

 protected:
  void Execute() override {
    if (throw_) throw std::runtime_error("gone with the object");
    ReturnValue = 4;
  }

 private:
  bool throw_;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenExecuteEnds) {
  for (bool throws : {false, true}) {
    const int before = g_self_freeing_destroyed.load();
    auto* t = new SelfFreeing(throws);
    HANDLE end = DuplicateOf(t->Handle());
    ASSERT_NE(end, nullptr);
    t->Start();  // t is not touched from here on
    ASSERT_EQ(WaitForSingleObject(end, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(end, &code);
    CloseHandle(end);
    EXPECT_EQ(g_self_freeing_destroyed.load(), before + 1) << "throws " << throws;
    EXPECT_EQ(code, throws ? 1u : 4u);
  }
}

// ------------------------------------------------------------------ destroying

TEST(Thread, DestroyingARunningThreadEndsItCleanly) {
  auto t = std::make_unique<Looping>(false);
  ASSERT_TRUE(WaitUntil(t->running));
  HANDLE end = DuplicateOf(t->Handle());
  t.reset();  // sets Terminated and waits
  EXPECT_EQ(WaitForSingleObject(end, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(end, &code);
  EXPECT_EQ(code, 3u);  // Execute left its loop and returned
  CloseHandle(end);
}

std::atomic<bool> g_never_started_executed{false};

class NeverStarted : public Thread {
 public:
  NeverStarted() : Thread(true) {}

 protected:
  void Execute() override { g_never_started_executed = true; }
};

TEST(Thread, DestroyingASuspendedThreadEndsItCleanly) {
  g_never_started_executed = false;
  auto t = std::make_unique<NeverStarted>();
  HANDLE end = DuplicateOf(t->Handle());
  Sleep(50);
  t.reset();
  EXPECT_EQ(WaitForSingleObject(end, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(g_never_started_executed.load());  // its derived part was gone
  CloseHandle(end);
}

// ------------------------------------------------------------------ handles

// The handles this process holds. Wine's GetProcessHandleCount answers 0, so
// then the system's handle list is counted instead (its extended form, which
// names the owning process in full).
DWORD ProcessHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  struct Entry {
    void* Object;
    ULONG_PTR ProcessId;
    ULONG_PTR Handle;
    ULONG Access;
    USHORT CreatorBackTrace;
    USHORT ObjectType;
    ULONG Attributes;
    ULONG Reserved;
  };
  using QuerySystem = LONG(NTAPI*)(int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QuerySystem>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  const int kExtendedHandleInformation = 64;
  const LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<char> buffer(1 << 20);
  LONG status;
  while ((status = query(kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr)) ==
         kLengthMismatch)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return 0;
  const auto n = *reinterpret_cast<const ULONG_PTR*>(buffer.data());
  const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + 2 * sizeof(ULONG_PTR));
  for (ULONG_PTR i = 0; i < n; ++i)
    if (entries[i].ProcessId == GetCurrentProcessId()) ++count;
  return count;
}

TEST(Thread, TwoHundredThreadsLeaveNoHandleBehind) {
  // A first thread, so that whatever the first one makes once is there before.
  { Flagging(false).WaitFor(); }
  const DWORD before = ProcessHandleCount();
  for (int i = 0; i < 200; ++i) {
    Flagging t(i % 2 == 0);
    t.Start();
    ASSERT_EQ(t.WaitFor(), 12345u) << "thread " << i;
    ASSERT_TRUE(t.ran.load());
  }
  const DWORD after = ProcessHandleCount();
  std::printf("process handles: %lu before, %lu after 200 threads\n", static_cast<unsigned long>(before),
              static_cast<unsigned long>(after));
  EXPECT_LE(after, before + 10);

  // The count must see handles at all, or the comparison above says nothing.
  std::vector<HANDLE> events;
  for (int i = 0; i < 20; ++i) events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  const DWORD with_events = ProcessHandleCount();
  for (HANDLE e : events) CloseHandle(e);
  if (with_events < after + 20) GTEST_SKIP() << "no way to count this process's handles here";
}

// ------------------------------------------------------------------ for the reporting library

TEST(Thread, TheSystemReportsRuntimeThreadStartAsTheStartRoutine) {
  EXPECT_EQ(RuntimeThreadStartRoutine(), &RuntimeThreadStart);
  using QueryThread = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  ASSERT_NE(query, nullptr);
  // Asked while it runs: Wine records a thread's start routine only once the
  // thread itself has begun, so a thread still suspended answers null there.
  Looping t(false);
  ASSERT_TRUE(WaitUntil(t.running));
  void* start = nullptr;
  const int kWin32StartAddress = 9;  // ThreadQuerySetWin32StartAddress
  const LONG status = query(t.Handle(), kWin32StartAddress, &start, sizeof start, nullptr);
  t.Terminate();
  t.WaitFor();
  if (status != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(status));
    GTEST_SKIP() << "NtQueryInformationThread(ThreadQuerySetWin32StartAddress) answers status " << text;
  }
  EXPECT_EQ(start, reinterpret_cast<void*>(RuntimeThreadStartRoutine()));
}

// A virtual-method patch of Execute, as the reporting library makes it: the
// class's table entry at ExecuteSlotIndex replaced by a wrapper with Execute's
// calling convention (thiscall: the object in ECX).
using ExecuteEntry = void(__attribute__((thiscall)) *)(Thread*);
ExecuteEntry g_original_execute = nullptr;
Thread* g_wrapped_object = nullptr;
std::string g_wrapper_saw;

__attribute__((thiscall)) void WrappedExecute(Thread* Object) {
  g_wrapped_object = Object;
  try {
    g_original_execute(Object);
  } catch (const std::exception& e) {
    g_wrapper_saw = e.what();
    throw;
  }
}

std::atomic<bool> g_patched_execute_ran{false};

class Patched : public Thread {
 public:
  Patched() : Thread(true) {}

 protected:
  void Execute() override {
    g_patched_execute_ran = true;
    throw std::runtime_error("seen by the wrapper first");
  }
};

void* SwapTableEntry(void* const* Entry, void* Value) {
  void** slot = const_cast<void**>(Entry);
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return nullptr;
  void* previous = *slot;
  *slot = Value;
  VirtualProtect(slot, sizeof *slot, old, &old);
  return previous;
}

TEST(Thread, ExecuteSlotIndexFindsExecuteInTheClassTable) {
  // The two destructor entries of Thread's virtual destructor come first.
  EXPECT_EQ(Thread::ExecuteSlotIndex(), 2u);

  Patched t;
  void* const* entry = &Thread::VirtualTableOf(t)[Thread::ExecuteSlotIndex()];
  g_original_execute =
      reinterpret_cast<ExecuteEntry>(SwapTableEntry(entry, reinterpret_cast<void*>(&WrappedExecute)));
  ASSERT_NE(g_original_execute, nullptr);
  t.Start();
  const DWORD code = t.WaitFor();
  SwapTableEntry(entry, reinterpret_cast<void*>(g_original_execute));

  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(g_patched_execute_ran.load());
  EXPECT_EQ(g_wrapped_object, &t);
  EXPECT_EQ(g_wrapper_saw, "seen by the wrapper first");
  ASSERT_TRUE(t.FatalException());
  EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

}  // namespace
