// Fuzz target: the debug-block lookup and walk over arbitrary bytes. The first two
// bytes choose the format version and the password state, the next four the address.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static const std::uint16_t kVersions[] = {400, 410, 423, 450, 500, 501, 502, 6000, 6004};
  cv::TDebugBlockSource src;
  src.DataVersion = kVersions[data[0] % 9];
  src.PasswordOk = (data[1] & 1) != 0;
  src.Password = "pw";
  src.ModuleHandle = 0;
  const std::uint32_t address = data[2] | (data[3] << 8) | (data[4] << 16) | (std::uint32_t(data[5]) << 24);
  src.Block = std::string_view(reinterpret_cast<const char*>(data + 6), size - 6);
  src.ReadCode = [](std::uint32_t, void* buf, std::size_t n) {
    static const std::uint8_t code[3] = {0x55, 0x8B, 0xEC};
    for (std::size_t i = 0; i < n && i < 3; ++i) static_cast<std::uint8_t*>(buf)[i] = code[i];
    return true;
  };
  // The index must answer exactly as the plain walk does.
  cv::TCVLocationInfo info, indexed;
  const auto plain = cv::LookupDebugBlock(src, address, info);
  cv::TDebugBlockIndex index;
  index.Build(src);
  const auto fast = cv::LookupDebugBlock(src, index, address, indexed);
  if (plain != fast) __builtin_trap();
  if (plain == cv::TDebugLookupResult::Found &&
      (info.UnitName != indexed.UnitName || info.ProcName != indexed.ProcName ||
       info.ClassName != indexed.ClassName || info.Line != indexed.Line || info.LineOffset != indexed.LineOffset)) {
    __builtin_trap();
  }
  std::vector<cv::TDebugUnitDump> units;
  cv::DumpDebugBlock(src, units);
  return 0;
}
