/*
 * Reads TD32 debug information out of a block of bytes and answers address lookups over it.
 * TCVTD32InfoParser finds the block through its trailer and walks the directory chain, filling the
 * lists of names, modules, source files and symbols. Any failed bounds check empties every list.
 * TCVTD32InfoScanner then builds one TFirstIntervalIndex per kind of lookup over those lists.
 * TCVDebugInfoTD32 finds the bytes, either in the image's debug directory or in a sibling ".tds"
 * file, and keeps them in data_. It must outlive the scanner, because names are views into it.
 */
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"

#include <algorithm>
#include <unordered_set>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

using namespace TD32Layout;

namespace {

// Only the first four bytes are compared, so a shorter view never matches and longer text after
// the signature is ignored.
bool IsSignature(std::string_view at) { return at.substr(0, 4) == "FB09" || at.substr(0, 4) == "FB0A"; }

std::uint16_t U16(std::string_view d, std::size_t at) { return ReadLE16(d.data() + at); }
std::uint32_t U32(std::string_view d, std::size_t at) { return ReadLE32(d.data() + at); }
// n bytes from at lie inside d (64-bit, so no sum wraps).
bool Fits(std::string_view d, std::uint64_t at, std::uint64_t n) { return at <= d.size() && n <= d.size() - at; }

}  // namespace

// The last 8 bytes are a trailer: a 4-byte signature, then a 32-bit length counted back from the
// end. For example, with 1000 bytes of data and a length of 200, start is 800, and a signature
// must also stand there.
bool FindTD32Data(std::string_view data, std::size_t& start) {
  // Data of exactly 8 bytes would be a trailer with nothing before it, so it is rejected too.
  if (data.size() <= 8) return false;
  const std::string_view trailer = data.substr(data.size() - 8);
  if (!IsSignature(trailer)) return false;
  const std::uint32_t length = U32(trailer, 4);
  // A length under 8 could not even hold the trailer, and one above the size would reach before
  // the data.
  if (length > data.size() || length < 8) return false;
  start = data.size() - length;
  return IsSignature(data.substr(start));
}

// The body is cut at the first "$", which begins the parameter decoration, along with a "@" just
// before it. The remaining "@" separators become dots, and a doubled "@@" becomes ".@". A leading
// module name is then removed, compared without case. For example, "@Unit@TClass@Method$qqrv" with
// module "Unit" gives "Unit.TClass.Method" and then "TClass.Method".
std::string DemangleTD32Name(std::string_view name, std::string_view moduleName) {
  if (name.empty() || name[0] != '@') return std::string(name);
  std::string_view s = name.substr(1);
  std::size_t cut = s.find('$');
  if (cut != std::string_view::npos) {
    if (cut > 0 && s[cut - 1] == '@') --cut;
    s = s.substr(0, cut);
  }
  std::string dotted(s);
  std::replace(dotted.begin(), dotted.end(), '@', '.');
  std::string out;
  out.reserve(dotted.size());
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    if (dotted[i] == '.' && i + 1 < dotted.size() && dotted[i + 1] == '.') {
      out += ".@";
      ++i;
    } else {
      out += dotted[i];
    }
  }
  // The erase takes the module name plus one more character, the dot after it. std::min keeps the
  // count in range when the name is exactly the module name.
  if (!moduleName.empty() && out.size() >= moduleName.size() &&
      EqualNoCase(std::string_view(out).substr(0, moduleName.size()), moduleName)) {
    out.erase(0, std::min(out.size(), moduleName.size() + 1));
  }
  return out;
}

// The record includes its length field: the type is at 2, the size at 16, the code offset at 28
// and the name index at 40. ParseSymbols checks kMinRecord before any of these reads.
TCVProcSymbolInfo::TCVProcSymbolInfo(std::string_view record)
    : TCVSymbolInfo(U16(record, 2)), Size(U32(record, 16)), Offset(U32(record, 28)), NameIndex(U32(record, 40)) {}

