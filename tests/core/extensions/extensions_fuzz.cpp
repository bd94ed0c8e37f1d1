// Fuzz target: the CVEXT reader over arbitrary bytes; what it accepts must survive
// being written again and read back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::TModuleExtensions e;
  std::string error;
  if (!cv::ParseExtensionsText(text, e, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  cv::TModuleExtensions again;
  const std::string written =
      cv::BuildExtensionsText({{"MiniDump", std::string(cv::MiniDumpKindName(e.MiniDump))}});
  if (!cv::ParseExtensionsText(written, again, error) || again.MiniDump != e.MiniDump) std::abort();
  return 0;
}
