#include "ExceptionLog/base/FaultGuard.h"

#include <windows.h>

#include <cstdint>

namespace {

struct TGuardedCall {
  void (*Call)(void*);
  void* Context;
};

}  // namespace

extern "C" {

// Calls call(context) with an SEH registration record of its own on the stack:
// [previous][handler][caller's ebp][resume address]. The handler puts esp back on
// the record and resumes at label 1 with eax 0; the record then comes off the chain
// with whatever the faulting code registered below it.
int cv_call_behind_barrier(int (*call)(TGuardedCall*), TGuardedCall* guarded);
EXCEPTION_DISPOSITION __cdecl cv_barrier_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void*);

__asm__(
    ".text\n"
    ".globl _cv_call_behind_barrier\n"
    "_cv_call_behind_barrier:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl $1f\n"
    "  pushl %ebp\n"
    "  pushl $_cv_barrier_handler\n"
    "  pushl %fs:0\n"
    "  movl %esp, %fs:0\n"
    "  pushl 12(%ebp)\n"
    "  call *8(%ebp)\n"
    "  addl $4, %esp\n"
    "1:\n"
    "  movl (%esp), %ecx\n"
    "  movl %ecx, %fs:0\n"
    "  addl $16, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

EXCEPTION_DISPOSITION __cdecl cv_barrier_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  // Only faults: notices such as debugger output or thread names go on their way.
  if ((record->ExceptionCode & 0xC0000000u) != 0xC0000000u) return ExceptionContinueSearch;
  const auto* saved = static_cast<const std::uint32_t*>(frame);
  context->Esp = reinterpret_cast<std::uintptr_t>(frame);
  context->Ebp = saved[2];
  context->Eip = saved[3];
  context->Eax = 0;
  return ExceptionContinueExecution;
}

}  // extern "C"

namespace {

// The C++ side of the barrier: an exception (our own code faulting is turned into
// one) stops here, before the frame above, which has no unwind tables.
int RunGuarded(TGuardedCall* guarded) {
  try {
    guarded->Call(guarded->Context);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

namespace cv {

bool CallFaultGuarded(void (*call)(void*), void* context) noexcept {
  TGuardedCall guarded{call, context};
  return cv_call_behind_barrier(&RunGuarded, &guarded) != 0;
}

}  // namespace cv
