// The call stacks of a report: the faulting thread's, from where the exception left
// it, and those of the other tracked threads that the options choose, each followed
// by the stack its creator had when it started the thread. Also the short stack
// texts of the internal-error reporter. Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ExceptionLog/debug/stacks/StackTracer.h"

namespace cv {

struct TThreadStacksRequest {
  std::uint32_t FaultAddress = 0;
  std::uint32_t ThreadId = 0;      // the faulting thread
  std::uint32_t StackPointer = 0;  // where its walk starts
  std::uint32_t StackTop = 0;      // the top of its stack
  // Its stack as it was at the raise, from RaiseStackAddress up: walked in place of
  // the live stack there, which the handler has overwritten since.
  std::vector<std::uint8_t> RaiseStack;
  std::uint32_t RaiseStackAddress = 0;
  // CallStackOptions bit 2: the runtime's threads (Thread objects and the main
  // thread); bit 3: the threads started at any other routine.
  std::uint8_t CallStackOptions = 0;
  // Threads never walked besides the faulting one and the caller (the library's own).
  std::vector<std::uint32_t> Excepted;
};

// Each other thread is held only while its registers and stack are copied (with the
// heaps' locks taken first, so it holds none of them), then walked from the copy.
TCorvaneStackList TraceThreadStacks(const TThreadStacksRequest& request);

// The resolver's context for walks in this process.
TStackWalkContext ProcessWalkContext();

// "$address - [module handle] module - unit - class - procedure - line[offset]" for
// one address, resolved for the calling thread.
std::string StackEntryText(std::uint32_t address);
// The calling thread's stack from here to its top, one line per entry.
std::string StackText();

}  // namespace cv
