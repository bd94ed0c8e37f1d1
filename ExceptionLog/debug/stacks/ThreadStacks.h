// The call stacks of a report: the faulting thread's, from where the exception left
// it, and those of the other tracked threads that the options choose, each followed
// by the stack its creator had when it started the thread. Also the short stack
// texts of the internal-error reporter. Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/debug/stacks/StackTracer.h"

namespace cv {

// The faulting thread's stack is walked from the exception's stack pointer to its
// stack top, over its stack as it was at the raise (RaiseStack, from
// RaiseStackAddress up) in place of the live stack there, which the handler has
// overwritten since. callStackOptions bit 2 adds the runtime's threads (Thread objects
// and the main thread), bit 3 the threads started at any other routine; exceptedThreads are
// never walked besides the faulting one and the caller (the library's own).
// Each other thread is held only while its registers and stack are copied (with the
// heaps' locks taken first, so it holds none of them), then walked from the copy.
TCorvaneStackList TraceThreadStacks(const TCurrentException& exception, std::uint8_t callStackOptions,
                                    const std::vector<std::uint32_t>& exceptedThreads);

// The resolver's context for walks in this process.
TStackWalkContext ProcessWalkContext();

// "$address - [module handle] module - unit - class - procedure - line[offset]" for
// one address, resolved for the calling thread.
std::string StackEntryText(std::uint32_t address);
// The calling thread's stack from here to its top, one line per entry.
std::string StackText();

}  // namespace cv
