// The system's debug-help library (dbghelp.dll), loaded once at run time from the
// system folder: the minidump writer and the symbol engine. The library is not
// thread-safe, so every call into it goes under DebugHelpLock(). Win32.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <mutex>

namespace cv {

struct TDebugHelp {
  HMODULE Library = nullptr;
  decltype(&::MiniDumpWriteDump) WriteDump = nullptr;
  decltype(&::SymInitialize) Initialize = nullptr;
  decltype(&::SymSetOptions) SetOptions = nullptr;
  decltype(&::SymLoadModuleEx) LoadModule = nullptr;
  decltype(&::SymFromAddr) FromAddr = nullptr;
  decltype(&::SymGetLineFromAddr64) LineFromAddr = nullptr;
  decltype(&::SymGetModuleInfo64) ModuleInfo = nullptr;
};

// The library's entry points, looked up on the first call (null members: missing).
// Never destroyed: a report may be the first to ask while the program ends.
const TDebugHelp& DebugHelp();
// Serialises every call into the library.
std::mutex& DebugHelpLock();

}  // namespace cv
