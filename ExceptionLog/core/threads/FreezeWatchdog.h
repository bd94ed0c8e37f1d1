// The freeze watchdog: a thread that notices when the program's main window stops
// answering and reports it as an exception, EFrozenApplication, with the main
// thread's registers at that moment. It probes the window with a null message every
// 50 ms; when the window has not answered for the freeze time-out, it reads the main
// thread's context (the main thread is suspended only for that and always resumed)
// and hands the report to the exception manager's handler entry.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Exception.h"

// At global scope, like the runtime's classes: reports and filters name it so.
class EFrozenApplication : public Exception {
 public:
  using Exception::Exception;
};

namespace cv {

// What the watchdog reads of the running options, each time it needs it.
struct TFreezeSource {
  int (*TimeoutSeconds)() = nullptr;      // FreezeTimeout
  std::string (*Message)() = nullptr;     // custom text 156
};

// Starts the watchdog unless one runs; stops it and waits for its end, at most
// waitMs (true when it ended, or was asked from its own thread). A watchdog that
// outlasts the wait is left running: it may hold the handling lock, which ending it
// by force would leave held for good. Both may be called from any thread.
void StartFreezeWatchdog(const TFreezeSource& source);
bool StopFreezeWatchdog(std::uint32_t waitMs = 0xFFFFFFFFu);
bool FreezeWatchdogRunning();
// The watchdog's thread id; 0 when it does not run.
std::uint32_t FreezeWatchdogThreadId();

}  // namespace cv