TSimpleSymbolInfo::TSimpleSymbolInfo(std::string_view record) : TCVSymbolInfo(U16(record, 2)) {}

// ---- interval index ----------------------------------------------------------------

void TFirstIntervalIndex::Add(std::uint32_t start, std::uint64_t end, std::uint32_t order) {
  // Empty or inverted intervals are dropped, so they can never be found.
  if (end > start) items_.push_back({start, order, end});
}

// Build must run after the last Add and before any lookup, because maxEnd_ is only filled here.
// The stable sort keeps insertion order among equal starts. maxEnd_[i] is the largest end among
// items 0..i.
void TFirstIntervalIndex::Build() {
  std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.Start < b.Start; });
  maxEnd_.resize(items_.size());
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) maxEnd_[i] = m = std::max(m, items_[i].End);
  items_.shrink_to_fit();
}

// upper_bound finds the first item starting above value, and the walk goes back from there. Once
// the prefix maximum end is at or below value, no earlier item can hold it. For example, with
// (0,10) as order 0, (5,8) as order 1 and (20,30) as order 2, a value of 7 visits (5,8) and then
// (0,10), and returns order 0.
std::int64_t TFirstIntervalIndex::Find(std::uint32_t value) const {
  auto it = std::upper_bound(items_.begin(), items_.end(), value,
                             [](std::uint32_t v, const Item& e) { return v < e.Start; });
  std::int64_t best = -1;
  for (std::size_t i = static_cast<std::size_t>(it - items_.begin()); i > 0 && maxEnd_[i - 1] > value; --i) {
    const Item& e = items_[i - 1];
    if (e.End > value && (best < 0 || e.Order < best)) best = e.Order;
  }
  return best;
}

// This uses the same backward walk as Find but keeps every match. The final sort turns the orders
// found, which come out by descending start, back into ascending order.
void TFirstIntervalIndex::FindAll(std::uint32_t value, std::vector<std::uint32_t>& orders) const {
  orders.clear();
  auto it = std::upper_bound(items_.begin(), items_.end(), value,
                             [](std::uint32_t v, const Item& e) { return v < e.Start; });
  for (std::size_t i = static_cast<std::size_t>(it - items_.begin()); i > 0 && maxEnd_[i - 1] > value; --i) {
    if (items_[i - 1].End > value) orders.push_back(items_[i - 1].Order);
  }
  std::sort(orders.begin(), orders.end());
}

// ---- parser --------------------------------------------------------------------------

TCVTD32InfoParser::TCVTD32InfoParser(std::string_view data) {
  // On any failure before Parse, valid_ stays false and the lists stay empty.
  std::size_t start = 0;
  if (!FindTD32Data(data, start)) return;
  // The trailer's length reaches back from the end of the data; offsets count from there.
  valid_ = Parse(data.substr(start));
  // The lists are cleared on failure so that an invalid parser exposes nothing from a half-read
  // block.
  if (!valid_) {
    names_.clear();
    modules_.clear();
    sourceModules_.clear();
    symbols_.clear();
    procs_.clear();
  }
}

std::string_view TCVTD32InfoParser::Name(std::uint32_t index) const {
  return index == 0 || index > names_.size() ? std::string_view{} : names_[index - 1];
}

