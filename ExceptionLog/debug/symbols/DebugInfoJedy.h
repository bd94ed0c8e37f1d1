// JCL debug information: a "JDBG" block read from the module's "JCLDEBUG" section or
// from "<module>.jdbg" beside it. Its tables are streams of variable-length integers;
// they are decoded once, when the block is opened, into arrays searched by address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cv {

namespace JclLayout {
constexpr std::uint32_t kHeaderSize = 34;
constexpr std::uint32_t kChecksumOffset = 29;
constexpr std::uint32_t kChecksumPresentOffset = 33;
constexpr std::uint32_t kEndOfTable = 0x7FFFFFFFu;
// Bytes of form-1 names other than this value are XOR-ed with it.
constexpr std::uint8_t kNameMask = 0xA7;
}  // namespace JclLayout

// The checksum a block's header must hold: the wrapping sum of its 32-bit words
// taken with the four checksum bytes at zero (size a multiple of 4).
std::uint32_t JclBlockChecksum(std::string_view block);

class TCVBinDebugScanner {
 public:
  // Checks the block and decodes its tables; the bytes must outlive the scanner.
  explicit TCVBinDebugScanner(std::string_view block);

  // The header, the checksum and every table passed their checks.
  bool ValidFormat() const { return valid_; }

  // Lookups by code offset; empty (or 0) when nothing covers the offset.
  std::string ModuleNameFromAddr(std::uint32_t offset) const;
  std::string ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const;
  std::int32_t LineNumberFromAddr(std::uint32_t offset) const;
  std::string SourceNameFromAddr(std::uint32_t offset) const;
  // The name the block gives the module it describes.
  std::string ModuleName() const;

  std::size_t MemoryUsed() const;

 private:
  struct Pair {
    std::uint32_t Address, Value;  // Value: a name reference or a line number
  };
  struct Symbol {
    std::uint32_t Address, First, Second;
  };
  bool Decode();
  // The last unit start at or below the offset; false when none.
  bool UnitStart(std::uint32_t offset, std::uint32_t& start) const;
  // A name from the words area by reference (1-based); empty when damaged or 0.
  std::string Name(std::uint32_t ref) const;

  std::string_view block_;
  bool valid_ = false;
  std::uint32_t words_ = 0, moduleName_ = 0;
  std::vector<Pair> units_, sources_, lines_;
  std::vector<Symbol> symbols_;
};

class TCVDebugInfoJedy final : public TCVDebugInfoSource {
 public:
  using TCVDebugInfoSource::TCVDebugInfoSource;
  bool InitializeSource() override;
  bool IsValid() const override { return scanner_ && scanner_->ValidFormat(); }
  bool GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const override;
  const TCVBinDebugScanner* Scanner() const { return scanner_.get(); }
  // Bytes the source keeps: the block and its decoded tables.
  std::size_t MemoryHeld() const { return stream_.capacity() + (scanner_ ? scanner_->MemoryUsed() : 0); }
  // Where the block came from: the image's section or the file.
  bool FromSection() const { return fromSection_; }

 private:
  std::string stream_;  // the block, copied out of the image or read from the file
  std::unique_ptr<TCVBinDebugScanner> scanner_;
  bool fromSection_ = false;
};

}  // namespace cv
