// Fuzz target: the JCL block scanner over arbitrary bytes and over a damaged sample.
#include <algorithm>
#include <memory>
#include <string>

#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "tests/debug/sources/DebugWriters.h"
#include "tests/debug/sources/FuzzCommon.h"
#include "tests/debug/sources/SourcesContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without the checksum, so patches reach the tables.
  static const std::string sample = cvtest::WriteJclBlock(cvtest::SampleContent(), false);
  const cv::TCVBinDebugScanner raw(std::string_view(reinterpret_cast<const char*>(data), size));
  cvtest::LookUp(raw, data, size);
  const std::string p = cvtest::Patched(sample, data, size);
  // Exactly the input's size on the heap, so a read past it is caught.
  const std::unique_ptr<char[]> exact(new char[p.size()]);
  std::copy(p.begin(), p.end(), exact.get());
  const cv::TCVBinDebugScanner patched(std::string_view(exact.get(), p.size()));
  cvtest::LookUp(patched, data, size);
  return 0;
}