// td starts at the signature, and the 32-bit value at 4 is the offset of the first directory. Each
// directory has a header size, an entry size, an entry count and the offset of the next directory.
// Each 12-byte entry has a subsection type, a subsection offset and a subsection size, all
// relative to td. One failing subsection fails the whole parse.
bool TCVTD32InfoParser::Parse(std::string_view td) {
  if (!Fits(td, 0, 8)) return false;
  std::uint32_t dir = U32(td, 4);
  std::unordered_set<std::uint32_t> seen;
  for (;;) {
    // The seen set stops a chain of directories that loops back.
    if (!seen.insert(dir).second) return false;  // the chain comes back on itself
    if (!Fits(td, dir, kDirectoryHeaderSize)) return false;
    const std::uint16_t headerSize = U16(td, dir);
    const std::uint16_t entrySize = U16(td, dir + 2);
    const std::uint32_t count = U32(td, dir + 4);
    const std::uint32_t next = U32(td, dir + 8);
    if (entrySize != kDirectoryEntrySize || headerSize < kDirectoryHeaderSize) return false;
    // The entries start after the header, whose size can exceed kDirectoryHeaderSize. Those extra
    // bytes are skipped.
    const std::uint64_t entries = std::uint64_t(dir) + headerSize;
    if (!Fits(td, entries, std::uint64_t(count) * kDirectoryEntrySize)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t e = static_cast<std::size_t>(entries + std::uint64_t(i) * kDirectoryEntrySize);
      const std::uint16_t type = U16(td, e);
      const std::uint32_t offset = U32(td, e + 4), size = U32(td, e + 8);
      if (!Fits(td, offset, size)) return false;
      const std::string_view sub = td.substr(offset, size);
      bool ok = true;
      switch (type) {
        case kModule: ok = ParseModule(sub); break;
        case kAlignSymbols: ok = ParseSymbols(sub); break;
        case kSourceModule: ok = ParseSourceModule(sub); break;
        case kNames: ok = ParseNames(sub); break;
        default: break;  // subsections nothing looks up
      }
      if (!ok) return false;
    }
    if (next == 0) return true;
    dir = next;
  }
}

// Each module subsection appends one module. Its layout is a 16-bit segment count at 4, a name
// index at 8, and 12-byte segments from kModuleSegmentsOffset. Each segment is a 16-bit segment
// number, 16-bit flags, a 32-bit offset and a 32-bit size.
bool TCVTD32InfoParser::ParseModule(std::string_view sub) {
  if (!Fits(sub, 0, kModuleSegmentsOffset)) return false;
  TCVModuleInfo m;
  const std::uint16_t count = U16(sub, 4);
  m.NameIndex = U32(sub, 8);
  if (!Fits(sub, kModuleSegmentsOffset, std::uint64_t(count) * 12)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kModuleSegmentsOffset + i * 12;
    m.Segments.push_back({U16(sub, at), U16(sub, at + 2), U32(sub, at + 4), U32(sub, at + 8)});
  }
  modules_.push_back(std::move(m));
  return true;
}

// Four bytes are required at each record so that both the length and the type can be read. A
// length under 2 could not hold the type.
bool TCVTD32InfoParser::ParseSymbols(std::string_view sub) {
  if (!Fits(sub, 0, kSymbolsOffset)) return false;
  std::size_t pos = kSymbolsOffset;
  while (pos < sub.size()) {
    if (!Fits(sub, pos, 4)) return false;
    const std::uint32_t length = U16(sub, pos);  // excluding itself
    if (length < 2 || !Fits(sub, pos + 2, length)) return false;
    const std::string_view record = sub.substr(pos, 2 + length);
    const std::uint16_t type = U16(record, 2);
    std::unique_ptr<TCVSymbolInfo> s;
    switch (type) {
      case kLocalProc:
      case kGlobalProc: {
        if (record.size() < TCVProcSymbolInfo::kMinRecord) return false;
        std::unique_ptr<TCVProcSymbolInfo> p;
        if (type == kLocalProc)
          p = std::make_unique<TCVLocalProcSymbolInfo>(record);
        else
          p = std::make_unique<TCVGlobalProcSymbolInfo>(record);
        // procs_ keeps a raw pointer. The object stays owned by symbols_, and moving the
        // unique_ptr keeps its address, so the pointer stays valid.
        procs_.push_back(p.get());
        s = std::move(p);
        break;
      }
      case kObjName: s = std::make_unique<TCVObjNameSymbolInfo>(record); break;
      case kLData: s = std::make_unique<TCVLDataSymbolInfo>(record); break;
      case kGData: s = std::make_unique<TCVGDataSymbolInfo>(record); break;
      case kPublic: s = std::make_unique<TCVPublicSymbolInfo>(record); break;
      case kWith: s = std::make_unique<TCVWithSymbolInfo>(record); break;
      case kLabel: s = std::make_unique<TCVLabelSymbolInfo>(record); break;
      case kConstant: s = std::make_unique<TCVConstantSymbolInfo>(record); break;
      case kUdt: s = std::make_unique<TCVUdtSymbolInfo>(record); break;
      case kVftPath: s = std::make_unique<TCVVftPathSymbolInfo>(record); break;
      default: break;  // other records are skipped
    }
    if (s) symbols_.push_back(std::move(s));
    // Each record lies inside sub, so pos ends exactly at the end of sub.
    pos += record.size();
  }
  return true;
}

