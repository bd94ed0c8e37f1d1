// The exception manager's machinery: the interception points that see every
// exception of the program (the runtime's conversion of system faults, the C++
// throw, the toolkit's HandleException and ShowException, the terminate handler and
// the unhandled-exception filter), the handler entry that lets one exception be
// handled at a time on a worker thread while the faulting thread waits and keeps
// its windows alive, and the terminate and restart requests.
//
// What the handling of one exception does (filters, the report, the log, the
// dialog) is registered by the library's top floor (ExceptionLog/handling) as the
// handling procedure; this floor only runs it. Win32.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionClass.h"

struct _CONTEXT;  // the system's CONTEXT

namespace cv {

struct TPresetStack;  // ExceptionLog/handling/Handling.h

// How ExceptionManager presents a report.
namespace DisplayMode {
constexpr std::uint8_t Automatic = 0;  // as the program kind suggests
constexpr std::uint8_t Dialog = 1;     // a dialog, or the report text in a console program
constexpr std::uint8_t WebPage = 2;    // the error page of a web application
}  // namespace DisplayMode

// How the handler entry was reached.
namespace HandlingMode {
constexpr std::uint8_t Ordinary = 0;
constexpr std::uint8_t SafeCall = 1;     // the exception is raised again as a result code
constexpr std::uint8_t CaptureOnly = 2;  // the exception ends its thread
}  // namespace HandlingMode

// The registers of a thread where an exception was raised or a fault happened.
struct TCpuRegisters {
  std::uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0, Esi = 0, Edi = 0, Ebp = 0, Esp = 0, Eip = 0, EFlags = 0;
};

// The registers of a thread context the system filled in.
TCpuRegisters RegistersOf(const _CONTEXT& context);

// One exception on its way through the manager.
struct TCurrentException {
  std::exception_ptr Object;           // empty: no object (a fault nothing converted)
  TExceptionDescription Description;   // class, ancestors, message
  std::uint32_t Address = 0;           // where it was raised or the fault happened
  std::uint32_t ThreadId = 0;          // the thread it was raised in
  std::uint32_t OSCode = 0;            // the system's exception code; 0 for a C++ throw
  bool HasRegisters = false;           // Registers as they were at the raise or fault
  TCpuRegisters Registers;
  // The thread's stack for the call stack: where its walk starts (the stack pointer of
  // Registers, else the handler entry's own) and the top of the thread's stack. The
  // handler entry fills in what the reporter left at 0.
  std::uint32_t StackPointer = 0;
  std::uint32_t StackTop = 0;
  // The stack from the raise (or the freeze) up, as it was then: the frames below the
  // handler that caught the exception are gone from the live stack by report time.
  std::vector<std::uint8_t> RaiseStack;
  std::uint32_t RaiseStackAddress = 0;  // where RaiseStack began
  bool Caught = false;                 // the program's own handler caught it
  // The window with the keyboard focus when the exception was handled, and its
  // top-level window: class names and texts (a password edit's text as "*").
  std::string FormClass, FormText, ControlClass, ControlText;
  // That window and the thread's mouse cursor, as handles (0: none), for the
  // screenshot's red frame and cursor.
  std::uintptr_t FocusWindow = 0, Cursor = 0;
  // A call stack made before the handling (the leak report's), shown instead of the
  // threads' stacks; the manager only passes it on.
  const TPresetStack* Preset = nullptr;
};

// The handling of one exception, run on the worker thread (or on the faulting
// thread while a library unit initialises). Returns 0 when it handled the exception
// (the caller shows nothing more), not 0 to pass it on.
using THandlingProc = std::uint8_t (*)(TCurrentException& exception, std::uint8_t displayMode,
                                       std::uint8_t handlingMode);

// What the manager needs from the library's top floor.
struct TManagerSetup {
  THandlingProc Handling = nullptr;
  // Whether handling is enabled (the options' Activate); false passes exceptions on
  // untouched.
  bool (*Activated)() = nullptr;
  // Whether an exception the program's own handler caught is reported too, once per
  // thread, when the program has finished with it (BehaviourOptions bit 8). Asked
  // at start-up (off then: never) and at every catch.
  bool (*ReportCaught)() = nullptr;
  // Routines of the toolkit to divert, from the data resource's symbol table; null
  // when the module does not name them.
  void* HandleExceptionMethod = nullptr;  // Application::HandleException
  void* ShowExceptionMethod = nullptr;    // Application::ShowException
};

// Start-up: remembers the main thread and the start-up folder, installs the
// interception points (each one that cannot be installed is reported as an
// internal error and the others still work). Finalisation: stops the handler
// entry, then removes the interception points once a handling still running has
// ended, waiting for that at most waitMs; false when it did not end (the points
// stay, the entry stays closed).
void StartExceptionManager(const TManagerSetup& setup);
bool StopExceptionManager(std::uint32_t waitMs = 0xFFFFFFFFu);
bool ExceptionManagerStarted();

// The handler entry: takes the handling lock, ignores a second exception of a
// thread that is already handling one (result 0), passes the exception on when
// handling is not activated (result 1), otherwise runs the handling procedure on a
// worker thread of highest priority while this thread waits. While it waits, the
// main thread runs the notifications the worker hands it and dispatches window
// messages: a quit message is dropped, keyboard and mouse-button input is answered
// with a beep, everything else (painting, timers) is dispatched.
std::uint8_t HandlerEntry(TCurrentException& exception, std::uint8_t displayMode, std::uint8_t handlingMode);

// ExceptionManager's own steps for an exception object and its address: an object of
// class EAbort is passed on (result 1); an empty object reports the exception last
// raised on this thread.
std::uint8_t HandleExceptionObject(const std::exception_ptr& object, std::uint32_t address,
                                   std::uint8_t displayMode);

// Reports the current exception of a catch block as one that escapes the body of
// its thread (a Thread's Execute), unless it is an EAbort or the debugger's
// thread-naming exception; the catch of the runtime that then keeps it does not
// report it again as a caught exception (BehaviourOptions bit 8). Never raises.
std::uint8_t ReportEscapingException() noexcept;

// The current exception of a catch block as the manager describes it, with the
// registers saved when it was raised on this thread.
TCurrentException CurrentException();

// Work that goes on after a handling on a thread of its own (a report's delivery
// while the program continues). Queue it before the handling ends, then run it on its
// thread through RunUnderHandlingLock: it takes the handling lock, and a handling
// that reaches the lock while queued work is left waits until all of it is done, so
// reports never overtake one another. Faults and exceptions in the work are internal
// errors, never new reports.
void QueueWorkAfterHandling();
void RunUnderHandlingLock(const std::function<void()>& work);
// Waits until no queued work is left, at most waitMs, on an event the work sets (never
// on a thread's end: a DLL's detach holds the loader lock); false when some is left.
bool WaitForWorkAfterHandling(std::uint32_t waitMs);
// How long the program's end (its last static destructors, an uncaught exception, a
// terminate or restart request) waits for queued work: 30 s; tests shorten it.
std::uint32_t QueuedWorkEndWaitMs();
void SetQueuedWorkEndWaitMs(std::uint32_t waitMs);

// Whether the calling thread is the worker of the exception being handled.
bool IsHandlingWorker();
// Runs work on the faulting thread: called from the worker, the work is handed to
// the faulting thread's wait loop and this call returns when it has run; called on
// any other thread, it runs at once. Exceptions of the work are dropped.
void RunOnFaultingThread(const std::function<void()>& work);
// Whether a dialog of the library is open (the faulting thread then stops
// dispatching messages to the program's windows).
void SetLibraryDialogOpen(bool open);

std::uint32_t MainThreadId();
// The folder the program was started in (a restart starts there).
const std::string& StartupFolder();

// Terminate (1) or restart (2): a restart starts the program again with the same
// command line in the start-up folder, in a new process group; then the process
// ends at once with exit code 1, without finalisation.
[[noreturn]] void TerminateApplication(std::uint8_t action);

}  // namespace cv
