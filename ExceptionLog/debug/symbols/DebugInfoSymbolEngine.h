// The last debug-information source: the system's symbol engine (dbghelp.dll), for a
// module with neither the library's data nor a map, TD32 or JCL source (a library
// built by another compiler with its PDB; a mingw library with only its DWARF).
// The engine is initialised once, for the whole process, with deferred loading: a
// module's symbols are read at its first lookup. A module whose symbols cannot be
// read is marked and never asked again. Every call goes under DebugHelpLock(). Win32.
#pragma once

#include <memory>

#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cv {

// The source for a loaded module, or null when the system has no symbol engine.
std::unique_ptr<TCVDebugInfoSource> CreateSymbolEngineSource(TDebugModule module);

}  // namespace cv
