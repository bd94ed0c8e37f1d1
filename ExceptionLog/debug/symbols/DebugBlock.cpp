/*
 * Resolves a code address to unit, class, procedure and line from the debug block, either by
 * walking every unit record in block order or through a TDebugBlockIndex of unit ranges sorted by
 * start. ReadUnitHeader reads each record, skipping the name and slicing out the step bytes.
 * ResolveInUnit then replays those steps with WalkUnit, which decodes steps and procedure names
 * and stops at the range that holds the offset. Names are deciphered only for the unit that is
 * hit, with a per-thread cache of the key. Units in the library's own list are reported with
 * module detail only, unless SetShowOwnUnits is on.
 */
#include "ExceptionLog/debug/symbols/DebugBlock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <type_traits>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

using Cursor = TByteCursor;

// A name as stored: its pieces, still enciphered.
struct RawName {
  std::vector<std::string_view> Pieces;
};

// Fills name with views into the block, so the pieces are valid only while the block bytes live.
// Above version 501, a length byte with its top bit set means another piece follows: 0x83 gives a
// 3-byte piece and then more. At or below 501, the top bit is part of the length. Returns false
// when a length byte or a piece runs past the end.
bool ReadRawName(Cursor& c, std::uint16_t version, RawName& name) {
  name.Pieces.clear();
  for (;;) {
    std::uint8_t len;
    if (!c.U8(len)) return false;
    bool more = false;
    if (version > 501 && (len & 0x80)) {
      len &= 0x7F;
      more = true;
    }
    if (!c.Has(len)) return false;
    name.Pieces.emplace_back(reinterpret_cast<const char*>(c.p), len);
    c.p += len;
    if (!more) return true;
    // A chain of pieces is bounded by the bytes themselves (each costs one byte).
  }
}

// The key of the names, remade only when the password changes. The cache is plain
// data: mingw runs the destructors of thread_local objects after it has freed their
// storage, so a thread_local std::string would free a stale pointer at thread exit.
// A password longer than the cache is hashed each time.
const TCipherKey& NameKey(std::string_view password) {
  struct TKeyCache {
    bool Valid = false;
    std::size_t Length = 0;
    char Password[128];
    TCipherKey Key;
  };
  static_assert(std::is_trivially_destructible_v<TKeyCache>);
  thread_local TKeyCache cache;
  thread_local TCipherKey uncached;
  // A password longer than the 128-byte buffer cannot be cached, so its key is derived on every
  // call and returned through a second thread-local. That reference is valid only until the next
  // such call on this thread.
  if (password.size() > sizeof cache.Password) {
    uncached = CipherKeyFromPassword(password);
    return uncached;
  }
  // The stored bytes are compared in full, so a different password of the same length still
  // rebuilds the key.
  if (!cache.Valid || std::string_view(cache.Password, cache.Length) != password) {
    cache.Key = CipherKeyFromPassword(password);
    // An empty view may have no data at all, and memcpy takes no null pointer.
    if (!password.empty()) std::memcpy(cache.Password, password.data(), password.size());
    cache.Length = password.size();
    cache.Valid = true;
  }
  return cache.Key;
}

// Decodes each piece on its own and joins them with '.'. Below version 500 a piece is XOR-ed with
// the old mask; otherwise it is deciphered with the password's key when the password is right.
// With a wrong password each piece becomes '?' plus its Base64 text, so the bytes still print.
std::string DecodeName(const RawName& raw, const TDebugBlockSource& src) {
  std::string out;
  for (std::size_t i = 0; i < raw.Pieces.size(); ++i) {
    if (i) out.push_back('.');
    std::string piece(raw.Pieces[i]);
    if (src.DataVersion < 500) {
      for (char& ch : piece) ch = static_cast<char>(ch ^ kOldNameMask);
    } else if (src.PasswordOk) {
      DecryptBuffer(NameKey(src.Password), reinterpret_cast<std::uint8_t*>(piece.data()),
                    piece.size());
    } else {
      piece = "?" + Base64Encode(piece);
    }
    out += piece;
  }
  return out;
}

