// The type probe over arbitrary memory: whatever the bytes, it reads only what the
// reader allows and gives a printable name or nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/core/leaks/LeakTracker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t at = 0, imageEnd = 0;
  std::memcpy(&at, data, 4);
  std::memcpy(&imageEnd, data + 4, 4);
  constexpr std::uint32_t kBase = 0x10000;
  const cv::TBufferMemoryReader memory(kBase, std::vector<std::uint8_t>(data + 8, data + size));
  // Part of the bytes count as a module image.
  const std::uint32_t end = kBase + imageEnd % static_cast<std::uint32_t>(size);
  const std::string name = cv::ProbeObjectType(memory, kBase + at % static_cast<std::uint32_t>(size), 16,
                                               [end](std::uint32_t a) { return a >= kBase && a < end; });
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  if (name.size() >= 256) std::abort();
  return 0;
}
