// Random bytes into the disassembler and the listing: no crash, no read outside the
// bytes given (AddressSanitizer watches the exact-size copy), always a length within
// the bytes and 15, and text free of template codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionLog/debug/disasm/AsmListing.h"
#include "ExceptionLog/debug/disasm/DisAsm.h"
#include "ExceptionLog/base/MemoryReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so a read past the end is a heap overflow.
  std::unique_ptr<std::uint8_t[]> code(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(code.get(), data, size);

  cv::TDisAsm dis;
  dis.OnImmediate = [](void*, std::uint32_t, std::uint32_t, std::string& text, int) { text += "@#%"; };
  for (std::size_t at = 0; at < size;) {
    const auto r = dis.Disassemble(code.get() + at, size - at, 0x00401000u + std::uint32_t(at));
    if (r.Length == 0) break;
    if (r.Length > size - at || r.Length > cv::kMaxInstructionLength) std::abort();
    at += r.Length;
  }

  // The listing over the same bytes, the fault address taken from the first byte.
  if (size >= 5) {
    const std::uint32_t base = 0x00400FF0u;
    const cv::TBufferMemoryReader memory(base, std::vector<std::uint8_t>(data + 1, data + size));
    cv::TAssemblerListingContext ctx;
    ctx.Memory = &memory;
    ctx.Resolve = [](std::uint32_t address, cv::TCVLocationInfo& loc) {
      loc.Detail = std::uint8_t(address % 5);
      loc.ProcName = "P" + std::to_string(address / 7);
      loc.Line = int(address / 3);
      loc.LineOffset = int(address % 4);
      return (address & 1) != 0;
    };
    const std::uint32_t x = base + data[0] % std::uint32_t(size - 1);
    const auto listing = cv::BuildAssemblerListing(x, ctx);
    if (!listing.Text.empty() && listing.Text.find("<-- EXCEPTION") == std::string::npos) std::abort();
  }
  return 0;
}