// A 16-bit count of files and one of segments, the offsets of the file entries, then
// the module's own ranges (not needed). Each file entry: a 16-bit count of its
// segments, its name index, the offsets of its line blocks, then its (start, end)
// ranges. A line block: segment, count n, n offsets, n 16-bit line numbers.
bool TCVTD32InfoParser::ParseSourceModule(std::string_view sub) {
  if (!Fits(sub, 0, 4)) return false;
  const std::uint16_t files = U16(sub, 0);
  if (!Fits(sub, 4, std::uint64_t(files) * 4)) return false;
  for (std::uint32_t f = 0; f < files; ++f) {
    const std::uint32_t fo = U32(sub, 4 + f * 4);
    if (!Fits(sub, fo, 6)) return false;
    const std::uint16_t segments = U16(sub, fo);
    TCVSourceModuleInfo info;
    info.NameIndex = U32(sub, fo + 2);
    const std::uint64_t blocks = std::uint64_t(fo) + 6, ranges = blocks + std::uint64_t(segments) * 4;
    // The 12 bytes per segment cover both the 4-byte block offset and the 8-byte range. That makes
    // the range reads at the end of the loop safe.
    if (!Fits(sub, blocks, std::uint64_t(segments) * 12)) return false;
    // A file without a name is skipped only after its header has been bounds-checked.
    if (info.NameIndex == 0) continue;
    for (std::uint32_t s = 0; s < segments; ++s) {
      const std::uint32_t lo = U32(sub, static_cast<std::size_t>(blocks + s * 4));
      if (!Fits(sub, lo, 4)) return false;
      const std::uint16_t n = U16(sub, lo + 2);
      // Each line entry takes 6 bytes: a 4-byte offset in the first array and a 2-byte line number
      // in the second.
      if (!Fits(sub, std::uint64_t(lo) + 4, std::uint64_t(n) * 6)) return false;
      for (std::uint32_t k = 0; k < n; ++k) {
        TCVLineInfo line;
        line.Offset = U32(sub, lo + 4 + k * 4);
        line.LineNo = U16(sub, lo + 4 + std::size_t(n) * 4 + k * 2);
        // Lines from all blocks go into one list. Any offset not strictly above the one before it,
        // even across blocks, sends LineIn to its linear scan.
        if (!info.Lines.empty() && line.Offset <= info.Lines.back().Offset) info.LinesSorted = false;
        info.Lines.push_back(line);
      }
      const std::size_t r = static_cast<std::size_t>(ranges + s * 8);
      info.Ranges.push_back({U32(sub, r), U32(sub, r + 4)});
    }
    sourceModules_.push_back(std::move(info));
  }
  return true;
}

// Each name is a length byte, that many bytes, and a required NUL. For example, "Foo" takes 5
// bytes. The views point into the data and exclude the NUL.
bool TCVTD32InfoParser::ParseNames(std::string_view sub) {
  if (!Fits(sub, 0, 4)) return false;
  const std::uint32_t count = U32(sub, 0);
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!Fits(sub, pos, 1)) return false;
    const std::uint8_t length = static_cast<std::uint8_t>(sub[pos]);
    if (!Fits(sub, pos + 1, std::uint64_t(length) + 1) || sub[pos + 1 + length] != '\0') return false;
    names_.push_back(sub.substr(pos + 1, length));
    pos += 2 + length;
  }
  return true;
}

