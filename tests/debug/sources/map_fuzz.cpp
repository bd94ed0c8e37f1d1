// Fuzz target: the map scanner over arbitrary text and over a damaged sample map.
#include <string>

#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "tests/debug/sources/DebugWriters.h"
#include "tests/debug/sources/FuzzCommon.h"
#include "tests/debug/sources/SourcesContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string sample = cvtest::WriteMapFile(cvtest::SampleContent());
  const cv::TCVMapScanner raw(std::string(reinterpret_cast<const char*>(data), size));
  cvtest::LookUp(raw, data, size);
  const cv::TCVMapScanner patched(cvtest::Patched(sample, data, size));
  cvtest::LookUp(patched, data, size);
  return 0;
}