// With a wrong password, a 'p' is inserted after the first character (at 0 for an empty name), so
// '?xyz' becomes '?pxyz'. With the right password, a name without any '.' gets kBareUnitSuffix
// appended.
std::string DecodeUnitName(const RawName& raw, const TDebugBlockSource& src) {
  std::string name = DecodeName(raw, src);
  if (!src.PasswordOk) {
    name.insert(name.empty() ? 0 : 1, 1, 'p');
  } else if (name.find('.') == std::string::npos) {
    name += kBareUnitSuffix;
  }
  return name;
}

// The procedure in force during a walk. Known stays false until the first procedure name is read.
// StartLine and StartOffset hold the counters at that procedure's step.
struct ProcState {
  std::string ClassName, ProcName;
  std::int64_t StartLine = 0;
  std::uint64_t StartOffset = 0;
  bool Known = false;
};

// A leading '.' reuses lastClass, 'Cls.Proc' sets a new class and remembers it, and a name without
// a dot clears both. Only the first dot splits, so 'A.B.C' gives class 'A' and procedure 'B.C'.
// lastClass must be carried across all calls for one unit.
void ApplyProcName(std::string name, std::string& lastClass, ProcState& proc) {
  if (!name.empty() && name[0] == '.') {
    proc.ClassName = lastClass;
    name.erase(0, 1);
  } else if (auto dot = name.find('.'); dot != std::string::npos) {
    proc.ClassName = name.substr(0, dot);
    name.erase(0, dot + 1);
    lastClass = proc.ClassName;
  } else {
    proc.ClassName.clear();
    lastClass.clear();
  }
  if (!name.empty() && name[0] == '@') name[0] = '_';
  proc.ProcName = std::move(name);
  proc.Known = true;
}

// Walks the steps of one unit. `visit(rangeStart, rangeEnd, line, proc)` is called for
// each range (offsets, end exclusive) in order and returns true to stop. The first
// procedure also covers the ranges before its own step, so ranges without a procedure
// are held back until it is known. Returns false when the steps are corrupt.
template <class Visit>
bool WalkUnit(Cursor c, const TDebugBlockSource& src, std::uint32_t firstLine, std::uint32_t start,
              std::uint32_t size, Visit&& visit) {
  // The first line is stored as u32 but read as signed, so 0xFFFFFFFF starts the counter at -1.
  std::int64_t line = static_cast<std::int32_t>(firstLine);
  std::uint64_t addr = start;
  const std::uint64_t unitEnd = static_cast<std::uint64_t>(start) + size;
  ProcState proc;
  std::string lastClass;
  struct Pending { std::uint64_t from, to; std::int64_t line; };
  std::vector<Pending> pending;  // ranges before the first procedure
  bool stopped = false;
  // Empty ranges, from a step with address delta 0, are dropped. Ranges seen before any procedure
  // is known are queued in pending.
  auto emit = [&](std::uint64_t from, std::uint64_t to, std::int64_t ln) {
    if (stopped || from >= to) return;
    if (!proc.Known) {
      pending.push_back({from, to, ln});
      return;
    }
    stopped = visit(from, to, ln, proc);
  };
  while (c.p < c.end && !stopped) {
    TLineStep step;
    if (!DecodeStep(c.p, c.end, src.DataVersion, step)) return false;
    // The range a step closes keeps the line from before the step; the step's deltas then move
    // line and address on for the next range.
    emit(addr, addr + step.AddressDelta, line);
    line += step.LineDelta;
    addr += step.AddressDelta;
    if (step.NewProc) {
      RawName raw;
      if (!ReadRawName(c, src.DataVersion, raw)) return false;
      const bool first = !proc.Known;
      ApplyProcName(DecodeName(raw, src), lastClass, proc);
      // The first procedure gets the unit's first line and start offset. The queued ranges are
      // delivered with it, so they count as part of that procedure.
      if (first) {
        proc.StartLine = static_cast<std::int32_t>(firstLine);
        proc.StartOffset = start;
        for (const Pending& p : pending) {
          if (!stopped) stopped = visit(p.from, p.to, p.line, proc);
        }
        pending.clear();
      } else {
        proc.StartLine = line;
        proc.StartOffset = addr;
      }
    }
  }
  // The tail from the last step to the unit end is the final range; std::max keeps it empty when
  // the steps already went past the end.
  if (!stopped) emit(addr, std::max(addr, unitEnd), line);
  // Ranges of a unit without any procedure: shown with line only.
  for (const Pending& p : pending) {
    if (stopped) break;
    ProcState none;
    stopped = visit(p.from, p.to, p.line, none);
  }
  // A stop requested by visit still returns true; only a decode failure gives false.
  return true;
}

