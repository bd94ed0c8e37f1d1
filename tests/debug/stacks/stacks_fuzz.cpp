// Random bytes as three things at once: a stack (with code beside it) for the tracer
// to walk, an image whose export table is read, and an export name to parse. None of
// them may crash, hang or read outside what it was given.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ExceptionLog/debug/modules/ExportFunctions.h"
#include "ExceptionLog/debug/stacks/StackTracer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The tracer: the input is memory at 0x1000, stack and code alike.
  const cv::TBufferMemoryReader memory(0x1000, std::vector<std::uint8_t>(data, data + size));
  cv::TStackWalkContext context;
  context.Memory = &memory;
  context.Resolve = [](std::uint32_t a, std::uint32_t t, std::uint8_t p, std::uint8_t f) {
    return cv::TCVLocationInfo::Entry(a, t, p, f, static_cast<std::uint8_t>(a % 5));
  };
  context.ModuleOnly = context.Resolve;
  context.ModuleHandle = [](const cv::TCVLocationInfo& e) { return e.Address & 0xF000u; };
  cv::TCorvaneStackList list;
  cv::TStackWalk walk;
  walk.List = &list;
  walk.StackStart = 0x1000;
  walk.StackTop = 0x1000 + static_cast<std::uint32_t>(size);
  cv::WalkStack(walk, context);
  if (list.size() > size) __builtin_trap();  // a slot of 4 bytes gives at most two entries

  // The export table of the input as a loaded image.
  const cv::TPeByteReader read = [data, size](std::uint32_t at, void* out, std::size_t n) {
    if (at > size || n > size - at) return false;
    std::memcpy(out, data + at, n);
    return true;
  };
  cv::TCorvaneFunctionsList functions;
  cv::ReadExportFunctions(read, 0x400000, false, functions);
  for (const auto& f : functions) cv::FindExportFunction(functions, f.Address + f.Size);

  cv::TCVLocationInfo info;
  cv::ParseExportName(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 300)), info);
  return 0;
}
