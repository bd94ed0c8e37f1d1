/*
 * Keeps the process-wide internal-error reporter in an atomic pointer, so it can be swapped while
 * other threads report, and calls it without letting its exceptions out.
 */
#include "ExceptionLog/base/Guard.h"

#include <atomic>

#include "ExceptionLog/base/Platform.h"

namespace cv {

namespace {

void DefaultReporter(const std::string& section, const std::string& message) {
  SystemPlatform().DebugOutput(section + ": " + message);
}

std::atomic<TInternalErrorReporter> g_reporter{&DefaultReporter};

}  // namespace

TInternalErrorReporter SetInternalErrorReporter(TInternalErrorReporter reporter) noexcept {
  // A null reporter restores the default, so the stored pointer is never null when it is called.
  return g_reporter.exchange(reporter != nullptr ? reporter : &DefaultReporter);
}

void ReportInternalError(const std::string& section, const std::string& message) noexcept {
  try {
    g_reporter.load()(section, message);
  } catch (...) {
    // The reporter itself failed: there is nowhere left to tell.
  }
}

}  // namespace cv