// ---- lookups -------------------------------------------------------------------------

TCVTD32InfoScanner::TCVTD32InfoScanner(std::string_view data) : TCVTD32InfoParser(data) {
  if (!Valid()) return;
  // Orders follow the lists, so the first interval in the index is the first the
  // plain walk of the lists would meet.
  std::uint32_t order = 0;
  for (std::uint32_t m = 0; m < Modules().size(); ++m) {
    for (const auto& s : Modules()[m].Segments) {
      // moduleOf_ is indexed by the same order, which maps a found segment back to its module.
      moduleIndex_.Add(s.Offset, std::uint64_t(s.Offset) + s.Size, order++);
      moduleOf_.push_back(m);
    }
  }
  // A procedure's order is its index in procs_, so Find returns the earliest parsed procedure
  // holding the address.
  for (std::uint32_t p = 0; p < procs_.size(); ++p)
    procIndex_.Add(procs_[p]->Offset, std::uint64_t(procs_[p]->Offset) + procs_[p]->Size, p);
  order = 0;
  for (std::uint32_t f = 0; f < SourceModules().size(); ++f) {
    const TCVSourceModuleInfo& sm = SourceModules()[f];
    for (const auto& r : sm.Ranges) {
      rangeIndex_.Add(r.Start, r.End, order++);
      fileOf_.push_back(f);
    }
    if (sm.Lines.empty()) continue;
    std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (const auto& l : sm.Lines) {
      lo = std::min(lo, l.Offset);
      hi = std::max(hi, l.Offset);
    }
    // The end is hi + 1 so that the highest entry's own offset lies inside the span.
    lineSpans_.Add(lo, std::uint64_t(hi) + 1, f);
  }
  lineSpans_.Build();
  moduleIndex_.Build();
  procIndex_.Build();
  rangeIndex_.Build();
}

std::string_view TCVTD32InfoScanner::ModuleNameFromAddr(std::uint32_t offset) const {
  const std::int64_t i = moduleIndex_.Find(offset);
  // The module returned is the one owning the first segment, in list order, that holds the offset.
  return i < 0 ? std::string_view{} : Name(Modules()[moduleOf_[static_cast<std::size_t>(i)]].NameIndex);
}

std::string TCVTD32InfoScanner::ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const {
  // procOffset is reset first, so it is 0 whenever no name is returned.
  procOffset = 0;
  const std::int64_t i = procIndex_.Find(offset);
  if (i < 0) return {};
  const TCVProcSymbolInfo& p = *procs_[static_cast<std::size_t>(i)];
  const std::string_view name = Name(p.NameIndex);
  if (name.empty()) return {};
  // For example, a procedure starting at 0x1000 looked up at 0x1010 gives a procOffset of 0x10.
  procOffset = offset - p.Offset;
  // The module name from the same offset is passed in, so the unit prefix is removed from the
  // name.
  return DemangleTD32Name(name, ModuleNameFromAddr(offset));
}

// The first line entry at the offset, or the one before the first entry above it when
// that one lies below it; past the last entry there is none.
std::int32_t TCVTD32InfoScanner::LineIn(const TCVSourceModuleInfo& module, std::uint32_t offset) const {
  const auto& lines = module.Lines;
  if (module.LinesSorted) {
    auto it = std::lower_bound(lines.begin(), lines.end(), offset,
                               [](const TCVLineInfo& l, std::uint32_t o) { return l.Offset < o; });
    if (it != lines.end() && it->Offset == offset) return static_cast<std::int32_t>(it->LineNo);
    if (it != lines.begin() && it != lines.end()) return static_cast<std::int32_t>((it - 1)->LineNo);
    return 0;
  }
  // Unsorted lists use the same rule in file order: the first exact match, or the first adjacent
  // pair that straddles the offset.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].Offset == offset) return static_cast<std::int32_t>(lines[i].LineNo);
    if (i > 0 && lines[i - 1].Offset < offset && lines[i].Offset > offset)
      return static_cast<std::int32_t>(lines[i - 1].LineNo);
  }
  return 0;
}

