// The writer of the debug block, used by the build tool (and the tests that make
// blocks): line-table rows of units in, the inflated block out. The library itself
// only reads blocks (DebugBlock.h). Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlockFormat.h"

namespace cv {

// One line-table row of a unit: from Offset (module handle + 4096 based) on, code
// belongs to Line of procedure ProcId. Rows are sorted by offset.
struct TDebugRow {
  std::uint32_t Offset = 0;
  std::int32_t Line = 0;
  std::uint32_t ProcId = 0;  // index into TDebugBlockInput::Procs; kNoProc when none
};
constexpr std::uint32_t kNoProc = 0xFFFFFFFFu;

struct TDebugUnitInput {
  std::string Name;            // source file name, e.g. "Main.cpp"
  std::vector<TDebugRow> Rows; // at least one row
  std::uint32_t EndOffset = 0; // first offset past the unit's code
};

struct TDebugProcName {
  std::string ClassName;  // "" for a plain function; "ns::Cls" for a nested one
  std::string ProcName;
};

struct TDebugBlockInput {
  std::vector<TDebugProcName> Procs;
  std::vector<TDebugUnitInput> Units;
};

// The inflated debug block (without the u32 size prefix the resource adds).
// Rows of one line that follow each other are merged; a procedure of the same class
// as the one before is written as ".Method".
std::string BuildDebugBlock(const TDebugBlockInput& input, std::string_view password);

}  // namespace cv
