// The runtime's conversion of system exceptions into C++ exceptions.
//
// Every program that links the runtime gets, before its own static objects are
// constructed, a vectored exception handler that turns a fault of the processor or
// the system in code built with unwind tables (the whole target build is compiled
// with -fnon-call-exceptions -fasynchronous-unwind-tables) into a C++ exception of
// the matching runtime class (Exception.h), thrown as if from the faulting
// instruction: it reaches the nearest matching catch, the destructors of the frames
// in between run, and an access violation in an event handler ends up in the
// application's HandleException while the program goes on.
//
// How: the handler copies the exception record and the context into storage of the
// faulting thread, pushes the faulting address + 1 as a return address (so the
// unwinder, which looks up the instruction before a return address, finds the
// faulting instruction) and resumes the thread in a throwing routine. That routine
// runs as ordinary code on the faulting thread: it calls the converter (below) and
// throws what it returns.
//
// Not converted (left to the next handler, and in the end to the unhandled-exception
// filter): codes that are not errors (breakpoints, single steps, debug output,
// thread naming), codes with the customer bit (other compilers' C++ exceptions),
// non-continuable exceptions, and faults in code without unwind tables (machine
// code built at run time, system DLLs), which no C++ exception can unwind through.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>

// Makes the C++ exception for a converted system exception. Called on the faulting
// thread, on the faulting thread's stack, after the fault; Context holds the
// registers at the faulting instruction. Returning an empty pointer leaves the
// choice to ConvertOSException.
using TOSExceptionConverter = std::exception_ptr (*)(const EXCEPTION_RECORD& Record, const CONTEXT& Context);

// The converter in use (ConvertOSException until replaced).
TOSExceptionConverter OSExceptionConverter() noexcept;
// Replaces the converter and returns the previous one, so that a replacement can
// do its own work and then call it. Null puts ConvertOSException back.
TOSExceptionConverter SetOSExceptionConverter(TOSExceptionConverter Converter) noexcept;

// The runtime's own converter: the runtime class of the record's code
// (EAccessViolation, EIntDivByZero, ..., EExternalException for the rest) with its
// message.
std::exception_ptr ConvertOSException(const EXCEPTION_RECORD& Record, const CONTEXT& Context);

// Whether a code is one the runtime converts: error severity (both top bits) and
// not a customer code.
bool IsConvertibleOSExceptionCode(std::uint32_t Code) noexcept;

// The record and context of the last fault converted on the calling thread, or
// null when none was. The record's link to a nested record is dropped. Valid until
// the thread's next converted fault or its end.
struct OSFaultInfo {
  EXCEPTION_RECORD Record;
  CONTEXT Context;
};
const OSFaultInfo* LastConvertedOSFault() noexcept;

// Stack overflow. Every thread of the program (the runtime follows thread starts)
// asks the system for a stack guarantee of 16 KB: the overflow is reported while
// that much stack is left, so the conversion and the throw have room, and so has a
// replaced converter (which should still keep its work there small). Reporting the
// overflow takes the stack's guard page away; RestoreStackGuardPage puts it back
// (the guarantee's size above the lowest usable page) once the stack pointer is far
// enough above it, and answers whether the stack has its guard page on return.
// EStackOverflow calls it when it goes away on the thread that overflowed.
bool RestoreStackGuardPage() noexcept;
