// The library's lookup in the debug block of a module's data resource (the format is
// in DebugBlockFormat.h, the build tool's writer in DebugBlockWriter.h): an address
// resolved to unit, class, procedure and line, by a walk of the units or through an
// index built once per module. Portable; no platform headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlockFormat.h"
#include "ExceptionLog/debug/symbols/LocationInfo.h"

namespace cv {

// While on, units of the library itself are shown too (set only while the library
// reports one of its own internal errors).
void SetShowOwnUnits(bool on);
bool ShowOwnUnits();
// True when the unit file name is one of the library's own (case-insensitive).
bool IsOwnUnit(std::string_view unitName);

struct TDebugBlockSource {
  std::string_view Block;            // the debug information (after the u32 size)
  std::uint16_t DataVersion = kDataVersion;
  std::string_view Password;         // key source for the names
  bool PasswordOk = true;            // false: names are shown as "?" + Base64
  std::uint32_t ModuleHandle = 0;    // load address; offsets are from handle + 4096
  // Reads code bytes of the module (for the procedure-start test); may be empty.
  // Must check readability itself; returns false when the bytes cannot be read.
  std::function<bool(std::uint32_t address, void* buffer, std::size_t size)> ReadCode;
};

enum class TDebugLookupResult { Found, NotFound, Corrupt };

// Resolves `address` through the block. On Found, info gets Detail 4 (or 1 with the
// names cleared for a hidden unit of the library), Address, UnitName, ClassName,
// ProcName, Line and LineOffset; other fields are untouched. A block that ends early
// or holds impossible lengths gives Corrupt (and leaves the names empty).
TDebugLookupResult LookupDebugBlock(const TDebugBlockSource& source, std::uint32_t address,
                                    TCVLocationInfo& info);

// The units of one block by address, built once per module so a lookup does not
// walk every unit before the one it needs. Lookups through it give what the plain
// walk above gives, including Corrupt for a block damaged before the unit that
// holds the address.
class TDebugBlockIndex {
 public:
  // False when the block is corrupt (the units before the damage are still indexed).
  bool Build(const TDebugBlockSource& source);
  std::size_t UnitCount() const { return units_.size(); }

 private:
  friend TDebugLookupResult LookupDebugBlock(const TDebugBlockSource&, const TDebugBlockIndex&, std::uint32_t,
                                             TCVLocationInfo&);
  struct Entry {
    std::uint64_t Start, End;  // offsets, end exclusive
    std::uint32_t Order;       // position of the unit in the block
    std::uint32_t Pos;         // byte position of its record
  };
  std::vector<Entry> units_;     // by start
  std::vector<std::uint64_t> maxEnd_;  // largest end up to each entry
  bool corrupt_ = false;
  bool openFailed_ = false;
};

// The same lookup through an index built from the same source.
TDebugLookupResult LookupDebugBlock(const TDebugBlockSource& source, const TDebugBlockIndex& index,
                                    std::uint32_t address, TCVLocationInfo& info);

// Every unit of a block, decoded (for tests, the benchmark and diagnostics).
struct TDebugUnitDump {
  std::string Name;
  std::uint32_t FirstLine = 0, Start = 0, Size = 0;
  struct Row {
    std::uint32_t Offset;
    std::int32_t Line;
    std::string ClassName, ProcName;
  };
  std::vector<Row> Rows;  // one per range that starts at a step (and the unit start)
};
bool DumpDebugBlock(const TDebugBlockSource& source, std::vector<TDebugUnitDump>& units);

}  // namespace cv
