// The linker's map file with detailed segments, read beside a module as
// "<module>.map": the units of the code segment, the publics by value and the line
// numbers. Names are kept as views into the map text, which the scanner owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugSource.h"

namespace cv {

// A segment:offset address of the map.
struct TMapAddress {
  std::uint32_t Segment = 0;
  std::uint32_t Offset = 0;
};

// Walks the map text and hands each row of its tables to a callback.
class TCVAbstractMapParser {
 public:
  explicit TCVAbstractMapParser(std::string text) : text_(std::move(text)) {}
  virtual ~TCVAbstractMapParser() = default;
  TCVAbstractMapParser(const TCVAbstractMapParser&) = delete;
  TCVAbstractMapParser& operator=(const TCVAbstractMapParser&) = delete;

  void Parse();
  std::string_view Text() const { return text_; }

 protected:
  // Rows of the segment table: address, length, name, class.
  virtual void ClassTableItem(const TMapAddress& address, std::uint32_t length, std::string_view name,
                              std::string_view className) = 0;
  // Rows of the detailed segments: address, length, class and the text after "M=".
  virtual void SegmentItem(const TMapAddress& address, std::uint32_t length, std::string_view className,
                           std::string_view module) = 0;
  virtual void PublicsByNameItem(const TMapAddress& address, std::string_view name) = 0;
  virtual void PublicsByValueItem(const TMapAddress& address, std::string_view name) = 0;
  // The text after "Line numbers for "; the pairs that follow belong to it.
  virtual void LineNumberUnitItem(std::string_view unitText) = 0;
  virtual void LineNumbersItem(std::uint32_t line, const TMapAddress& address) = 0;

 private:
  std::string text_;
};

class TCVMapScanner final : public TCVAbstractMapParser {
 public:
  explicit TCVMapScanner(std::string text);

  // The map describes code: it has a detailed-segment row of the code segment.
  bool HasCodeSegment() const { return !segments_.empty(); }

  // Lookups by code offset. Each is empty (or 0) when nothing covers the offset.
  std::string_view ModuleNameFromAddr(std::uint32_t offset) const;
  // The public at or below the offset in the same segment; procOffset = offset minus its start.
  std::string_view ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const;
  std::int32_t LineNumberFromAddr(std::uint32_t offset) const;
  std::string_view SourceNameFromAddr(std::uint32_t offset) const;

  std::size_t LinesRejected() const { return linesRejected_; }
  // The unit whose line numbers went backwards, when one did (the linker's anomaly).
  std::string_view LineAnomalyUnit() const { return anomalyUnit_; }
  // Bytes held by the text and the tables.
  std::size_t MemoryUsed() const;

 private:
  void ClassTableItem(const TMapAddress&, std::uint32_t, std::string_view, std::string_view) override {}
  void SegmentItem(const TMapAddress& address, std::uint32_t length, std::string_view className,
                   std::string_view module) override;
  void PublicsByNameItem(const TMapAddress&, std::string_view) override {}
  void PublicsByValueItem(const TMapAddress& address, std::string_view name) override;
  void LineNumberUnitItem(std::string_view unitText) override;
  void LineNumbersItem(std::uint32_t line, const TMapAddress& address) override;

  struct Segment {
    std::uint32_t Start, End;  // End = Start + length (the last segment with Start <= o <= End wins)
    std::string_view Module;
  };
  struct Proc {
    std::uint32_t Offset;
    std::string_view Name;
  };
  struct Line {
    std::uint32_t Offset;
    std::int32_t Number;
  };
  struct Source {
    std::uint32_t Offset;
    std::string_view Name;
  };
  // Start of the segment holding the offset, 0xFFFFFFFF when none does.
  std::uint32_t SegmentStart(std::uint32_t offset) const;
  const Segment* SegmentOf(std::uint32_t offset) const;

  std::vector<Segment> segments_;
  std::vector<std::uint32_t> maxEnd_;  // largest End up to each segment
  std::vector<Proc> procs_;
  std::vector<Line> lines_;
  std::vector<Source> sources_;
  std::uint32_t topValid_ = 0;
  std::string_view pendingSource_;
  std::string_view currentUnit_;
  bool anyLine_ = false;
  std::uint32_t lastLineOffset_ = 0;
  std::size_t linesRejected_ = 0;
  std::string_view anomalyUnit_;
};

class TCVDebugInfoMap final : public TCVDebugInfoSource {
 public:
  using TCVDebugInfoSource::TCVDebugInfoSource;
  bool InitializeSource() override;
  bool IsValid() const override;
  bool GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const override;
  const TCVMapScanner* Scanner() const { return scanner_.get(); }
  // Bytes the source keeps: the map text and its tables.
  std::size_t MemoryHeld() const { return scanner_ ? scanner_->MemoryUsed() : 0; }

 private:
  std::unique_ptr<TCVMapScanner> scanner_;
};

}  // namespace cv