// Steps over a name without keeping its pieces (units that do not hold the address
// are skipped this way, without allocating).
bool SkipRawName(Cursor& c, std::uint16_t version) {
  for (;;) {
    std::uint8_t len;
    if (!c.U8(len)) return false;
    const bool more = version > 501 && (len & 0x80);
    if (more) len &= 0x7F;
    if (!c.Skip(len)) return false;
    if (!more) return true;
  }
}

// NameAt starts at the name and runs to the end of the enclosing cursor; Steps covers exactly the
// L step bytes.
struct UnitHeader {
  Cursor NameAt{nullptr, nullptr};  // the unit's name, read when needed
  std::uint32_t FirstLine = 0, Start = 0, Size = 0, Length = 0;
  Cursor Steps{nullptr, nullptr};
};

// Advances c past the whole record. The name is skipped, not decoded, so stepping over units costs
// no allocation or deciphering.
bool ReadUnitHeader(Cursor& c, std::uint16_t version, UnitHeader& u) {
  u.NameAt = c;
  if (!SkipRawName(c, version)) return false;
  if (!c.U32(u.FirstLine) || !c.U32(u.Start) || !c.U32(u.Size) || !c.U32(u.Length)) return false;
  if (!c.Has(u.Length)) return false;
  u.Steps = Cursor{c.p, c.p + u.Length};
  c.p += u.Length;
  return true;
}

// Blocks of versions 405 to 499 start with a u32 length and that many bytes, which are skipped
// before the unit count.
bool OpenBlock(const TDebugBlockSource& src, Cursor& c, std::uint32_t& count) {
  c = Cursor{reinterpret_cast<const std::uint8_t*>(src.Block.data()),
             reinterpret_cast<const std::uint8_t*>(src.Block.data()) + src.Block.size()};
  if (src.DataVersion >= 405 && src.DataVersion < 500) {
    std::uint32_t skip;
    if (!c.U32(skip) || !c.Skip(skip)) return false;
  }
  return c.U32(count);
}

// Own units: the library's source files, generated from the source tree at configure time.
// The empty last entry keeps the table valid when the list is empty (the tool's
// stand-alone build); it is skipped.
constexpr const char* kOwnUnitTable[] = {
#include "cv_own_units.inc"
    "",
};

const std::vector<std::string_view>& OwnUnits() {
  // Built once from the table, with empty entries dropped, and sorted case-insensitively for the
  // binary search in IsOwnUnit. The vector is allocated and never destroyed, so it stays usable
  // during static destruction.
  static const std::vector<std::string_view>& list = *new std::vector<std::string_view>([] {
    std::vector<std::string_view> v;
    for (const char* name : kOwnUnitTable) {
      if (*name) v.emplace_back(name);
    }
    std::sort(v.begin(), v.end(), LessNoCase);
    return v;
  }());
  return list;
}

// Atomic, so the switch may be flipped on one thread while others look up.
std::atomic<bool> gShowOwnUnits{false};

}  // namespace

// ---- Lookup ------------------------------------------------------------------------

void SetShowOwnUnits(bool on) { gShowOwnUnits.store(on); }
bool ShowOwnUnits() { return gShowOwnUnits.load(); }

bool IsOwnUnit(std::string_view unitName) {
  const auto& list = OwnUnits();
  // lower_bound gives the first entry not less than the name. It is a match only when the name is
  // also not less than that entry, that is, equal ignoring case.
  auto it = std::lower_bound(list.begin(), list.end(), unitName, LessNoCase);
  return it != list.end() && !LessNoCase(unitName, *it);
}

