// The compact line table carried in a module's data resource ("debug block"): its
// byte format, the writer used by the build tool and the lookup used by the library.
//
// Layout (little-endian):
//   [only when 405 <= version < 500: u32 N, N bytes skipped]
//   u32 unit count
//   per unit: name, u32 first line, u32 start offset (from module handle + 4096),
//             u32 code size, u32 L, L bytes of line steps
// Names: a length byte and that many bytes; from version 502 a length byte with its top
// bit set holds a piece of at most 127 bytes and another piece follows, the pieces
// being joined with ".". The bytes are enciphered with the password's key (below 500
// they were XOR-ed with a one-byte mask instead).
//
// Line steps move a line counter and an address forward; each step may start a new
// procedure whose name follows it. Five forms, the smallest that holds the step is
// written (see EncodeStep).
//
// Portable; no platform headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/DataVersion.h"
#include "ExceptionLog/debug/LocationInfo.h"

namespace cv {


// Mask of names in blocks older than version 500.
constexpr std::uint8_t kOldNameMask = 0x5A;

// ---- Line steps --------------------------------------------------------------------

struct TLineStep {
  std::int32_t LineDelta = 0;
  std::uint32_t AddressDelta = 0;
  bool NewProc = false;
  // Written out so the header also compiles as C++17 (the DWARF reader of the build
  // tool is built that way: LLVM 14's headers do not compile as C++20).
  bool operator==(const TLineStep& o) const {
    return LineDelta == o.LineDelta && AddressDelta == o.AddressDelta && NewProc == o.NewProc;
  }
};

// Largest address delta one step can hold.
constexpr std::uint32_t kMaxStepAddressDelta = 65536;

// Appends one step in the smallest form that holds it and returns its size in bytes
// (1, 2, 4 or 8); 0 when no single form holds it (line delta outside a signed 16-bit
// value, address delta above 65536, or address delta 0 together with a line delta
// that only the 8-byte form could carry). Written for the current format version.
std::size_t EncodeStep(std::string& out, const TLineStep& step);

// Reads one step at p (advanced past it). False when the bytes end inside the step.
bool DecodeStep(const std::uint8_t*& p, const std::uint8_t* end, std::uint16_t dataVersion,
                TLineStep& step);

// ---- Names -------------------------------------------------------------------------

// Appends a name in the piece encoding, each piece enciphered under `password`'s key.
// The name is split at "."; pieces longer than 127 bytes are cut.
void EncodeDebugName(std::string& out, std::string_view name, std::string_view password);

// ---- Writer (build tool) -----------------------------------------------------------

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

// ---- Lookup (library) --------------------------------------------------------------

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
  std::size_t UnitCount() const { return Units_.size(); }

 private:
  friend TDebugLookupResult LookupDebugBlock(const TDebugBlockSource&, const TDebugBlockIndex&, std::uint32_t,
                                             TCVLocationInfo&);
  struct Entry {
    std::uint64_t Start, End;  // offsets, end exclusive
    std::uint32_t Order;       // position of the unit in the block
    std::uint32_t Pos;         // byte position of its record
  };
  std::vector<Entry> Units_;     // by start
  std::vector<std::uint64_t> MaxEnd_;  // largest end up to each entry
  bool Corrupt_ = false;
  bool OpenFailed_ = false;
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
