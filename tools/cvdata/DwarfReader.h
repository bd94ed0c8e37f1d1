// Reads the DWARF of a linked 32-bit PE (through LLVM's DWARF and object libraries)
// into what the data resource needs: the rows of the line tables grouped into units
// with their procedures, and the start and size of every named function.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"

namespace cvtool {

struct TFunctionInfo {
  std::uint32_t Rva = 0;   // from the image base
  std::uint32_t Size = 0;
};

struct TDwarfImage {
  std::uint32_t ImageBase = 0;
  // Offsets in Debug are from ImageBase + 4096.
  cv::TDebugBlockInput Debug;
  // Qualified C++ names ("Application::HandleException", "ns::f") of every function
  // with code; overloads keep the first one seen.
  std::map<std::string, TFunctionInfo> Functions;
  std::uint64_t DwarfBytes = 0;  // size of the .debug_* sections
  std::size_t LineRows = 0;
};

// Throws std::runtime_error with a message naming the file when it is not a 32-bit
// PE or holds no DWARF line information.
TDwarfImage ReadDwarf(const std::string& fileName);

// Resolves the address of every line-table row of the file through `block` and
// through LLVM's own line lookup and lists where file or line differ (at most
// `maxReport` descriptions; the count is complete). Rows without a line are skipped.
struct TVerifyResult {
  std::size_t Checked = 0, Differing = 0;
  std::vector<std::string> Examples;
};
TVerifyResult VerifyAgainstDwarf(const std::string& fileName, const std::string& block, const std::string& password,
                                 std::size_t maxReport = 10);

}  // namespace cvtool
