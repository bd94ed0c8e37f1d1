#include "runtime/Thread.h"

#include "runtime/Exception.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// The objects that exist, for Thread::Exists. Made on first use and never freed:
// a thread may end during the program's finalisation.
struct TLiveThreads {
  std::mutex Lock;
  std::unordered_set<const void*> Objects;
};

TLiveThreads& LiveThreads() {
  static TLiveThreads* live = new TLiveThreads();
  return *live;
}

void NoteLive(const void* object, bool live) {
  TLiveThreads& threads = LiveThreads();
  std::lock_guard<std::mutex> lock(threads.Lock);
  if (live)
    threads.Objects.insert(object);
  else
    threads.Objects.erase(object);
}

// The object's virtual table pointer, read as the other thread may be writing it
// (a constructor or destructor of the creating thread): one aligned word, which
// the processor writes whole.
void* const* CurrentTable(const Thread* Object) noexcept {
  return *reinterpret_cast<void* const* const volatile*>(Object);
}

}  // namespace

extern "C" DWORD WINAPI RuntimeThreadStart(void* Parameter) noexcept {
  Thread* self = static_cast<Thread*>(Parameter);
  if (Thread::AwaitDerivedClass(*self)) {
    try {
      self->Execute();
    } catch (...) {
      self->fatal_ = std::current_exception();
    }
  }
  const DWORD code = self->fatal_ ? 1 : self->ReturnValue;
  // A destructor that is already waiting owns the object, FreeOnTerminate or not.
  if (self->FreeOnTerminate && !self->destroying_.load(std::memory_order_acquire)) {
    self->freeing_ = true;
    self->finished_.store(true, std::memory_order_release);
    delete self;
  } else {
    // The last touch of the object: once Finished is true the creator may
    // destroy it.
    self->finished_.store(true, std::memory_order_release);
  }
  return code;
}

LPTHREAD_START_ROUTINE RuntimeThreadStartRoutine() noexcept { return &RuntimeThreadStart; }

bool Thread::AwaitDerivedClass(const Thread& Object) noexcept {
  // Started by the constructor, the thread may get here before the derived
  // class's constructor has set the object's table: calling Execute now would
  // call Thread's pure virtual one. The wait is usually short: the creating
  // thread is between two of the constructors.
  for (int round = 0;
       CurrentTable(&Object) == Object.own_table_ && !Object.destroying_.load(std::memory_order_acquire); ++round) {
    if (round < 100)
      SwitchToThread();
    else
      Sleep(1);  // a constructor that takes its time: no spinning on a busy machine
  }
  return !Object.destroying_.load(std::memory_order_acquire);
}

bool Thread::Exists(const void* Object) noexcept {
  TLiveThreads& threads = LiveThreads();
  std::lock_guard<std::mutex> lock(threads.Lock);
  return threads.Objects.count(Object) != 0;
}

Thread::Thread(bool CreateSuspended) {
  own_table_ = VirtualTableOf(*this);
  NoteLive(this, true);
  // Always suspended, so that the handle and the id are stored before the thread
  // can look at the object.
  handle_ = CreateThread(nullptr, 0, &RuntimeThreadStart, this, CREATE_SUSPENDED, &id_);
  if (handle_ == nullptr) {
    NoteLive(this, false);
    ThrowLastSystemError("CreateThread");
  }
  if (CreateSuspended) return;
  started_.store(true, std::memory_order_release);
  if (ResumeThread(handle_) == static_cast<DWORD>(-1)) {
    // No destructor runs for an object whose constructor throws: the thread,
    // which never ran, stays suspended for good and only its handle is given back.
    const DWORD error = GetLastError();
    CloseHandle(handle_);
    NoteLive(this, false);
    throw EOSError(error, "ResumeThread");
  }
}

Thread::~Thread() {
  NoteLive(this, false);
  if (handle_ == nullptr) return;
  if (GetCurrentThreadId() == id_) {
    // Only the start routine may end its own object, after Execute: anything
    // else would leave the start routine working on freed memory.
    if (!freeing_) {
      OutputDebugStringA("Thread: an object was destroyed by its own thread inside Execute\n");
      std::terminate();
    }
  } else if (!Finished()) {
    destroying_.store(true, std::memory_order_release);
    Terminate();
    if (!started_.exchange(true, std::memory_order_acq_rel)) ResumeThread(handle_);
    WaitForSingleObject(handle_, INFINITE);
  }
  CloseHandle(handle_);
}

void Thread::Start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  if (ResumeThread(handle_) == static_cast<DWORD>(-1)) {
    started_.store(false, std::memory_order_release);
    ThrowLastSystemError("ResumeThread");
  }
}

DWORD Thread::WaitFor() {
  if (GetCurrentThreadId() == id_) throw Exception("A thread cannot wait for its own end");
  if (!started_.load(std::memory_order_acquire)) throw Exception("Cannot wait for a thread that was never started");
  if (WaitForSingleObject(handle_, INFINITE) == WAIT_FAILED) ThrowLastSystemError("WaitForSingleObject");
  DWORD code = 0;
  if (!GetExitCodeThread(handle_, &code)) ThrowLastSystemError("GetExitCodeThread");
  return code;
}

std::size_t Thread::ExecuteSlotIndex() noexcept {
  void (Thread::*execute)() = &Thread::Execute;
  struct {
    std::uintptr_t function;  // for a virtual function: 1 + the slot's byte offset
    std::ptrdiff_t adjustment;
  } words;
  static_assert(sizeof words == sizeof execute, "a pointer to member function is two words");
  std::memcpy(&words, &execute, sizeof words);
  return (words.function - 1) / sizeof(void*);
}

void* const* Thread::VirtualTableOf(const Thread& Object) noexcept {
  void* const* table;
  std::memcpy(&table, static_cast<const void*>(&Object), sizeof table);
  return table;
}
