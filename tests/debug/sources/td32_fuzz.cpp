// Fuzz target: the TD32 parser and its lookups over arbitrary bytes and over a
// damaged sample.
#include <algorithm>
#include <memory>
#include <string>

#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"
#include "tests/debug/sources/DebugWriters.h"
#include "tests/debug/sources/FuzzCommon.h"
#include "tests/debug/sources/SourcesContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process; each input then damages this same TD32 sample.
  static const std::string sample = cvtest::WriteTD32(cvtest::SampleContent());
  const cv::TCVTD32InfoScanner raw(std::string_view(reinterpret_cast<const char*>(data), size));
  cvtest::LookUp(raw, data, size);
  const std::string p = cvtest::Patched(sample, data, size);
  // Copies the patched bytes into an allocation of exactly their size, so a read past the end
  // leaves the buffer instead of landing in a string's spare capacity.
  const std::unique_ptr<char[]> exact(new char[p.size()]);
  std::copy(p.begin(), p.end(), exact.get());
  const cv::TCVTD32InfoScanner patched(std::string_view(exact.get(), p.size()));
  // The scanner keeps only a view, so `exact` must outlive these lookups.
  cvtest::LookUp(patched, data, size);
  (void)cv::DemangleTD32Name(std::string_view(reinterpret_cast<const char*>(data), size), "Alpha");
  return 0;
}
