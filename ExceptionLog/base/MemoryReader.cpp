/*
 * Implements the in-memory reader: each address becomes an offset from base_ into bytes_, after a
 * range test done in 64 bits.
 */
#include "ExceptionLog/base/MemoryReader.h"

#include <algorithm>
#include <cstring>

namespace cv {

bool TBufferMemoryReader::IsReadable(std::uint32_t address, std::uint32_t size) const {
  if (size == 0) return true;
  const std::uint64_t first = address;
  const std::uint64_t end = first + size;  // 64-bit: no wrap-around
  // Address 0xFFFFFFF0 with size 0x20 ends at 0x100000010 and is refused because it wraps.
  if (end > 0x100000000ull) return false;
  return first >= base_ && end <= std::uint64_t(base_) + bytes_.size();
}

bool TBufferMemoryReader::Read(std::uint32_t address, void* out, std::uint32_t size) const {
  if (!IsReadable(address, size)) return false;
  if (size != 0) std::memcpy(out, bytes_.data() + (address - base_), size);
  return true;
}

std::uint32_t TBufferMemoryReader::ReadableRun(std::uint32_t address, std::uint32_t max) const {
  const std::uint64_t end = std::uint64_t(base_) + bytes_.size();
  // An address outside the buffer gives 0; inside it, the count runs to the buffer's end, capped
  // at max.
  if (address < base_ || address >= end) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max, end - address));
}

}  // namespace cv
