// TD32 debug information: read from the block the image's debug directory points to,
// else from "<module>.tds" beside the module. The parser keeps the names, the modules
// (units) with their code segments, the source files with their lines and ranges, and
// the symbols; only procedures are looked up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cv {

namespace TD32Layout {
constexpr std::uint16_t kModule = 0x0120, kAlignSymbols = 0x0125, kSourceModule = 0x0127, kNames = 0x0130;
constexpr std::uint16_t kDirectoryEntrySize = 12;
constexpr std::uint32_t kDirectoryHeaderSize = 16;
constexpr std::uint32_t kModuleSegmentsOffset = 28;
constexpr std::uint32_t kSymbolsOffset = 4;  // symbols start this far into their subsection
// Symbol record types.
constexpr std::uint16_t kConstant = 0x0003, kUdt = 0x0004, kObjName = 0x0009, kLData = 0x0201, kGData = 0x0202,
                        kPublic = 0x0203, kLocalProc = 0x0204, kGlobalProc = 0x0205, kWith = 0x0208,
                        kLabel = 0x0209, kVftPath = 0x020B;
}  // namespace TD32Layout

// True when data ends with a TD32 trailer whose length leads back to a TD32 signature
// inside data. start gets the offset of that signature (where the data begins).
bool FindTD32Data(std::string_view data, std::size_t& start);

// Removes the decoration of an "@"-name: "@Unit@TClass@Method$qqrv" of module "Unit"
// gives "TClass.Method". Names without a leading "@" are returned unchanged.
std::string DemangleTD32Name(std::string_view name, std::string_view moduleName);

struct TCVModuleInfo {
  struct Segment {
    std::uint16_t Segment, Flags;
    std::uint32_t Offset, Size;
  };
  std::uint32_t NameIndex = 0;
  std::vector<Segment> Segments;
};

struct TCVLineInfo {
  std::uint32_t LineNo = 0;
  std::uint32_t Offset = 0;
};

struct TCVSourceModuleInfo {
  struct Range {
    std::uint32_t Start, End;  // end exclusive
  };
  std::uint32_t NameIndex = 0;
  std::vector<TCVLineInfo> Lines;  // in file order
  std::vector<Range> Ranges;
  bool LinesSorted = true;  // strictly rising offsets: searched by halves
};

// A symbol record: the 16-bit length, the type, then the fields of its kind.
class TCVSymbolInfo {
 public:
  explicit TCVSymbolInfo(std::uint16_t type) : SymbolType(type) {}
  virtual ~TCVSymbolInfo() = default;
  const std::uint16_t SymbolType;
};

class TCVProcSymbolInfo : public TCVSymbolInfo {
 public:
  static constexpr std::uint32_t kMinRecord = 44;  // through the name index
  // record is the whole record, length field included, at least kMinRecord bytes.
  explicit TCVProcSymbolInfo(std::string_view record);
  std::uint32_t Size = 0, Offset = 0, NameIndex = 0;
};
class TCVLocalProcSymbolInfo final : public TCVProcSymbolInfo {
 public:
  using TCVProcSymbolInfo::TCVProcSymbolInfo;
};
class TCVGlobalProcSymbolInfo final : public TCVProcSymbolInfo {
 public:
  using TCVProcSymbolInfo::TCVProcSymbolInfo;
};
// The kinds below are kept for their type only: nothing looks them up.
class TSimpleSymbolInfo : public TCVSymbolInfo {
 public:
  explicit TSimpleSymbolInfo(std::string_view record);
};
class TCVObjNameSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVDataSymbolInfo : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVLDataSymbolInfo final : public TCVDataSymbolInfo {
  using TCVDataSymbolInfo::TCVDataSymbolInfo;
};
class TCVGDataSymbolInfo final : public TCVDataSymbolInfo {
  using TCVDataSymbolInfo::TCVDataSymbolInfo;
};
class TCVPublicSymbolInfo final : public TCVDataSymbolInfo {
  using TCVDataSymbolInfo::TCVDataSymbolInfo;
};
class TCVWithSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVLabelSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVConstantSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVUdtSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};
class TCVVftPathSymbolInfo final : public TSimpleSymbolInfo {
  using TSimpleSymbolInfo::TSimpleSymbolInfo;
};

