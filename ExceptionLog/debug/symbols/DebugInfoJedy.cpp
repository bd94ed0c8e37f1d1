/*
 * Decodes a JCL debug block whose header gives the offsets of four tables (units, sources, lines,
 * symbols) and of a words area holding names. The constructor checks the header and, when flagged,
 * the checksum, then expands each table's delta-coded variable-length integers into arrays sorted
 * by address; any failure leaves the scanner invalid with every table empty. The source, line and
 * symbol lookups take the last entry at or below an offset and accept it only when it is not below
 * the start of that offset's unit. TCVDebugInfoJedy keeps the block in stream_, which the scanner
 * only views.
 */
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"

#include <algorithm>
#include <array>

#include "ExceptionLog/base/Bytes.h"

namespace cv {

using namespace JclLayout;

namespace {

constexpr std::size_t kMaxNameLength = 255;

// A variable-length integer: 7 bits a byte, low group first, the top bit says more
// follows. Five bytes hold 32 bits; a longer one is damage.
bool ReadValue(std::string_view block, std::size_t& pos, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= block.size()) return false;
    const auto b = static_cast<std::uint8_t>(block[pos++]);
    if (i == 4 && b > 0x0F) return false;  // more than 32 bits, or a sixth byte
    // Bytes 0x85 0x01 read as 5 + (1 << 7) = 133.
    value |= std::uint32_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// A table of records of `width` running sums; the first value of a record may end it.
template <std::size_t width>
bool DecodeTable(std::string_view block, std::uint32_t offset, std::vector<std::array<std::uint32_t, width>>& out) {
  // Each column is the sum of all deltas so far: deltas (10, 5) then (4, 2) give records {10, 5}
  // and {14, 7}. On failure out may hold a partial table; the constructor clears it.
  std::size_t pos = offset;
  std::array<std::uint32_t, width> sum{};
  for (;;) {
    std::uint32_t v;
    if (!ReadValue(block, pos, v)) return false;
    if (v == kEndOfTable) return true;
    const std::uint32_t previous = sum[0];
    sum[0] += v;
    // Addresses only grow: the lookups search the table by address.
    if (!out.empty() && sum[0] < previous) return false;
    for (std::size_t i = 1; i < width; ++i) {
      if (!ReadValue(block, pos, v)) return false;
      sum[i] += v;
    }
    out.push_back(sum);
  }
}

char PackedChar(unsigned code) {
  // Codes 1-10 map to '0'-'9', 11-36 to 'A'-'Z', 37-62 to 'a'-'z', anything else to '_'; code 0
  // ends a name and never gets here.
  if (code <= 10) return static_cast<char>('0' + code - 1);
  if (code <= 36) return static_cast<char>('A' + code - 11);
  if (code <= 62) return static_cast<char>('a' + code - 37);
  return '_';
}

template <class T>
const T* LastAtOrBelow(const std::vector<T>& table, std::uint32_t offset) {
  // upper_bound finds the first entry above the offset, so the one before it has the largest
  // Address at or below it; this relies on the ascending order DecodeTable enforces.
  auto it = std::upper_bound(table.begin(), table.end(), offset,
                             [](std::uint32_t o, const T& e) { return o < e.Address; });
  return it == table.begin() ? nullptr : &*(it - 1);
}

}  // namespace

std::uint32_t JclBlockChecksum(std::string_view block) {
  std::uint32_t sum = 0;
  // A tail shorter than four bytes is left out; since offset 29 is not aligned, the zeroed bytes
  // straddle the words at 28 and 32.
  for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
    std::uint8_t w[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = i + k;
      const bool checksumByte = at >= kChecksumOffset && at < kChecksumOffset + 4;
      w[k] = checksumByte ? 0 : static_cast<std::uint8_t>(block[at]);
    }
    sum += ReadLE32(w);
  }
  return sum;
}

TCVBinDebugScanner::TCVBinDebugScanner(std::string_view block) : block_(block) {
  valid_ = Decode();
  // Decode may fail after filling some tables; clearing them keeps lookups on an invalid block
  // from finding anything.
  if (!valid_) {
    units_.clear();
    sources_.clear();
    lines_.clear();
    symbols_.clear();
  }
}

bool TCVBinDebugScanner::Decode() {
  const std::string_view b = block_;
  // Whole 32-bit words only: the checksum loop below reads four bytes at a time up to the end.
  if (b.size() <= kHeaderSize || b.size() % 4 != 0) return false;
  if (b.substr(0, 4) != "JDBG" || b[4] != 1) return false;
  const auto* h = reinterpret_cast<const std::uint8_t*>(b.data());
  const std::uint32_t unitsAt = ReadLE32(h + 5), sourcesAt = ReadLE32(h + 9), symbolsAt = ReadLE32(h + 13),
                      linesAt = ReadLE32(h + 17);
  words_ = ReadLE32(h + 21);
  moduleName_ = ReadLE32(h + 25);
  for (std::uint32_t at : {unitsAt, sourcesAt, symbolsAt, linesAt, words_})
    if (at >= b.size()) return false;
  // Names are 1-based from the words area, so reference r sits at words_ + r - 1; the 64-bit sum
  // cannot wrap.
  if (moduleName_ != 0 && std::uint64_t(words_) + moduleName_ - 1 >= b.size()) return false;
  if (h[kChecksumPresentOffset] != 0) {
    const std::uint32_t stored = ReadLE32(h + kChecksumOffset);
    std::uint32_t sum = 0u - stored;
    for (std::size_t i = 0; i < b.size(); i += 4) sum += ReadLE32(h + i);
    sum = (sum >> 8) | (sum << 24);
    if (sum != stored) return false;
  }
  // One scratch vector serves all three pair tables; toPairs empties it after each copy.
  std::vector<std::array<std::uint32_t, 2>> pairs;
  const auto toPairs = [&pairs](std::vector<Pair>& out) {
    out.reserve(pairs.size());
    for (const auto& p : pairs) out.push_back({p[0], p[1]});
    pairs.clear();
  };
  if (!DecodeTable<2>(b, unitsAt, pairs)) return false;
  toPairs(units_);
  if (!DecodeTable<2>(b, sourcesAt, pairs)) return false;
  toPairs(sources_);
  if (!DecodeTable<2>(b, linesAt, pairs)) return false;
  toPairs(lines_);
  std::vector<std::array<std::uint32_t, 3>> triples;
  if (!DecodeTable<3>(b, symbolsAt, triples)) return false;
  symbols_.reserve(triples.size());
  for (const auto& t : triples) symbols_.push_back({t[0], t[1], t[2]});
  return true;
}