namespace {

enum class UnitResult { Found, NotHere, Corrupt };

// Resolves an offset inside one unit whose range holds it.
UnitResult ResolveInUnit(const UnitHeader& u, const TDebugBlockSource& src, std::uint32_t address,
                         std::uint64_t offset, TCVLocationInfo& info) {
  // The walk stops at the first range with from <= offset < to. When no range holds it, NotHere
  // lets the caller try the next unit that covers the offset.
  bool found = false;
  std::int64_t line = 0;
  ProcState hit;
  const bool ok = WalkUnit(u.Steps, src, u.FirstLine, u.Start, u.Size,
                           [&](std::uint64_t from, std::uint64_t to, std::int64_t ln, const ProcState& proc) {
                             if (offset < from || offset >= to) return false;
                             found = true;
                             line = ln;
                             hit = proc;
                             return true;
                           });
  if (!ok) return UnitResult::Corrupt;
  if (!found) return UnitResult::NotHere;
  // Block offsets count from this base, as in LookupDebugBlock.
  const std::uint64_t base = static_cast<std::uint64_t>(src.ModuleHandle) + 4096;
  info.Detail = dlLine;
  info.Address = address;
  RawName name;
  Cursor at = u.NameAt;
  // The name is read again from NameAt only for the unit that holds the address.
  if (!ReadRawName(at, src.DataVersion, name)) return UnitResult::Corrupt;
  TCVLocationInfo::SetName(info.UnitName, DecodeUnitName(name, src));
  TCVLocationInfo::SetName(info.ClassName, hit.ClassName);
  TCVLocationInfo::SetName(info.ProcName, hit.ProcName);
  info.Line = static_cast<std::int32_t>(line);
  info.LineOffset = 0;
  if (hit.Known) {
    std::int64_t startLine = hit.StartLine;
    bool lower = true;
    if (hit.ProcName == "Initialization") lower = false;
    if (hit.ProcName != "Finalization" && lower && src.ReadCode) {
      std::uint8_t code[3] = {0, 0, 0};
      const std::uint32_t at = static_cast<std::uint32_t>(base + hit.StartOffset);
      if (src.ReadCode(at, code, 3) &&
          ((code[0] == 0x55 && code[1] == 0x8B && code[2] == 0xEC) || code[0] == 0x53)) {
        lower = false;
      }
    }
    if (lower) --startLine;
    const std::int64_t diff = line - startLine;
    info.LineOffset = diff < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(diff, INT32_MAX));
  }
  // Own units drop to module detail with their names cleared, unless showing them is switched on.
  if (!ShowOwnUnits() && IsOwnUnit(info.UnitName)) {
    info.Detail = dlModule;
    info.ClearNames();
  }
  return UnitResult::Found;
}

}  // namespace

// Walks the unit records in block order, and the first unit that both covers the offset and
// resolves it wins. A record that fails to read before then gives Corrupt rather than NotFound.
TDebugLookupResult LookupDebugBlock(const TDebugBlockSource& src, std::uint32_t address,
                                    TCVLocationInfo& info) {
  Cursor c{nullptr, nullptr};
  std::uint32_t count;
  if (!OpenBlock(src, c, count)) return TDebugLookupResult::Corrupt;
  const std::uint64_t base = static_cast<std::uint64_t>(src.ModuleHandle) + 4096;
  // An address below the base cannot be in the module, and the unsigned subtraction below depends
  // on this check.
  if (address < base) return TDebugLookupResult::NotFound;
  const std::uint64_t offset = address - base;
  for (std::uint32_t i = 0; i < count; ++i) {
    UnitHeader u;
    if (!ReadUnitHeader(c, src.DataVersion, u)) return TDebugLookupResult::Corrupt;
    if (offset < u.Start || offset >= static_cast<std::uint64_t>(u.Start) + u.Size) continue;
    switch (ResolveInUnit(u, src, address, offset, info)) {
      case UnitResult::Found: return TDebugLookupResult::Found;
      case UnitResult::Corrupt: return TDebugLookupResult::Corrupt;
      case UnitResult::NotHere: break;
    }
  }
  return TDebugLookupResult::NotFound;
}