// The first of several intervals (by their order of insertion) that holds a value;
// answered without walking every interval when few overlap.
class TFirstIntervalIndex {
 public:
  void Add(std::uint32_t start, std::uint64_t end, std::uint32_t order);
  void Build();
  // The order of the first interval with start <= value < end, or -1.
  std::int64_t Find(std::uint32_t value) const;
  // The orders of every interval holding value, in insertion order.
  void FindAll(std::uint32_t value, std::vector<std::uint32_t>& orders) const;
  std::size_t MemoryUsed() const { return items_.capacity() * sizeof(Item) + maxEnd_.capacity() * 8; }

 private:
  struct Item {
    std::uint32_t Start;
    std::uint32_t Order;
    std::uint64_t End;
  };
  std::vector<Item> items_;
  std::vector<std::uint64_t> maxEnd_;
};

// Parses a TD32 block. Every offset, count and record is checked against the block;
// data that fails a check leaves the parser invalid.
class TCVTD32InfoParser {
 public:
  // data is the block as found (trailer at its end); it must outlive the parser.
  explicit TCVTD32InfoParser(std::string_view data);
  virtual ~TCVTD32InfoParser() = default;
  bool Valid() const { return valid_; }

  const std::vector<std::string_view>& Names() const { return names_; }
  const std::vector<TCVModuleInfo>& Modules() const { return modules_; }
  const std::vector<TCVSourceModuleInfo>& SourceModules() const { return sourceModules_; }
  const std::vector<std::unique_ptr<TCVSymbolInfo>>& Symbols() const { return symbols_; }
  // A name by its index (1-based); empty for 0 or an index past the names.
  std::string_view Name(std::uint32_t index) const;

 protected:
  std::vector<const TCVProcSymbolInfo*> procs_;

 private:
  bool Parse(std::string_view td);
  bool ParseModule(std::string_view sub);
  bool ParseSymbols(std::string_view sub);
  bool ParseSourceModule(std::string_view sub);
  bool ParseNames(std::string_view sub);

  bool valid_ = false;
  std::vector<std::string_view> names_;
  std::vector<TCVModuleInfo> modules_;
  std::vector<TCVSourceModuleInfo> sourceModules_;
  std::vector<std::unique_ptr<TCVSymbolInfo>> symbols_;
};

class TCVTD32InfoScanner final : public TCVTD32InfoParser {
 public:
  explicit TCVTD32InfoScanner(std::string_view data);

  std::string_view ModuleNameFromAddr(std::uint32_t offset) const;
  // The demangled name of the procedure holding the offset; procOffset = offset minus its start.
  std::string ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const;
  std::int32_t LineNumberFromAddr(std::uint32_t offset) const;
  std::string_view SourceNameFromAddr(std::uint32_t offset) const;
  std::size_t MemoryUsed() const;

 private:
  TFirstIntervalIndex moduleIndex_, procIndex_, rangeIndex_;
  std::vector<std::uint32_t> moduleOf_, fileOf_;  // order -> module, order -> source module
  // Per source module the span from its lowest to its highest line entry: only the
  // modules whose span holds an address can give it a line.
  TFirstIntervalIndex lineSpans_;
  std::int32_t LineIn(const TCVSourceModuleInfo& module, std::uint32_t offset) const;
};

class TCVDebugInfoTD32 final : public TCVDebugInfoSource {
 public:
  using TCVDebugInfoSource::TCVDebugInfoSource;
  bool InitializeSource() override;
  bool IsValid() const override { return scanner_ && scanner_->Valid(); }
  bool GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const override;
  const TCVTD32InfoScanner* Scanner() const { return scanner_.get(); }
  bool FromImage() const { return fromImage_; }
  // Bytes the source keeps: the data and the parsed lists.
  std::size_t MemoryHeld() const { return data_.capacity() + (scanner_ ? scanner_->MemoryUsed() : 0); }

 private:
  bool FindInImage();
  std::string data_;
  std::unique_ptr<TCVTD32InfoScanner> scanner_;
  bool fromImage_ = false;
};

}  // namespace cv