// Candidates come in ascending file index, and the first file that yields a non-zero line wins.
std::int32_t TCVTD32InfoScanner::LineNumberFromAddr(std::uint32_t offset) const {
  std::vector<std::uint32_t> candidates;
  lineSpans_.FindAll(offset, candidates);
  for (std::uint32_t f : candidates) {
    const std::int32_t line = LineIn(SourceModules()[f], offset);
    if (line != 0) return line;
  }
  return 0;
}

// The file is chosen by its ranges, separately from the line spans LineNumberFromAddr uses. The
// two can name different files for one offset.
std::string_view TCVTD32InfoScanner::SourceNameFromAddr(std::uint32_t offset) const {
  const std::int64_t i = rangeIndex_.Find(offset);
  return i < 0 ? std::string_view{} : Name(SourceModules()[fileOf_[static_cast<std::size_t>(i)]].NameIndex);
}

// This is an estimate from vector capacities. Name bytes are not counted, because they live in the
// data that MemoryHeld adds. Each entry of moduleOf_ and fileOf_ counts 4 bytes.
std::size_t TCVTD32InfoScanner::MemoryUsed() const {
  std::size_t n = sizeof *this + Names().capacity() * sizeof(std::string_view) +
                  Symbols().capacity() * sizeof(void*) + procs_.capacity() * sizeof(void*);
  for (const auto& m : Modules()) n += sizeof m + m.Segments.capacity() * sizeof(TCVModuleInfo::Segment);
  for (const auto& s : SourceModules())
    n += sizeof s + s.Lines.capacity() * sizeof(TCVLineInfo) + s.Ranges.capacity() * sizeof(TCVSourceModuleInfo::Range);
  for (const auto& s : Symbols()) n += s->SymbolType == kLocalProc || s->SymbolType == kGlobalProc
                                           ? sizeof(TCVProcSymbolInfo) : sizeof(TCVSymbolInfo);
  n += moduleIndex_.MemoryUsed() + procIndex_.MemoryUsed() + rangeIndex_.MemoryUsed() +
       (moduleOf_.capacity() + fileOf_.capacity()) * 4 + lineSpans_.MemoryUsed();
  return n;
}

// ---- the source ----------------------------------------------------------------------

// The debug directory of the image, matched against the section table: the first of
// its entries whose data is TD32.
bool TCVDebugInfoTD32::FindInImage() {
  const TPeByteReader read = ImageReader();
  if (!read) return false;
  TPeHeaders headers;
  std::string error;
  std::vector<TPeDebugEntry> entries;
  if (!ReadPeHeaders(read, headers, error) || !ReadPeDebugEntries(read, headers, entries)) return false;
  for (const TPeDebugEntry& entry : entries) {
    std::string data;
    std::size_t start = 0;
    // The block is read as a copy, so the scanner's views stay valid after the image reader is
    // gone.
    if (ReadImage(entry.Rva, entry.Size, data) && FindTD32Data(data, start)) {
      data_ = std::move(data);
      return true;
    }
  }
  return false;
}

bool TCVDebugInfoTD32::InitializeSource() {
  // The scanner is reset before data_ is cleared, so no scanner is left with views into cleared
  // bytes.
  scanner_.reset();
  data_.clear();
  fromImage_ = FindInImage();
  // The ".tds" file is only tried when the image has no TD32 block. If both fail, scanner_ stays
  // null and IsValid is false.
  if (!fromImage_ && !LoadFile(SiblingFile(".tds"), data_)) return false;
  // data_ must not change from here on, because the scanner's names and lists refer into it.
  scanner_ = std::make_unique<TCVTD32InfoScanner>(data_);
  return IsValid();
}

bool TCVDebugInfoTD32::GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const {
  // When no data was found or it failed to parse, false is returned without touching the scanner.
  return IsValid() && Locate(*scanner_, address, location);
}

}  // namespace cv