// Records each unit as [start, start+size) with its block order and byte position. It then sorts
// the units by start, with ties in block order, and builds maxEnd_ as a running maximum of ends:
// ends 50, 30, 80 give 50, 50, 80. When a record fails to read, the units before it stay indexed
// and corrupt_ is set.
bool TDebugBlockIndex::Build(const TDebugBlockSource& src) {
  units_.clear();
  maxEnd_.clear();
  corrupt_ = openFailed_ = false;
  Cursor c{nullptr, nullptr};
  std::uint32_t count;
  if (!OpenBlock(src, c, count)) {
    corrupt_ = openFailed_ = true;
    return false;
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(src.Block.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto pos = static_cast<std::uint32_t>(c.p - begin);
    UnitHeader u;
    if (!ReadUnitHeader(c, src.DataVersion, u)) {
      corrupt_ = true;
      break;
    }
    // A zero-size unit can hold no offset, so it is left out.
    if (u.Size) units_.push_back({u.Start, static_cast<std::uint64_t>(u.Start) + u.Size, i, pos});
  }
  std::sort(units_.begin(), units_.end(), [](const Entry& a, const Entry& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.Order < b.Order;
  });
  std::uint64_t m = 0;
  for (const Entry& e : units_) {
    m = std::max(m, e.End);
    maxEnd_.push_back(m);
  }
  return !corrupt_;
}

TDebugLookupResult LookupDebugBlock(const TDebugBlockSource& src, const TDebugBlockIndex& index,
                                    std::uint32_t address, TCVLocationInfo& info) {
  const std::uint64_t base = static_cast<std::uint64_t>(src.ModuleHandle) + 4096;
  // With a damaged block, a miss is reported as Corrupt, matching the plain walk, which would
  // reach the damage while searching.
  const auto notFound = index.corrupt_ ? TDebugLookupResult::Corrupt : TDebugLookupResult::NotFound;
  if (index.openFailed_) return TDebugLookupResult::Corrupt;
  if (address < base) return TDebugLookupResult::NotFound;
  const std::uint64_t offset = address - base;
  // Units whose range holds the offset, tried in block order as a plain walk would.
  auto it = std::upper_bound(index.units_.begin(), index.units_.end(), offset,
                             [](std::uint64_t o, const TDebugBlockIndex::Entry& e) { return o < e.Start; });
  std::vector<const TDebugBlockIndex::Entry*> hits;
  // Scans backwards from the last entry that starts at or before the offset. maxEnd_[i] is the
  // largest end among entries 0..i, so once it is <= offset no earlier entry can hold the offset.
  for (std::size_t i = static_cast<std::size_t>(it - index.units_.begin()); i-- > 0;) {
    if (index.maxEnd_[i] <= offset) break;
    if (index.units_[i].End > offset) hits.push_back(&index.units_[i]);
  }
  // Block order makes overlapping units resolve in the same order as the plain walk.
  std::sort(hits.begin(), hits.end(), [](const auto* a, const auto* b) { return a->Order < b->Order; });
  const auto* begin = reinterpret_cast<const std::uint8_t*>(src.Block.data());
  for (const auto* e : hits) {
    // The record is reread at the position Build stored, so the index must be used with the same
    // block it was built from.
    Cursor c{begin + e->Pos, begin + src.Block.size()};
    UnitHeader u;
    if (!ReadUnitHeader(c, src.DataVersion, u)) return TDebugLookupResult::Corrupt;
    switch (ResolveInUnit(u, src, address, offset, info)) {
      case UnitResult::Found: return TDebugLookupResult::Found;
      case UnitResult::Corrupt: return TDebugLookupResult::Corrupt;
      case UnitResult::NotHere: break;
    }
  }
  return notFound;
}

// Decodes every unit fully, one row per non-empty range; ranges held back before the first
// procedure get that procedure. On any read failure it returns false, and units keeps those
// decoded so far.
bool DumpDebugBlock(const TDebugBlockSource& src, std::vector<TDebugUnitDump>& units) {
  units.clear();
  Cursor c{nullptr, nullptr};
  std::uint32_t count;
  if (!OpenBlock(src, c, count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    UnitHeader u;
    if (!ReadUnitHeader(c, src.DataVersion, u)) return false;
    TDebugUnitDump d;
    RawName name;
    Cursor at = u.NameAt;
    if (!ReadRawName(at, src.DataVersion, name)) return false;
    d.Name = DecodeUnitName(name, src);
    d.FirstLine = u.FirstLine;
    d.Start = u.Start;
    d.Size = u.Size;
    const bool ok = WalkUnit(u.Steps, src, u.FirstLine, u.Start, u.Size,
                             [&](std::uint64_t from, std::uint64_t, std::int64_t ln,
                                 const ProcState& proc) {
                               d.Rows.push_back({static_cast<std::uint32_t>(from),
                                                 static_cast<std::int32_t>(ln), proc.ClassName,
                                                 proc.ProcName});
                               // Returning false never stops the walk, so every range is listed.
                               return false;
                             });
    if (!ok) return false;
    units.push_back(std::move(d));
  }
  return true;
}

}  // namespace cv
