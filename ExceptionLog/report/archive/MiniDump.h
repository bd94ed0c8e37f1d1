// The minidump of a report: "BugReport.dmp" beside the report's other files, written
// by the system's debug-help library (loaded at run time) with the exception record
// and context of the thread the report is about, so that a developer can open the
// process as it was in a debugger. Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

namespace cv {

inline constexpr char kMiniDumpFileName[] = "BugReport.dmp";
// The exception code a dump carries for a report that had no system exception (a C++
// throw, a freeze): a customer code, so no debugger takes it for a system fault.
inline constexpr std::uint32_t kReportExceptionCode = 0xE0435652u;

struct TMiniDumpRequest {
  std::string FileName;
  TMiniDumpKind Kind = TMiniDumpKind::Small;
  std::uint32_t ThreadId = 0;          // the faulting thread; a freeze: the main thread
  std::uint32_t ExceptionCode = 0;     // 0: kReportExceptionCode
  std::uint32_t ExceptionAddress = 0;
  bool HasRegisters = false;           // Registers: at the fault, the raise or the freeze
  TCpuRegisters Registers;
  // Texts holding secrets (passwords): their bytes are zeroed in place while the dump
  // is written and put back afterwards, kept meanwhile in a page the dump cannot read.
  std::vector<std::string*> Secrets;
};

struct TMiniDumpResult {
  bool Written = false;
  std::string Error;  // why not: no debug-help library, the file, the writer
};

// Writes the dump to a temporary name beside FileName and renames it into place, so a
// dump that fails (disk full, no rights, the writer failing) leaves no file; a dump
// from an earlier report at FileName is deleted first. Never a process but our own.
TMiniDumpResult WriteMiniDump(const TMiniDumpRequest& request);

}  // namespace cv
