// The toolkit's thread class: derive from Thread, put the thread's work in
// Execute, and create the object.
//
//   class Worker : public Thread {
//    public:
//     Worker() : Thread(true) {}
//    protected:
//     void Execute() override {
//       while (!Terminated()) { ... }
//       ReturnValue = 3;
//     }
//   };
//   Worker w;  w.Start();  ...  w.Terminate();  DWORD code = w.WaitFor();
//
// Every Thread runs through one routine of the runtime, RuntimeThreadStart, whose
// parameter is the Thread object. It calls Execute and keeps whatever leaves it:
// an exception does not end the process but waits in FatalException for the
// creator (a fault in Execute arrives there as its runtime class, see
// ExceptionConversion.h; the runtime's stack guarantee covers these threads like
// every other, through its thread-start callback).
//
// For the reporting library (which must find the threads of this class and the
// Execute they run without knowing the classes derived from Thread):
// - a thread whose start routine is RuntimeThreadStartRoutine() is a Thread, and
//   the start routine's parameter is the object;
// - VirtualTableOf(Object)[ExecuteSlotIndex()] is the Execute that the object's
//   class runs: replacing that entry of the class's table (a virtual-method patch)
//   wraps Execute, and so sees an exception leaving it before the start routine
//   catches it and keeps it in the object.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <exception>

// The start routine of every Thread; Parameter is the Thread object. Do not call
// it: CreateThread in Thread's constructor is its only caller.
extern "C" DWORD WINAPI RuntimeThreadStart(void* Parameter) noexcept;

// The address of RuntimeThreadStart, the start routine the system reports for a
// thread of the Thread class.
LPTHREAD_START_ROUTINE RuntimeThreadStartRoutine() noexcept;

class Thread {
 public:
  // Creates the system thread, always suspended; with CreateSuspended false the
  // constructor then starts it, with true Start does.
  //
  // Started from the constructor, the thread can reach Execute while the
  // constructors of derived classes are still at work. The start routine waits
  // until the object is no longer of class Thread itself (so the derived Execute
  // is the one called, not the pure virtual one), but members that a derived
  // constructor initialises may not be ready yet: a class whose Execute uses such
  // members creates the thread suspended and calls Start once it is fully built
  // (as the creator does with `new Worker(...)` followed by Start(), or at the end
  // of the most derived constructor). Throws EOSError when the system cannot make
  // the thread.
  explicit Thread(bool CreateSuspended);

  // Destroying a thread that has not finished sets Terminated, starts it if it
  // was never started (its Execute is then not called: the derived part of the
  // object is already gone) and waits for its end; so a destructor of a running
  // thread blocks until Execute returns, and an Execute that never looks at
  // Terminated blocks it for ever. The destructors of derived classes run before
  // this one, while Execute may still run: a class whose Execute uses members
  // with destructors of their own calls Terminate and WaitFor in its own
  // destructor first.
  //
  // An object must not be destroyed from its own Execute (nor from anything that
  // Execute calls): with FreeOnTerminate the start routine deletes it once Execute
  // has returned, which is the only way a thread ends its own object. Deleting it
  // from its own thread otherwise ends the program (std::terminate).
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a thread created suspended. Only the first call does anything: a
  // thread runs Execute once, and a later Start (or one on a thread that the
  // constructor started) is ignored.
  void Start();

  // Waits for the thread's end and returns its exit code: ReturnValue, or 1 when
  // an exception left Execute. Throws Exception when called from the thread itself
  // or for a thread that was never started, which would wait for ever.
  // Not for a FreeOnTerminate thread: the object may be gone before the wait
  // begins, or while it waits.
  DWORD WaitFor();

  // Asks Execute to stop: sets the flag that Terminated answers. Execute decides
  // when it looks at it; nothing else stops the thread.
  void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  // Whether Terminate (or the destructor) has asked the thread to stop; Execute's
  // loop tests it.
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

  // Whether Execute has ended (returned or thrown). ReturnValue and FatalException
  // are final from then on; the system thread may still be ending (WaitFor waits
  // for that too).
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // The exception that left Execute, or null. Read it once the thread has
  // finished (after WaitFor, or once Finished is true); the creator may rethrow it
  // with std::rethrow_exception.
  std::exception_ptr FatalException() const { return fatal_; }

  // The system thread's handle (closed by the destructor) and id.
  HANDLE Handle() const noexcept { return handle_; }
  DWORD ThreadId() const noexcept { return id_; }

  // When true, the start routine deletes the object once Execute has ended (after
  // it has kept a fatal exception, which then goes away with the object). Set it
  // before the thread can end: in a constructor of a suspended thread, or before
  // Start. Such an object is not waited for (WaitFor) nor destroyed by anyone
  // else, and is not touched once its Execute may have ended.
  bool FreeOnTerminate = false;

  // The thread's exit code when Execute returns normally; Execute sets it.
  DWORD ReturnValue = 0;

  // ---------------------------------------------------------- for the reporting library
  //
  // The index of Execute in the virtual table of every class derived from Thread:
  // a virtual function keeps its slot in the tables of derived classes. Read from
  // the pointer to member &Thread::Execute, which GCC represents (Itanium C++ ABI,
  // i686) as two words: a function address and a this-adjustment; for a virtual
  // function the first word is 1 + the slot's byte offset in the table instead.
  static std::size_t ExecuteSlotIndex() noexcept;

  // The virtual table of Object's class as the object points to it: the Itanium
  // ABI keeps the table pointer in the first word of a class with virtual
  // functions and no base class, as Thread is. The entries are the addresses of
  // the class's virtual functions, which take `this` in ECX (GCC's thiscall for
  // member functions on mingw i686).
  static void* const* VirtualTableOf(const Thread& Object) noexcept;

  // Waits until Object's class is one derived from Thread (a derived constructor has
  // begun, so the Execute slot of its table is a real Execute) or the object is
  // being destroyed (Execute will not run); true in the first case. The start
  // routine waits so before it calls Execute; the reporting library waits so before
  // it reads the Execute slot of the object's class.
  static bool AwaitDerivedClass(const Thread& Object) noexcept;

  // Whether Object is a Thread that exists: constructed and not yet destroyed. The
  // reporting library asks it for the threads whose end it did not see.
  static bool Exists(const void* Object) noexcept;

 protected:
  // The thread's work, run once on the thread. An exception leaving it is kept in
  // FatalException. A long-running Execute looks at Terminated now and then.
  virtual void Execute() = 0;

 private:
  friend DWORD WINAPI RuntimeThreadStart(void* Parameter) noexcept;

  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  // Set by the destructor of an unfinished thread: Execute no longer exists.
  std::atomic<bool> destroying_{false};
  // Set by the start routine before it deletes a FreeOnTerminate object.
  bool freeing_ = false;
  // Thread's own virtual table: while the object still points to it, the
  // constructors of the derived classes have not begun (or their destructors have
  // ended).
  void* const* own_table_ = nullptr;
  std::exception_ptr fatal_;
};
