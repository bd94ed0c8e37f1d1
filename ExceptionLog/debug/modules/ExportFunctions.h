// The last resort for naming code in a module without debug information: its export
// table. The exported functions are listed with their code sizes (measured with the
// instruction-length decoder), and an export name is read as a unit, class and
// procedure where its decoration allows. Portable: the image is read through a
// reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/PeHeaders.h"
#include "ExceptionLog/debug/symbols/LocationInfo.h"

namespace cv {

struct TCorvaneFunctionInfo {
  std::string Name;
  std::uint32_t Address = 0;  // of the code
  std::uint32_t Size = 0;     // bytes of code
};

// Sorted by address.
using TCorvaneFunctionsList = std::vector<TCorvaneFunctionInfo>;

// The longest export name read.
constexpr std::size_t kExportNameMax = 256;

// Lists the named exports of the image loaded at moduleHandle, read through read
// (offsets are RVAs: a loaded image). An export forwarded to another module is left
// out. A function's size is 1 for one outside the code section (or with sizeOne),
// else the length of its code up to and including its first return, measured with
// the instruction-length decoder and never past the code section or the next
// export. False, with the list empty, when the image or its export table cannot be
// read; every count, offset and name is checked against the image.
bool ReadExportFunctions(const TPeByteReader& read, std::uint32_t moduleHandle, bool sizeOne,
                         TCorvaneFunctionsList& functions);

// The function whose code holds address (Address <= address <= Address + Size), or
// null.
const TCorvaneFunctionInfo* FindExportFunction(const TCorvaneFunctionsList& functions, std::uint32_t address);

// Fills UnitName, ClassName, ProcName and Detail (2 or 3) of info from an export
// name; false, with info untouched, when the name says nothing usable.
bool ParseExportName(std::string_view name, TCVLocationInfo& info);

}  // namespace cv
