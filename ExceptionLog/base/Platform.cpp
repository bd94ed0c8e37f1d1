/*
 * Provides the one process-wide system TPlatform and builds the names of the shared module blocks.
 */
#include "ExceptionLog/base/Platform.h"

#include "ExceptionLog/base/Text.h"

namespace cv {

TPlatform& SystemPlatform() {
  static TPlatform system;
  return system;
}

std::string ModuleBlockName(std::uint32_t processId, std::uint32_t moduleHandle) {
  return HexText(processId, 8) + HexText(moduleHandle, 8) + "MODULE";
}

}  // namespace cv
