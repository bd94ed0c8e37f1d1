// libFuzzer target for the options block reader. The first input byte picks the
// block version (every older layout has its own reading rules), the rest is the
// block. A load may fail with a read error, never crash, hang or leak; a block that
// loads must survive a save/load round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "ExceptionLog/core/options/ModuleOptions.h"

namespace {
constexpr std::uint32_t kVersions[] = {6004, 6000, 602, 5999, 500, 499, 450, 449, 422, 421, 420, 403, 401, 400, 300};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t version = kVersions[data[0] % (sizeof kVersions / sizeof kVersions[0])];
  cv::TCorvaneModuleOptions options;
  cv::TMemoryInStream in(data + 1, size - 1);
  try {
    options.LoadFromStream(in, version);
  } catch (const cv::EReadError&) {
    return 0;
  }
  const std::string first = options.SaveToString();
  cv::TCorvaneModuleOptions again;
  cv::TMemoryInStream in2(first);
  again.LoadFromStream(in2);  // our own output must load
  if (again.SaveToString() != first) {
    std::fprintf(stderr, "save/load round trip changed the block\n");
    std::abort();
  }
  return 0;
}
