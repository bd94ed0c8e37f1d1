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

// Initialises the library for this process once (SymInitialize without reading any
// module, symbols read when a module is first asked); false when that failed (then
// never tried again). Call under DebugHelpLock(). The dump writer asks it first: left
// uninitialised, the library's dump writer initialises itself reading the symbols of
// every module of the process, which under Wine takes a minute.
bool DebugHelpReady(const TDebugHelp& help);

}  // namespace cv
