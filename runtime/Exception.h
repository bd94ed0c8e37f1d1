// The runtime's exception classes. They live at global scope so that a class name
// read back from a thrown object ("EAbort", "EPrinter") is the plain name a report
// or an exception filter expects.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>

// Base of every exception the runtime and the toolkit raise: a std::exception that
// owns its message text (8-bit, system code page).
class Exception : public std::exception {
 public:
  explicit Exception(std::string Message);

  const char* what() const noexcept override;
  const std::string& Message() const noexcept { return message_; }
  // The reporting library prefixes the message of some exceptions before it
  // passes them on, so the text is not fixed once the object exists.
  void SetMessage(std::string Message) { message_ = std::move(Message); }

 private:
  std::string message_;
};

// The "silent" exception: it ends whatever the program was doing, and the
// application's exception handling never shows it.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// A window, font or other system object could not be made.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// The printer object or the print dialog failed (no printer, an index out of
// range, a spooler call that failed).
class EPrinter : public Exception {
 public:
  using Exception::Exception;
};

// A system call failed; the message holds the system's text for the error code.
class EOSError : public Exception {
 public:
  EOSError(std::uint32_t ErrorCode, const std::string& What);
  std::uint32_t ErrorCode() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// ------------------------------------------------------------------ system faults
//
// A fault of the processor or the system (an access violation, a division by
// zero, a stack overflow) in code built with unwind tables arrives as one of the
// classes below, thrown as if from the faulting instruction (see
// ExceptionConversion.h). Each keeps a copy of the system's exception record.

// Base of the converted system faults. The copy of the record drops the link to
// a nested record, which does not outlive the fault.
class ESystemFault : public Exception {
 public:
  ESystemFault(const EXCEPTION_RECORD& Record, std::string Message);

  const EXCEPTION_RECORD& Record() const noexcept { return record_; }
  std::uint32_t Code() const noexcept { return record_.ExceptionCode; }
  // The address of the faulting instruction.
  std::uintptr_t Address() const noexcept { return reinterpret_cast<std::uintptr_t>(record_.ExceptionAddress); }

 private:
  EXCEPTION_RECORD record_;
};

// 0xC0000005. "Access violation at address 0040123A in module 'Kalo.exe'. Write of
// address 00000010"; the module part is left out when no module holds the address.
class EAccessViolation : public ESystemFault {
 public:
  enum class Access { Read, Write, Execute };

  explicit EAccessViolation(const EXCEPTION_RECORD& Record);

  // What the instruction tried to do with TargetAddress (the record's first
  // parameter: 0 read, 1 write, 8 execute under data execution prevention).
  Access Kind() const noexcept;
  // The address that could not be accessed (the record's second parameter).
  std::uintptr_t TargetAddress() const noexcept;
};

// 0xC0000094, "Division by zero".
class EIntDivByZero : public ESystemFault {
 public:
  explicit EIntDivByZero(const EXCEPTION_RECORD& Record);
};

// 0xC0000095, "Integer overflow".
class EIntOverflow : public ESystemFault {
 public:
  explicit EIntOverflow(const EXCEPTION_RECORD& Record);
};

// 0xC0000096, "Privileged instruction".
class EPrivilege : public ESystemFault {
 public:
  explicit EPrivilege(const EXCEPTION_RECORD& Record);
};

// 0xC000001D, "Illegal instruction".
class EIllegalInstruction : public ESystemFault {
 public:
  explicit EIllegalInstruction(const EXCEPTION_RECORD& Record);
};

// 0xC00000FD, "Stack overflow". The system takes the stack's guard page away to
// report the overflow; the last copy of this object that goes away on the thread
// that overflowed puts it back (RestoreStackGuardPage), so that the next overflow
// is reported again instead of ending the process.
class EStackOverflow : public ESystemFault {
 public:
  explicit EStackOverflow(const EXCEPTION_RECORD& Record);
  EStackOverflow(const EStackOverflow&) = default;
  EStackOverflow& operator=(const EStackOverflow&) = default;
  ~EStackOverflow() override;

 private:
  std::uint32_t thread_id_;  // the thread whose stack overflowed
};

// Floating point faults (unmasked exceptions of the FPU or SSE unit).
// 0xC000008E, "Floating point division by zero".
class EZeroDivide : public ESystemFault {
 public:
  explicit EZeroDivide(const EXCEPTION_RECORD& Record);
};

// 0xC0000091, "Floating point overflow".
class EOverflow : public ESystemFault {
 public:
  explicit EOverflow(const EXCEPTION_RECORD& Record);
};

// 0xC0000093, "Floating point underflow".
class EUnderflow : public ESystemFault {
 public:
  explicit EUnderflow(const EXCEPTION_RECORD& Record);
};

// 0xC000008F (inexact result), 0xC0000090 (invalid operation) and 0xC0000092
// (stack check), "Invalid floating point operation".
class EInvalidOp : public ESystemFault {
 public:
  explicit EInvalidOp(const EXCEPTION_RECORD& Record);
};

// Every other converted code: "External exception C0000139".
class EExternalException : public ESystemFault {
 public:
  explicit EExternalException(const EXCEPTION_RECORD& Record);
};

// Throws EAbort.
[[noreturn]] void AbortSilently();

// The system's message for an error code, without the trailing line break.
std::string SystemErrorText(std::uint32_t ErrorCode);

// Throws EOSError for GetLastError(), naming the call that failed.
[[noreturn]] void ThrowLastSystemError(const std::string& What);
