// The one place that knows every kind of debug-information source: the interface
// (DebugSource.h) stays free of its implementations, which include it.
#pragma once

#include <memory>

#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cv {

// Constructs a source of the given kind for the module and initialises it. The
// source is returned even when invalid (IsValid tells); nothing escapes.
std::unique_ptr<TCVDebugInfoSource> CreateDebugInfoSource(TDebugSourceKind kind, TDebugModule module);

}  // namespace cv
