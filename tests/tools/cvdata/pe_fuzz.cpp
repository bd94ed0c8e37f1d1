// Fuzz target: the cvdata tool's readers of what it is given, the PE image (headers,
// sections, the resource tree, writing a resource into it) and the options file.
// Garbage must end in their own error types, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "tools/cvdata/OptionsFile.h"
#include "tools/cvdata/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    cv::TCorvaneModuleOptions options;
    cvtool::TDataSettings settings;
    try {
      cvtool::ApplyOptionsText(bytes, "fuzz.ini", options, settings);
    } catch (const cvtool::EOptionsFileError&) {
    }
    return 0;
  }
  try {
    std::string back;
    cvtool::FindRcDataResource(bytes, u"CVDATA", back);
    const auto r = cvtool::WriteRcDataResource(bytes, u"CVDATA", "data", (data[0] & 2) != 0);
    if (!cvtool::FindRcDataResource(r.File, u"CVDATA", back) || back != "data") __builtin_trap();
  } catch (const cvtool::EPeError&) {
  }
  return 0;
}
