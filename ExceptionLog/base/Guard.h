// The internal guard: every start-up and finalisation step of the library, and every
// entry point the program or the system calls, runs inside one, so that nothing the
// library raises escapes into the program. What a guard catches goes to the
// internal-error reporter with the name of the step (or the handling stage) it
// belongs to.
#pragma once

#include <exception>
#include <string>

namespace cv {

// Receives an internal error: the section (step name or stage) and the message.
using TInternalErrorReporter = void (*)(const std::string& section, const std::string& message);

// Replaces the reporter and returns the previous one. The default writes
// "<section>: <message>" to the debugger output (standard error on the host).
TInternalErrorReporter SetInternalErrorReporter(TInternalErrorReporter reporter) noexcept;

// Hands an error to the reporter; a reporter that fails is ignored.
void ReportInternalError(const std::string& section, const std::string& message) noexcept;

// Runs step inside the guard.
template <class Step>
void Guarded(const char* name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    ReportInternalError(name, e.what());
  } catch (...) {
    ReportInternalError(name, "unknown exception");
  }
}

}  // namespace cv
