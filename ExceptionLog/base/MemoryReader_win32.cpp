/*
 * Reads memory of the running process only where VirtualQuery reports it committed and readable.
 * ReadableLength walks the regions that cover a range and returns how many leading bytes can be
 * read; IsReadable and Read build on it, while ReadKnownReadable copies without any check.
 * LoadedImageReader returns a byte reader over a loaded image that remembers the last readable
 * stretch it found, so later reads inside that stretch skip the query.
 */
#include "ExceptionLog/base/MemoryReader.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace cv {

namespace {

// Guard and no-access pages are refused even when other protection bits are set; otherwise any
// read-capable protection counts.
bool ProtectionReadable(DWORD protect) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (protect & readable) != 0;
}

}  // namespace

std::uint32_t ReadableLength(std::uint32_t address, std::uint32_t max) {
  // The end is clamped to 4 GiB so a range near the top of the 32-bit space cannot wrap: address
  // 0xFFFFFFF0 with max 0x100 ends at 0x100000000, which allows at most 16 bytes.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(address) + max, 0x100000000ull);
  // Walk the regions that cover the range: one query per region, not per page.
  std::uint64_t at = address;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(at)), &info,
                     sizeof info) != sizeof info)
      break;
    if (info.State != MEM_COMMIT || !ProtectionReadable(info.Protect)) break;
    const std::uint64_t regionEnd =
        std::uint64_t(reinterpret_cast<std::uintptr_t>(info.BaseAddress)) + info.RegionSize;
    if (regionEnd <= at) break;  // a malformed answer must not loop forever
    at = regionEnd;
  }
  // at can pass end when the last region reaches beyond the range, hence the min; a failure at the
  // first region gives 0.
  return static_cast<std::uint32_t>(std::min(at, end) - address);
}

bool TProcessMemoryReader::IsReadable(std::uint32_t address, std::uint32_t size) const {
  if (size == 0) return true;
  // A range past 4 GiB can never be readable in full, because ReadableLength caps it short of
  // size.
  if (std::uint64_t(address) + size > 0x100000000ull) return false;
  return ReadableLength(address, size) == size;
}

bool TProcessMemoryReader::Read(std::uint32_t address, void* out, std::uint32_t size) const {
  if (!IsReadable(address, size)) return false;
  if (size != 0)
    std::memcpy(out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), size);
  return true;
}

void TProcessMemoryReader::ReadKnownReadable(std::uint32_t address, void* out, std::uint32_t size) const {
  // The caller must already know the range is readable; volatile keeps each byte a separate load.
  const volatile std::uint8_t* from = reinterpret_cast<const volatile std::uint8_t*>(static_cast<std::uintptr_t>(address));
  auto* to = static_cast<std::uint8_t*>(out);
  for (std::uint32_t i = 0; i < size; ++i) to[i] = from[i];
}

std::function<bool(std::uint32_t rva, void* out, std::size_t n)> LoadedImageReader(std::uint32_t base,
                                                                                   std::uint32_t size) {
  struct TStretch {
    std::uint32_t From = 0, To = 0;  // RVAs known readable: [From, To)
  };
  auto known = std::make_shared<TStretch>();
  return [base, size, known](std::uint32_t rva, void* out, std::size_t n) {
    // Written so that rva + n is only used after n is known to fit in what is left of the image.
    if (rva > size || n > size - rva) return false;
    // A read outside the cached stretch queries again from rva to the image end and caches
    // everything found readable. Example: with a stretch of [0x1000, 0x3000), 8 bytes at 0x2FFC
    // fall outside it, so a new query starts at 0x2FFC.
    if (rva < known->From || rva + n > known->To) {
      const std::uint32_t length = ReadableLength(base + rva, size - rva);
      if (length < n) return false;
      *known = TStretch{rva, rva + length};
    }
    std::memcpy(out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(base + rva)), n);
    return true;
  };
}

}  // namespace cv
