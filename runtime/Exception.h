// The runtime's exception classes. They live at global scope so that a class name
// read back from a thrown object ("EAbort", "EPrinter") is the plain name a report
// or an exception filter expects.
#pragma once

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

// Throws EAbort.
[[noreturn]] void AbortSilently();

// The system's message for an error code, without the trailing line break.
std::string SystemErrorText(std::uint32_t ErrorCode);

// Throws EOSError for GetLastError(), naming the call that failed.
[[noreturn]] void ThrowLastSystemError(const std::string& What);
