// One resolved code address: which module, unit (source file), class, procedure and
// line it belongs to, and how much of that was found (Detail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

struct TCVModuleRecord;  // the module list's record (modules snapshot)

enum TDetailLevel : std::uint8_t {
  dlNone = 0,       // nothing known
  dlModule = 1,     // module only
  dlProcedure = 2,  // procedure name only
  dlUnit = 3,       // unit, class and procedure
  dlLine = 4,       // unit, class, procedure and line
};

// Names in a location record are cut to this many characters.
constexpr std::size_t kLocationNameMax = 64;

// A unit name stored without an extension (a unit of the original toolchain, or an
// export's unit) is read with this one added.
inline constexpr char kBareUnitSuffix[] = ".pas";

struct TCVLocationInfo {
  std::uint8_t Detail = dlNone;
  TCVModuleRecord* Module = nullptr;
  std::uint32_t ThreadId = 0;
  std::uint8_t IsPrimaryStack = 0;
  std::uint8_t IsFaultAddress = 0;
  std::uint32_t Address = 0;
  std::string UnitName;
  std::string ClassName;
  std::string ProcName;
  std::int32_t Line = 0;
  std::int32_t LineOffset = 0;  // never negative

  // An entry of a call stack for address, nothing resolved yet.
  static TCVLocationInfo Entry(std::uint32_t address, std::uint32_t threadId, std::uint8_t isPrimaryStack,
                               std::uint8_t isFaultAddress, std::uint8_t detail = dlNone) {
    TCVLocationInfo info;
    info.Detail = detail;
    info.ThreadId = threadId;
    info.IsPrimaryStack = isPrimaryStack;
    info.IsFaultAddress = isFaultAddress;
    info.Address = address;
    return info;
  }

  // Stores a name cut to kLocationNameMax characters.
  static void SetName(std::string& field, std::string_view value) {
    field.assign(value.substr(0, kLocationNameMax));
  }
  void ClearNames() {
    UnitName.clear();
    ClassName.clear();
    ProcName.clear();
    Line = 0;
    LineOffset = 0;
  }
};

}  // namespace cv
