// The library's view of the process's threads: the threads list kept up to date by
// patches of the system's thread creation, resumption and exit in the modules that
// start threads (the program's own module and the C runtime DLL through which
// std::thread and _beginthreadex reach the system), the wrapping of the toolkit
// Thread class's Execute so that an exception leaving it is reported, and the
// suspension of the program's other threads while an exception is reported.
//
// Every tracked thread starts at the library's start wrapper, which notes where its
// stack begins and then runs the start routine the program gave; a Thread object's
// class gets its Execute slot wrapped there, once the object's class is known.
// Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "ExceptionLog/core/threads/ThreadsList.h"

namespace cv {

// Start-up: the main thread's record (with a duplicated handle of full access), then
// the import patches. Stopping: the patches pass every call straight through at once
// (their entries are put back with the other hooks at finalisation); the list stays,
// for threads still running. Starting again lets the patches work again.
void StartThreadTracking();
void StopThreadTracking();
bool ThreadTrackingStarted();

// The list itself, for reports and tests.
const TCorvaneThreadsList& TrackedThreads();

// The main thread's handle, duplicated at start-up with full access; null before.
HANDLE MainThreadHandle();

// The names of the loaded modules whose imports the tracking patched ("" is the
// program itself), for diagnostics.
std::vector<std::string> TrackedModules();

// Whether a thread is one of the runtime's: a Thread object's, or the main thread.
// The others were started at a routine of their own through the system.
bool IsRuntimeThread(const TThreadRecord& record);

// Holds the locks of the process heap and of the C runtime's heap for its lifetime.
// Taken before another thread is stopped, they guarantee that the stopped thread is
// not inside an allocation; the holder's own allocations meanwhile take locks it
// already holds.
class THeapsLocked {
 public:
  THeapsLocked();
  ~THeapsLocked();
  THeapsLocked(const THeapsLocked&) = delete;
  THeapsLocked& operator=(const THeapsLocked&) = delete;

 private:
  HANDLE heaps_[2] = {};
  bool locked_[2] = {};
};

// Marks the calling thread, for its lifetime, as one that suspends other threads
// for an exception report: the resumption patch ignores its resumptions, which are
// not starts of threads.
class TSuspendingMark {
 public:
  TSuspendingMark();
  ~TSuspendingMark();
  TSuspendingMark(const TSuspendingMark&) = delete;
  TSuspendingMark& operator=(const TSuspendingMark&) = delete;

 private:
  bool previous_;
};

// Suspends, for its lifetime, the tracked threads that BehaviourOptions bits 0 to 2
// choose (the runtime's threads: Thread objects and the main thread, the latter not
// with bit 1; the threads started at any other routine), never
// the calling thread, the exception's thread nor the excepted ones (the library's
// own). The calling thread carries the suspending mark meanwhile.
//
// A suspended thread must not hold a lock that the report needs: the threads are
// suspended while the suspender holds the list's lock and the locks of the process
// heap and of the C runtime's heap, so none of those is held by a suspended thread.
// Locks of the program's own are its own business: that is why the option is off
// unless the program asks for it.
class TThreadSuspension {
 public:
  TThreadSuspension(std::uint16_t behaviourOptions, std::uint32_t exceptionThreadId,
                    const std::vector<std::uint32_t>& excepted = {});
  ~TThreadSuspension();
  TThreadSuspension(const TThreadSuspension&) = delete;
  TThreadSuspension& operator=(const TThreadSuspension&) = delete;

  std::size_t Count() const { return suspended_.size(); }

 private:
  TSuspendingMark mark_;
  std::vector<HANDLE> suspended_;  // opened by id; resumed and closed at the end
};

}  // namespace cv
