// The byte format of the compact line table ("debug block") that a module's data
// resource carries: the line steps and the enciphered names, shared by the build
// tool's writer (DebugBlockWriter.h) and the library's lookup (DebugBlock.h).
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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/DataVersion.h"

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
// The same with the key made once by the caller (a writer encodes many names).
void EncodeDebugNameWithKey(std::string& out, std::string_view name, const TCipherKey& key);

}  // namespace cv
