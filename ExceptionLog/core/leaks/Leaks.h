// Memory-leak tracking in the running process: when the module's data resource
// switches it on, the C runtime's malloc, calloc, realloc, free, _msize and _expand
// are replaced, through import patches, in every module that is not the system's
// (and in every such DLL loaded later), before any static object of the program is
// made. Every block gets the tracker's header and trailer (LeakTracker.h); at the very
// end, after the last static destructor and before the library's own finalisation,
// the blocks never freed are handed to the reporter the library registered. Overruns
// and double frees go to it at the freeing call. Win32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ExceptionLog/core/leaks/LeakTracker.h"
#include "runtime/Exception.h"

// The artificial exceptions of the leak reports, beside the runtime's own exception
// classes: reports and filters name them "EMemoryLeak", "EMemoryOverrun", "EMultiFree".
class EMemoryLeak : public ::Exception {
 public:
  using ::Exception::Exception;
};
class EMemoryOverrun : public EMemoryLeak {
 public:
  using EMemoryLeak::EMemoryLeak;
};
class EMultiFree : public EMemoryLeak {
 public:
  using EMemoryLeak::EMemoryLeak;
};

namespace cv {

// What the library does with what the tracker found. Each runs with tracking of the
// library's own blocks (they are checked, never reported).
struct TLeakReporter {
  // The live blocks at the end of the run (the tracker no longer tracks new blocks);
  // incomplete: some blocks were never tracked.
  void (*Leaks)(TLeakTracker& tracker, const std::vector<TLeakBlockInfo>& blocks, bool incomplete) = nullptr;
  // A block whose trailer was overwritten, and a block freed again, found at the call
  // of free (or realloc) at returnAddress.
  void (*Overrun)(std::uint32_t returnAddress) = nullptr;
  void (*MultiFree)(std::uint32_t returnAddress) = nullptr;
};
// Registering the reporter also ends the start-up: blocks made until then (the
// runtime's argument copies, its own static objects, the library's start-up) are never
// reported.
void SetLeakReporter(const TLeakReporter& reporter);

// Whether the tracker was installed at start-up. When the data asks for tracking and
// it cannot be installed, a box captioned "Error" says "Error in CVLeaks
// Initialization." and the program goes on without it.
bool LeakTrackingActive();

// An error inside a step of the leak report: a box captioned "Error" says
// "Error in CVLeaks "<step>" section."; the report goes on with its next step.
void LeakReportError(const char* step);

// Test seam: the tracker's records may take at most this many more bytes of pages
// (the default is no limit). Past it the records cannot grow: the tracker stops
// tracking new blocks (they pass through to the runtime) and the report says it is
// incomplete. The environment variable CV_LEAK_RECORD_BUDGET sets it before the
// tracker starts (0: it cannot start).
void SetLeakRecordBudget(std::size_t bytes);
// The second option byte of the running module's data.
std::uint8_t LeakOptions();
// How many import entries the tracker redirected (0 when tracking is off).
std::size_t LeakPatchCount();

// When tracking is active, the leak report will call done after it has reported (the
// library's finalisation then follows the report): true. Otherwise false and the
// caller runs its finalisation itself.
bool DeferFinalisationToLeakReport(void (*done)());

// While one exists on a thread, that thread's new blocks are the library's own.
class TLeakLibraryScope {
 public:
  TLeakLibraryScope();
  ~TLeakLibraryScope();
  TLeakLibraryScope(const TLeakLibraryScope&) = delete;
  TLeakLibraryScope& operator=(const TLeakLibraryScope&) = delete;
};

// Whether an address lies in the code of a module the tracker patched.
bool InTrackedCode(std::uint32_t address);

}  // namespace cv
