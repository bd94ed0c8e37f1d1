// Fuzzes the import-directory walk over arbitrary image bytes, and the detour
// planner and trampoline builder over arbitrary code: no read outside the bytes, no
// hang, a clear error or a consistent answer.
#include "ExceptionLog/core/hooks/HookCode.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> image(data, data + size);
  const cv::TImageReader read = [&image](std::uint32_t rva, void* out, std::size_t n) {
    if (rva > image.size() || n > image.size() - rva) return false;
    std::memcpy(out, image.data() + rva, n);
    return true;
  };
  std::vector<cv::TImportSlot> slots;
  std::string error;
  const bool ok = cv::FindImportSlots(read, "KERNEL32.dll", slots, error);
  if (ok != error.empty()) std::abort();
  for (const cv::TImportSlot& s : slots)
    if (s.SlotRva > size || size - s.SlotRva < 4) std::abort();

  const std::size_t n = size < 32 ? size : 32;
  const std::vector<std::uint8_t> code(data, data + n);
  const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
  if (plan.Error.empty()) {
    if (plan.CopiedLength < 5 || plan.CopiedLength > n) std::abort();
    const auto t = cv::BuildTrampoline(code.data(), 0x401000, 0x10000, plan);
    if (t.size() != plan.TrampolineSize) std::abort();
  }
  return 0;
}
