// Fuzz target: the whole-dump check over arbitrary heads and sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ExceptionLog/report/archive/MiniDumpCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  std::string error;
  cv::MiniDumpHeadSize(head);
  cv::MiniDumpLooksWhole(head, size, error);
  cv::MiniDumpLooksWhole(head, size / 2, error);
  return 0;
}
