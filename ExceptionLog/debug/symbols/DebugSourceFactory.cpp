#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"

#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"

namespace cv {

std::unique_ptr<TCVDebugInfoSource> CreateDebugInfoSource(TCVDebugSourceKind kind, TCVDebugModule module) {
  std::unique_ptr<TCVDebugInfoSource> source;
  switch (kind) {
    case TCVDebugSourceKind::Map: source = std::make_unique<TCVDebugInfoMap>(std::move(module)); break;
    case TCVDebugSourceKind::TD32: source = std::make_unique<TCVDebugInfoTD32>(std::move(module)); break;
    case TCVDebugSourceKind::Jedy: source = std::make_unique<TCVDebugInfoJedy>(std::move(module)); break;
  }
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