std::string TCVBinDebugScanner::Name(std::uint32_t ref) const {
  if (ref == 0) return {};
  const std::uint64_t at64 = std::uint64_t(words_) + ref - 1;
  if (at64 >= block_.size()) return {};
  std::size_t at = static_cast<std::size_t>(at64);
  std::string out;
  const auto first = static_cast<std::uint8_t>(block_[at]);
  // Form 1: bytes XOR-ed with the mask up to a zero byte, stopping at 255 characters.
  if (first == 1) {
    for (++at; at < block_.size(); ++at) {
      const auto c = static_cast<std::uint8_t>(block_[at]);
      if (c == 0) return out;
      if (out.size() == kMaxNameLength) return out;
      out.push_back(static_cast<char>(c == kNameMask ? c : c ^ kNameMask));
    }
    return {};  // no end inside the block
  }
  // Form 2 puts '@' before a packed name; any other first byte is already the start of the packed
  // codes.
  if (first == 2) {
    out = "@";
    ++at;
  }
  // Four 6-bit codes in three bytes, low bits first.
  std::uint32_t bits = 0;
  int have = 0;
  while (out.size() < kMaxNameLength) {
    if (have < 6) {
      if (at >= block_.size()) return {};
      // Bytes 0x0B 0x00 give code 11 ('A'), then code 0, so the name is "A"; running out of block
      // before code 0 yields an empty name.
      bits |= std::uint32_t(static_cast<std::uint8_t>(block_[at++])) << have;
      have += 8;
    }
    const unsigned code = bits & 0x3F;
    bits >>= 6;
    have -= 6;
    if (code == 0) break;
    out.push_back(PackedChar(code));
  }
  return out;
}

bool TCVBinDebugScanner::UnitStart(std::uint32_t offset, std::uint32_t& start) const {
  const Pair* u = LastAtOrBelow(units_, offset);
  if (!u) return false;
  start = u->Address;
  return true;
}

std::string TCVBinDebugScanner::ModuleNameFromAddr(std::uint32_t offset) const {
  const Pair* u = LastAtOrBelow(units_, offset);
  return u ? Name(u->Value) : std::string();
}

std::string TCVBinDebugScanner::ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const {
  procOffset = 0;
  std::uint32_t start;
  const Symbol* s = LastAtOrBelow(symbols_, offset);
  // A symbol below the start of the offset's unit belongs to an earlier unit, so it is refused.
  if (!s || !UnitStart(offset, start) || s->Address < start) return {};
  std::string name = Name(s->First);
  if (name.empty()) return {};
  if (s->Second != 0) {
    const std::string second = Name(s->Second);
    if (second.empty()) return {};
    name += '.';
    name += second;
  }
  // Symbol at 0x1200, offset 0x1234: procOffset is 0x34. Every failure above leaves it 0.
  procOffset = offset - s->Address;
  return name;
}

std::int32_t TCVBinDebugScanner::LineNumberFromAddr(std::uint32_t offset) const {
  std::uint32_t start;
  const Pair* l = LastAtOrBelow(lines_, offset);
  if (!l || !UnitStart(offset, start) || l->Address < start) return 0;
  return static_cast<std::int32_t>(l->Value);
}

std::string TCVBinDebugScanner::SourceNameFromAddr(std::uint32_t offset) const {
  std::uint32_t start;
  const Pair* s = LastAtOrBelow(sources_, offset);
  if (!s || !UnitStart(offset, start) || s->Address < start) return {};
  return Name(s->Value);
}

std::string TCVBinDebugScanner::ModuleName() const { return Name(moduleName_); }

std::size_t TCVBinDebugScanner::MemoryUsed() const {
  // The block itself is not counted; its owner holds it.
  return sizeof *this + (units_.capacity() + sources_.capacity() + lines_.capacity()) * sizeof(Pair) +
         symbols_.capacity() * sizeof(Symbol);
}

bool TCVDebugInfoJedy::InitializeSource() {
  // The scanner views stream_, so it goes before stream_ is emptied and refilled.
  scanner_.reset();
  stream_.clear();
  fromSection_ = false;
  {
    TPeSection section;
    if (FindImageSection("JCLDEBUG", section)) {
      fromSection_ = true;
      // Only bytes that are both mapped and present in the file are copied.
      ReadImage(section.Rva, std::min(section.VirtualSize, section.RawSize), stream_);
    }
  }
  // The file is tried only when no section exists; a damaged section is not replaced by it.
  if (!fromSection_ && !LoadFile(SiblingFile(".jdbg"), stream_)) return false;
  scanner_ = std::make_unique<TCVBinDebugScanner>(stream_);
  return IsValid();
}

bool TCVDebugInfoJedy::GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const {
  return IsValid() && Locate(*scanner_, address, location);
}

}  // namespace cv
