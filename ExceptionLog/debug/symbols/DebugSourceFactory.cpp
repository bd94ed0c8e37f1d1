/*
 * Makes a debug-information source of the requested kind and runs its InitializeSource straight
 * after construction, so that the derived class's own set-up runs on a finished object. The source
 * comes back whether or not initialising succeeded; its IsValid tells which.
 */
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"

#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"

namespace cv {

std::unique_ptr<TCVDebugInfoSource> CreateDebugInfoSource(TDebugSourceKind kind, TDebugModule module) {
  std::unique_ptr<TCVDebugInfoSource> source;
  switch (kind) {
    case TDebugSourceKind::Map: source = std::make_unique<TCVDebugInfoMap>(std::move(module)); break;
    case TDebugSourceKind::TD32: source = std::make_unique<TCVDebugInfoTD32>(std::move(module)); break;
    case TDebugSourceKind::Jedy: source = std::make_unique<TCVDebugInfoJedy>(std::move(module)); break;
  }
  // A kind outside the three cases leaves source null, and that null is what the caller gets back.
  if (source) {
    try {
      source->InitializeSource();
    } catch (const std::exception&) {
      // Out of memory while reading the data: the source stays invalid.
    }
  }
  return source;
}

}  // namespace cv
