// Fuzzes the length decoder: any bytes give a length within the buffer, and a
// classified instruction decodes to the same length when the buffer ends right after it.
#include "ExceptionLog/core/hooks/LengthDecoder.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = cv::InstructionLength(data + pos, size - pos);
    if (n > size - pos || n > 15) std::abort();
    if (n != 0) {
      // Exactly the instruction's bytes, on the heap so ASan sees any read past them.
      std::vector<std::uint8_t> exact(data + pos, data + pos + n);
      if (cv::InstructionLength(exact.data(), exact.size()) != n) std::abort();
      if (n > 1 && cv::InstructionLength(exact.data(), n - 1) != 0) std::abort();
    }
    pos += n == 0 ? 1 : n;
  }
  return 0;
}
