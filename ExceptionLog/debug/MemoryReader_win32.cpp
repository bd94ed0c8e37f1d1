/*
 * Decides whether a range of this process's 32-bit address space is committed and readable, and
 * copies from it only after that test passes.
 */
#include "ExceptionLog/debug/MemoryReader.h"

#include <windows.h>

#include <cstring>

namespace cv {

namespace {

bool ProtectionReadable(DWORD protect) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (protect & readable) != 0;
}

}  // namespace

bool TProcessMemoryReader::IsReadable(std::uint32_t address, std::uint32_t size) const {
  // An empty range counts as readable, so Read then succeeds and copies nothing.
  if (size == 0) return true;
  const std::uint64_t end = std::uint64_t(address) + size;
  // A range that runs past 4 GiB fails; address 0xFFFFFFF0 with size 0x20 ends at 0x100000010.
  if (end > 0x100000000ull) return false;
  // Walk the regions that cover the range: one query per region, not per page.
  std::uint64_t at = address;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(at)), &info,
                     sizeof info) != sizeof info)
      return false;
    // Reserved or free memory, or a guard, no-access or unreadable region anywhere in the range,
    // fails the whole range.
    if (info.State != MEM_COMMIT || !ProtectionReadable(info.Protect)) return false;
    const std::uint64_t regionEnd =
        std::uint64_t(reinterpret_cast<std::uintptr_t>(info.BaseAddress)) + info.RegionSize;
    if (regionEnd <= at) return false;  // a malformed answer must not loop forever
    at = regionEnd;
  }
  return true;
}

bool TProcessMemoryReader::Read(std::uint32_t address, void* out, std::uint32_t size) const {
  if (!IsReadable(address, size)) return false;
  if (size != 0)
    std::memcpy(out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), size);
  return true;
}

}  // namespace cv
