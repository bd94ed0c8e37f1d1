/*
 * Rewrites a 32-bit PE so that all its resources sit in one new section after every kept section,
 * adding or replacing named RCDATA entries and optionally dropping the DWARF sections. ParsePe
 * reads the headers and section table into TPeInfo, and ReadResources flattens the existing
 * resource tree into Leaf records. WriteResource edits that list and passes it to
 * BuildResourceSection, which lays out a fresh tree at the new section's RVA. The result is parsed
 * again and each kept section compared with the input before it is returned. FindRcDataResource
 * reads a resource back, and AppendData adds a trailer without touching the headers.
 */
#include "tools/cvdata/PeImage.h"

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/PeHeaders.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace cvtool {

namespace {

// 10 is the resource type id of RCDATA in the PE format.
constexpr std::uint32_t kRtRcData = 10;
constexpr unsigned kResourceDir = cv::PeLayout::kResourceDirectory, kSecurityDir = cv::PeLayout::kSecurityDirectory,
                   kDebugDir = cv::PeLayout::kDebugDirectory;
// A section already bearing this name is taken to be from an earlier run and is replaced.
constexpr const char* kOwnSectionName = ".cvrsrc";
// Initialised data, readable.
constexpr std::uint32_t kResourceSectionFlags = 0x40000040u;

// Fields of the file, refused when the file ends first.
std::uint32_t Get16(const std::string& f, std::size_t at) {
  // Only the readers check bounds. The Set and Put helpers write wherever they are told, so
  // callers write only within sizes they have already set.
  if (at + 2 > f.size()) throw EPeError("PE file truncated");
  return cv::ReadLE16(f.data() + at);
}
std::uint32_t Get32(const std::string& f, std::size_t at) {
  if (at + 4 > f.size()) throw EPeError("PE file truncated");
  return cv::ReadLE32(f.data() + at);
}
void Set16(std::string& f, std::size_t at, std::uint32_t v) { cv::WriteLE16(&f[at], static_cast<std::uint16_t>(v)); }
void Set32(std::string& f, std::size_t at, std::uint32_t v) { cv::WriteLE32(&f[at], v); }
void Put16(std::string& f, std::uint32_t v) { cv::AppendLE16(f, static_cast<std::uint16_t>(v)); }
void Put32(std::string& f, std::uint32_t v) { cv::AppendLE32(f, v); }
// Rounds up to a multiple of a, so 0x1234 with a = 0x200 gives 0x1400. a must be nonzero, which
// ParsePe ensures for both alignments.
std::uint32_t AlignUp(std::uint64_t v, std::uint32_t a) {
  const std::uint64_t r = (v + a - 1) / a * a;
  if (r > 0xFFFFFFFFull) throw EPeError("image grows beyond 4 GB");
  return static_cast<std::uint32_t>(r);
}

// A resource key: an id, or a name in UTF-16.
struct Key {
  bool IsName = false;
  std::uint16_t Id = 0;
  std::u16string Name;
  // Names compare exactly here, while KeyLess ignores case. So "ABC" and "abc" are different keys
  // that sort as equal.
  bool operator==(const Key& o) const { return IsName == o.IsName && Id == o.Id && Name == o.Name; }
};
// Names come first, ordered without regard to case as the loader's binary search
// expects; then ids ascending.
bool KeyLess(const Key& a, const Key& b) {
  if (a.IsName != b.IsName) return a.IsName;
  if (!a.IsName) return a.Id < b.Id;
  // Only ASCII a to z are folded.
  auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
  return std::lexicographical_compare(a.Name.begin(), a.Name.end(), b.Name.begin(), b.Name.end(),
                                      [&](char16_t x, char16_t y) { return up(x) < up(y); });
}

// One data entry with its whole path. Rva, Size and CodePage come from the existing entry, or are
// set by BuildResourceSection for new data.
struct Leaf {
  Key Type, Name, Lang;
  std::uint32_t Rva = 0, Size = 0, CodePage = 0;
  std::string NewData;  // set for data that goes into the new section
};

// With the high bit set, the low 31 bits are an offset from the tree root to a length-prefixed
// UTF-16 name; otherwise the low 16 bits are the id. Both the length word and every character are
// checked against limit.
Key ReadKey(const std::string& f, std::uint32_t base, std::uint32_t limit, std::uint32_t field) {
  Key k;
  if (field & 0x80000000u) {
    k.IsName = true;
    const std::uint32_t at = base + (field & 0x7FFFFFFFu);
    if (at + 2 > limit) throw EPeError("resource name outside the resource section");
    const std::uint32_t len = Get16(f, at);
    if (at + 2 + 2ull * len > limit) throw EPeError("resource name outside the resource section");
    for (std::uint32_t i = 0; i < len; ++i) k.Name.push_back(static_cast<char16_t>(Get16(f, at + 2 + 2 * i)));
  } else {
    k.Id = static_cast<std::uint16_t>(field & 0xFFFF);
  }
  return k;
}

// Directory entries are read through the file image; TPeInfo keeps their offsets.
struct DirReader {
  const std::string& f;
  const TPeInfo& pe;
  // An index past NumberOfRvaAndSizes reads as 0 and leaves *size untouched.
  std::uint32_t Rva(unsigned i, std::uint32_t* size = nullptr) const {
    if (i >= pe.NumberOfRvaAndSizes) return 0;
    if (size) *size = Get32(f, pe.DataDirOffset(i) + 4);
    return Get32(f, pe.DataDirOffset(i));
  }
};

// Reads the three-level tree (type, name, language) of the existing resources.
std::vector<Leaf> ReadResources(const std::string& f, const TPeInfo& pe) {
  std::vector<Leaf> leaves;
  std::uint32_t size = 0;
  // With no resource directory, the new tree holds only the added items.
  const std::uint32_t rva = DirReader{f, pe}.Rva(kResourceDir, &size);
  if (!rva || !size) return leaves;
  const TPeSection* sec = nullptr;
  for (const auto& s : pe.Sections) {
    // The last section whose span, using the larger of its virtual and raw sizes, holds the RVA
    // wins.
    if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.VirtualSize, s.RawSize)) sec = &s;
  }
  if (!sec) throw EPeError("resource directory outside every section");
  // base is the file offset of the root, and every offset in the tree is relative to it. limit is
  // the end of the section's raw data or of the file, whichever comes first.
  const std::uint32_t base = sec->RawPointer + (rva - sec->VirtualAddress);
  const std::uint32_t limit = std::min<std::uint64_t>(f.size(), std::uint64_t(sec->RawPointer) + sec->RawSize);
  // One budget covers all levels together. A directory that points back at itself would otherwise
  // recurse without end.
  int budget = 100000;  // a looping directory must not hang the tool
  auto readDir = [&](std::uint32_t off, auto&& each) {
    const std::uint32_t at = base + off;
    if (at + 16 > limit) throw EPeError("resource directory truncated");
    // The named and id entry counts are the header's last two words. Entries are 8 bytes each,
    // after a 16-byte header.
    const std::uint32_t n = Get16(f, at + 12) + Get16(f, at + 14);
    if (at + 16 + 8ull * n > limit) throw EPeError("resource directory truncated");
    for (std::uint32_t i = 0; i < n; ++i) {
      if (--budget < 0) throw EPeError("resource directory too large or looping");
      each(Get32(f, at + 16 + 8 * i), Get32(f, at + 20 + 8 * i));
    }
  };
  // The first two levels must point to directories and the third to data entries. Any other shape
  // is refused.
  readDir(0, [&](std::uint32_t tName, std::uint32_t tOff) {
    if (!(tOff & 0x80000000u)) throw EPeError("resource type without a directory");
    const Key type = ReadKey(f, base, limit, tName);
    readDir(tOff & 0x7FFFFFFFu, [&](std::uint32_t nName, std::uint32_t nOff) {
      if (!(nOff & 0x80000000u)) throw EPeError("resource name without a directory");
      const Key name = ReadKey(f, base, limit, nName);
      readDir(nOff & 0x7FFFFFFFu, [&](std::uint32_t lName, std::uint32_t lOff) {
        if (lOff & 0x80000000u) throw EPeError("resource nested deeper than three levels");
        const std::uint32_t at = base + lOff;
        if (at + 16 > limit) throw EPeError("resource data entry truncated");
        // A data entry is RVA, size and code page. Its fourth word is not read.
        Leaf leaf{type, name, ReadKey(f, base, limit, lName), Get32(f, at), Get32(f, at + 4),
                  Get32(f, at + 8), {}};
        leaves.push_back(std::move(leaf));
      });
    });
  });
  return leaves;
}

// Lays out a resource section at `rva`: directories, data entries, names, new data.
std::string BuildResourceSection(std::vector<Leaf> leaves, std::uint32_t rva) {
  // Sorting by type, name and language puts each directory's entries in KeyLess order and groups
  // siblings. The pass below can then build the tree by comparing with the last node only.
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) {
    if (!(a.Type == b.Type)) return KeyLess(a.Type, b.Type);
    if (!(a.Name == b.Name)) return KeyLess(a.Name, b.Name);
    return KeyLess(a.Lang, b.Lang);
  });
  // Tree shape: types -> names -> leaves.
  struct NameNode { Key K; std::vector<std::size_t> Leaves; };
  struct TypeNode { Key K; std::vector<NameNode> Names; };
  std::vector<TypeNode> types;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (types.empty() || !(types.back().K == leaves[i].Type)) types.push_back({leaves[i].Type, {}});
    auto& names = types.back().Names;
    if (names.empty() || !(names.back().K == leaves[i].Name)) names.push_back({leaves[i].Name, {}});
    names.back().Leaves.push_back(i);
  }
  // A directory is a 16-byte header plus 8 bytes per entry.
  auto dirSize = [](std::size_t n) { return static_cast<std::uint32_t>(16 + 8 * n); };
  // Offsets of every table.
  std::uint32_t off = dirSize(types.size());
  std::vector<std::uint32_t> typeDir, nameDirBase;
  std::vector<std::vector<std::uint32_t>> nameDir(types.size());
  for (std::size_t t = 0; t < types.size(); ++t) {
    typeDir.push_back(off);
    off += dirSize(types[t].Names.size());
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    for (const auto& n : types[t].Names) {
      nameDir[t].push_back(off);
      off += dirSize(n.Leaves.size());
    }
  }
  const std::uint32_t entries = off;
  off += static_cast<std::uint32_t>(16 * leaves.size());
  // Strings.
  std::string strings;
  std::map<std::u16string, std::uint32_t> stringAt;
  auto addString = [&](const Key& k) {
    // Each distinct name is written once and shared by every key with that text.
    if (!k.IsName || stringAt.count(k.Name)) return;
    // Offsets count from the section start, as ReadKey expects. keyField adds the high bit.
    stringAt[k.Name] = off + static_cast<std::uint32_t>(strings.size());
    Put16(strings, static_cast<std::uint32_t>(k.Name.size()));
    for (char16_t c : k.Name) Put16(strings, c);
  };
  for (const auto& l : leaves) {
    addString(l.Type);
    addString(l.Name);
    addString(l.Lang);
  }
  off += static_cast<std::uint32_t>(strings.size());
  // New data, 8-byte aligned.
  std::string data;
  for (auto& l : leaves) {
    // A leaf that keeps an Rva and has no new data points into old data in its own section. Only
    // leaves with new data, or with neither, get space here.
    if (l.NewData.empty() && l.Rva) continue;
    while ((off + data.size()) % 8) data.push_back('\0');
    // Data entries hold RVAs, so the section's own RVA is added to the offset.
    l.Rva = rva + off + static_cast<std::uint32_t>(data.size());
    l.Size = static_cast<std::uint32_t>(l.NewData.size());
    data += l.NewData;
  }

  std::string out;
  auto keyField = [&](const Key& k) { return k.IsName ? (0x80000000u | stringAt.at(k.Name)) : k.Id; };
  auto putDirHeader = [&](const auto& keys) {
    std::uint32_t named = 0, ids = 0;
    // The counts come from the same keys that follow. The sort put names first, which matches the
    // named-then-id order of the header.
    for (const Key* k : keys) (k->IsName ? named : ids)++;
    Put32(out, 0);  // characteristics
    Put32(out, 0);  // time stamp: kept 0 so the output depends on the input only
    Put32(out, 0);  // version
    Put16(out, named);
    Put16(out, ids);
  };
  {
    std::vector<const Key*> keys;
    for (const auto& t : types) keys.push_back(&t.K);
    putDirHeader(keys);
    for (std::size_t t = 0; t < types.size(); ++t) {
      // The high bit marks a subdirectory rather than a data entry.
      Put32(out, keyField(types[t].K));
      Put32(out, 0x80000000u | typeDir[t]);
    }
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    std::vector<const Key*> keys;
    for (const auto& n : types[t].Names) keys.push_back(&n.K);
    putDirHeader(keys);
    for (std::size_t n = 0; n < types[t].Names.size(); ++n) {
      Put32(out, keyField(types[t].Names[n].K));
      Put32(out, 0x80000000u | nameDir[t][n]);
    }
  }
  for (const auto& t : types) {
    for (const auto& n : t.Names) {
      std::vector<const Key*> keys;
      for (std::size_t i : n.Leaves) keys.push_back(&leaves[i].Lang);
      putDirHeader(keys);
      for (std::size_t i : n.Leaves) {
        Put32(out, keyField(leaves[i].Lang));
        // Data entries are in leaf order, so leaf i's entry is at entries + 16*i, without the high
        // bit.
        Put32(out, entries + static_cast<std::uint32_t>(16 * i));
      }
    }
  }
  for (const auto& l : leaves) {
    Put32(out, l.Rva);
    Put32(out, l.Size);
    Put32(out, l.CodePage);
    Put32(out, 0);
  }
  out += strings;
  out += data;
  return out;
}

}  // namespace

// Returns the file offset for the first section whose raw data, inside the file, holds all of
// [rva, rva+length); 0 means no such section. Bytes that exist only in memory never match.
std::uint32_t TPeInfo::RvaToOffset(std::uint32_t rva, std::uint32_t length, const std::string& file) const {
  for (const auto& s : Sections) {
    if (rva >= s.VirtualAddress && std::uint64_t(rva) + length <= std::uint64_t(s.VirtualAddress) + s.RawSize &&
        std::uint64_t(s.RawPointer) + (rva - s.VirtualAddress) + length <= file.size()) {
      return s.RawPointer + (rva - s.VirtualAddress);
    }
  }
  return 0;
}


TPeInfo ParsePe(const std::string& f) {
  TPeInfo pe;
  // The reader refuses any read that would pass the end of the file, so header parsing cannot
  // overrun.
  const cv::TPeByteReader read = [&f](std::uint32_t at, void* out, std::size_t n) {
    if (at > f.size() || n > f.size() - at) return false;
    std::memcpy(out, f.data() + at, n);
    return true;
  };
  cv::TPeHeaders h;
  std::string error;
  if (!cv::ReadPeHeaders(read, h, error)) {
    if (error == "no MZ signature") throw EPeError("not a PE file (no MZ header)");
    if (error == "no PE header") throw EPeError("not a PE file (no PE signature)");
    throw EPeError("not a PE32 optional header");
  }
  if (h.Machine != cv::PeLayout::kMachineI386) throw EPeError("not a 32-bit x86 image");
  pe.PeOffset = h.NtOffset;
  const std::uint32_t nsec = h.SectionCount;
  pe.SymbolTable = h.SymbolTable;
  pe.SymbolCount = h.SymbolCount;
  pe.OptOffset = h.OptionalOffset;
  pe.EntryPoint = h.EntryPoint;
  pe.ImageBase = h.ImageBase;
  pe.SectionAlignment = h.SectionAlignment;
  pe.FileAlignment = h.FileAlignment;
  pe.SizeOfImage = h.SizeOfImage;
  pe.SizeOfHeaders = h.SizeOfHeaders;
  pe.NumberOfRvaAndSizes = h.DirectoryCount;
  // x & (x-1) is zero only for a power of two; for example, 0x200 & 0x1FF is 0.
  if (!pe.SectionAlignment || !pe.FileAlignment || (pe.SectionAlignment & (pe.SectionAlignment - 1)) ||
      (pe.FileAlignment & (pe.FileAlignment - 1))) {
    throw EPeError("bad section or file alignment");
  }
  if (pe.FileAlignment > 0x10000 || pe.SectionAlignment > 0x1000000 || pe.SizeOfHeaders > f.size() ||
      pe.SizeOfHeaders > 0x100000) {
    throw EPeError("implausible alignment or header size");
  }
  if (nsec == 0 || nsec > 96) throw EPeError("implausible number of sections");
  pe.SectionTable = h.SectionTable;
  if (pe.SectionTable + 40ull * nsec > f.size()) throw EPeError("section table truncated");
  // The COFF string table follows the symbol table of 18-byte records. A section name "/123" means
  // offset 123 in it.
  const std::uint64_t strings = std::uint64_t(pe.SymbolTable) + 18ull * pe.SymbolCount;
  for (std::uint32_t i = 0; i < nsec; ++i) {
    TPeSection s;
    s.HeaderOffset = pe.SectionTable + 40 * i;
    s.Name.assign(f.data() + s.HeaderOffset, 8);
    // Cutting at the first NUL drops the padding of short names. An 8-character name keeps all 8,
    // since the string's own terminator follows.
    s.Name.resize(std::strlen(s.Name.c_str()));
    if (s.Name.size() > 1 && s.Name[0] == '/' && pe.SymbolTable) {
      const std::uint64_t at = strings + std::strtoul(s.Name.c_str() + 1, nullptr, 10);
      // strnlen keeps a name lacking its NUL from reading past the file.
      if (at < f.size()) s.Name = std::string(f.c_str() + at, strnlen(f.c_str() + at, f.size() - at));
    }
    s.VirtualSize = Get32(f, s.HeaderOffset + 8);
    s.VirtualAddress = Get32(f, s.HeaderOffset + 12);
    s.RawSize = Get32(f, s.HeaderOffset + 16);
    s.RawPointer = Get32(f, s.HeaderOffset + 20);
    s.Characteristics = Get32(f, s.HeaderOffset + 36);
    // Sections with no raw data are not checked.
    if (s.RawSize && std::uint64_t(s.RawPointer) + s.RawSize > f.size()) {
      throw EPeError("section " + s.Name + " extends past the end of the file");
    }
    pe.Sections.push_back(s);
  }
  return pe;
}

// Sums little-endian 16-bit words, folding the carry back after each addition and skipping the two
// words of the checksum field, then adds the file length. An odd last byte counts as a word with
// high byte 0.
std::uint32_t PeChecksum(const std::string& f, std::uint32_t checksumOffset) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < f.size(); i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    std::uint32_t w = static_cast<std::uint8_t>(f[i]);
    if (i + 1 < f.size()) w |= static_cast<std::uint8_t>(f[i + 1]) << 8;
    sum += w;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + f.size());
}

namespace {
TWriteResult WriteResource(const std::string& in, const std::vector<TRcDataItem>& items,
                           const std::vector<std::u16string>& dropped, bool stripDwarf);
}

// Writes a single item with nothing dropped.
TWriteResult WriteRcDataResource(const std::string& in, std::u16string_view name,
                                 std::string_view data, bool stripDwarf) {
  return WriteRcDataResources(in, {TRcDataItem{std::u16string(name), std::string(data)}}, {}, stripDwarf);
}

// out_of_range and length_error from the string and map calls on malformed input become EPeError.
// Other exceptions pass through.
TWriteResult WriteRcDataResources(const std::string& in, const std::vector<TRcDataItem>& items,
                                  const std::vector<std::u16string>& dropped, bool stripDwarf) {
  try {
    return WriteResource(in, items, dropped, stripDwarf);
  } catch (const std::out_of_range& e) {
    throw EPeError(std::string("malformed PE: ") + e.what());
  } catch (const std::length_error& e) {
    throw EPeError(std::string("malformed PE: ") + e.what());
  }
}

namespace {
TWriteResult WriteResource(const std::string& in, const std::vector<TRcDataItem>& items,
                           const std::vector<std::u16string>& dropped, bool stripDwarf) {
  const TPeInfo pe = ParsePe(in);
  DirReader dir{in, pe};
  std::uint32_t secSize = 0;
  // Any nonzero security directory counts as a signature, which rewriting the file would break.
  if (dir.Rva(kSecurityDir, &secSize) && secSize) {
    throw EPeError("the image is signed; write the data before signing it");
  }
  std::vector<Leaf> leaves = ReadResources(in, pe);
  std::vector<TPeSection> kept = pe.Sections;
  TWriteResult result;

  // A section of ours from an earlier run is replaced, like the resource in it.
  auto own = std::find_if(kept.begin(), kept.end(), [](const TPeSection& s) { return s.Name == kOwnSectionName; });
  std::optional<TPeSection> oldOwn;
  if (own != kept.end()) {
    oldOwn = *own;
    kept.erase(own);
  }
  // Drop the resources being replaced or dropped; nothing else may live in a section
  // we drop.
  const Key rcdata{false, kRtRcData, {}};
  // Names are matched exactly, case included, and only among RCDATA leaves.
  const auto replaced = [&](const Leaf& l) {
    if (!(l.Type == rcdata)) return false;
    for (const auto& item : items)
      if (l.Name == Key{true, 0, item.Name}) return true;
    for (const auto& name : dropped)
      if (l.Name == Key{true, 0, name}) return true;
    return false;
  };
  leaves.erase(std::remove_if(leaves.begin(), leaves.end(), replaced), leaves.end());
  // The old own section is removed. A surviving leaf whose data lies in it would lose its bytes,
  // so it is refused.
  if (oldOwn) {
    for (const Leaf& l : leaves) {
      if (l.Rva >= oldOwn->VirtualAddress && l.Rva < oldOwn->VirtualAddress + oldOwn->VirtualSize) {
        throw EPeError("a resource lives in the section of an earlier run; cannot replace it");
      }
    }
  }
  // Stripping is allowed only when every non-debug section lies below the first debug section. The
  // removed sections are then at the tail, and no kept address moves.
  if (stripDwarf) {
    std::uint32_t firstDebugRva = UINT32_MAX;
    for (const auto& s : kept) if (s.IsDebug()) firstDebugRva = std::min(firstDebugRva, s.VirtualAddress);
    for (const auto& s : kept) {
      if (!s.IsDebug() && s.VirtualAddress > firstDebugRva && s.Name != kOwnSectionName) {
        throw EPeError("section " + s.Name + " lies after the DWARF sections; stripping would move it");
      }
    }
    for (const auto& s : kept) if (s.IsDebug()) result.StrippedBytes += s.RawSize;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [](const TPeSection& s) { return s.IsDebug(); }),
               kept.end());
  }
  for (const auto& item : items) {
    Leaf leaf;
    leaf.Type = rcdata;
    leaf.Name = Key{true, 0, item.Name};
    leaf.Lang = Key{false, 0, {}};
    leaf.NewData.assign(item.Data);
    // One zero byte gives the entry size 1 rather than 0.
    if (leaf.NewData.empty()) leaf.NewData.push_back('\0');
    leaves.push_back(std::move(leaf));
  }

  // Where the new section goes: after every kept section, in memory and in the file.
  std::uint64_t vend = 0, fend = pe.SizeOfHeaders;
  // vend is the highest end in memory, and fend the highest end in the file, never below the
  // headers.
  for (const auto& s : kept) {
    vend = std::max<std::uint64_t>(vend, std::uint64_t(s.VirtualAddress) + std::max(s.VirtualSize, s.RawSize));
    if (s.RawSize) fend = std::max<std::uint64_t>(fend, std::uint64_t(s.RawPointer) + s.RawSize);
  }
  // For example, a last section at 0x5000 with size 0x1234 and alignment 0x1000 puts the new
  // section at 0x7000.
  const std::uint32_t newRva = AlignUp(vend, pe.SectionAlignment);
  const std::string section = BuildResourceSection(leaves, newRva);
  result.ResourceRva = newRva;

  // Headers: room for one more section header, else every section's file data moves
  // down by whole file-alignment units (their addresses in memory stay).
  const std::uint32_t nsec = static_cast<std::uint32_t>(kept.size() + 1);
  std::uint32_t firstRaw = UINT32_MAX, firstRva = UINT32_MAX;
  for (const auto& s : kept) {
    if (s.RawSize) firstRaw = std::min(firstRaw, s.RawPointer);
    firstRva = std::min(firstRva, s.VirtualAddress);
  }
  const std::uint32_t headersEnd = pe.SectionTable + 40 * nsec;
  std::uint32_t shift = 0;
  // If the enlarged table would reach the first section's raw data, all raw data moves by whole
  // alignment units. A table ending at 0x408, with raw data at 0x400 and alignment 0x200, gives a
  // shift of 0x200.
  if (firstRaw != UINT32_MAX && headersEnd > firstRaw) shift = AlignUp(headersEnd - firstRaw, pe.FileAlignment);
  const std::uint32_t newHeaders = AlignUp(std::max<std::uint32_t>(pe.SizeOfHeaders + shift, headersEnd), pe.FileAlignment);
  // RVAs cannot move, so the headers in memory must end before the first section.
  if (firstRva != UINT32_MAX && newHeaders > firstRva) {
    throw EPeError("no room for another section header before the first section in memory");
  }
  // Debug directory entries hold file offsets too; they move with the data.
  std::uint32_t dbgSize = 0;
  // dbgSize becomes 0 when there is no debug directory.
  if (!dir.Rva(kDebugDir, &dbgSize)) dbgSize = 0;

  std::string out = in.substr(0, pe.SizeOfHeaders);
  out.resize(newHeaders, '\0');
  // The file is sized to the shifted end of the last kept section. Gaps between kept sections are
  // zero.
  out.resize(AlignUp(fend + shift, pe.FileAlignment), '\0');
  for (const auto& s : kept) {
    if (s.RawSize) std::memcpy(out.data() + s.RawPointer + shift, in.data() + s.RawPointer, s.RawSize);
  }
  // The resize above aligned the end, so the new raw data starts file-aligned.
  const std::uint32_t newRaw = static_cast<std::uint32_t>(out.size());
  const std::uint32_t newRawSize = AlignUp(section.size(), pe.FileAlignment);
  out += section;
  out.resize(newRaw + newRawSize, '\0');

  // The COFF symbol and string tables follow the sections (the DWARF reader of a
  // stripped image needs neither, but long section names do).
  std::uint32_t symbols = 0;
  // The string table's first word is its size, including that word, and is taken as at least 4.
  // Bytes after it are not copied, and DroppedOverlay reports whether any existed.
  if (pe.SymbolTable && pe.SymbolTable < in.size()) {
    const std::uint64_t strings = std::uint64_t(pe.SymbolTable) + 18ull * pe.SymbolCount;
    std::uint64_t end = strings;
    if (strings + 4 <= in.size()) end = strings + std::max<std::uint32_t>(4, Get32(in, strings));
    if (end > in.size()) throw EPeError("COFF string table past the end of the file");
    symbols = static_cast<std::uint32_t>(out.size());
    out.append(in, pe.SymbolTable, end - pe.SymbolTable);
    result.DroppedOverlay = end < in.size();
  } else {
    result.DroppedOverlay = fend < in.size();
  }

  // Section table.
  std::memset(out.data() + pe.SectionTable, 0, newHeaders - pe.SectionTable);
  std::uint32_t at = pe.SectionTable;
  for (const auto& s : kept) {
    // Kept headers are copied verbatim, with only PointerToRawData changed by shift.
    out.replace(at, 40, in, s.HeaderOffset, 40);
    if (s.RawSize) Set32(out, at + 20, s.RawPointer + shift);
    at += 40;
  }
  // The name's 7 characters fit the 8-byte field.
  std::memcpy(out.data() + at, kOwnSectionName, std::strlen(kOwnSectionName));
  Set32(out, at + 8, static_cast<std::uint32_t>(section.size()));
  Set32(out, at + 12, newRva);
  Set32(out, at + 16, newRawSize);
  Set32(out, at + 20, newRaw);
  Set32(out, at + 36, kResourceSectionFlags);

  // The COFF header follows the 4-byte signature. NumberOfSections, PointerToSymbolTable and
  // NumberOfSymbols are updated; the symbol count is cleared when no symbols were copied.
  const std::uint32_t fh = pe.PeOffset + 4;
  Set16(out, fh + 2, nsec);
  Set32(out, fh + 8, symbols);
  if (!symbols) Set32(out, fh + 12, 0);
  // SizeOfImage, SizeOfHeaders and SizeOfInitializedData follow the new layout.
  Set32(out, pe.OptOffset + 56, AlignUp(std::uint64_t(newRva) + section.size(), pe.SectionAlignment));
  Set32(out, pe.OptOffset + 60, newHeaders);
  Set32(out, pe.OptOffset + 8, Get32(out, pe.OptOffset + 8) + newRawSize);
  if (pe.NumberOfRvaAndSizes <= kResourceDir) throw EPeError("no resource directory slot in the header");
  Set32(out, pe.DataDirOffset(kResourceDir), newRva);
  Set32(out, pe.DataDirOffset(kResourceDir) + 4, static_cast<std::uint32_t>(section.size()));
  // Only when raw data moved: the PointerToRawData of each 28-byte debug entry, at offset 24,
  // moves by shift. The table is found through a re-parse of out, so the shifted pointers apply;
  // zero pointers stay zero.
  if (shift && dbgSize) {
    const TPeInfo moved = ParsePe(out);
    const std::uint32_t dbgRva = Get32(out, pe.DataDirOffset(kDebugDir));
    const std::uint32_t off = moved.RvaToOffset(dbgRva, dbgSize, out);
    if (!off) throw EPeError("debug directory outside the sections");
    for (std::uint32_t e = 0; e + 28 <= dbgSize; e += 28) {
      const std::uint32_t p = Get32(out, off + e + 24);
      if (p) Set32(out, off + e + 24, p + shift);
    }
  }
  // The checksum is written last, once every other byte is final.
  Set32(out, pe.OptOffset + 64, PeChecksum(out, pe.OptOffset + 64));

  // Nothing that is loaded may have moved or changed: check it, section by section.
  const TPeInfo after = ParsePe(out);
  if (after.EntryPoint != pe.EntryPoint || after.ImageBase != pe.ImageBase) {
    throw EPeError("internal error: the entry point or image base changed");
  }
  if (after.Sections.size() != kept.size() + 1) throw EPeError("internal error: the section count is wrong");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const TPeSection& s = kept[i];
    const TPeSection& a = after.Sections[i];
    if (a.Name != s.Name || a.VirtualAddress != s.VirtualAddress || a.VirtualSize != s.VirtualSize ||
        a.RawSize != s.RawSize || a.Characteristics != s.Characteristics ||
        (s.RawSize && out.compare(a.RawPointer, a.RawSize, in, s.RawPointer, s.RawSize) != 0)) {
      throw EPeError("internal error: section " + s.Name + " would move or change");
    }
  }
  result.File = std::move(out);
  return result;
}
}  // namespace

// The trailer is the data, then its length, then magic, both 32-bit little-endian. A reader finds
// it from the file's end: magic in the last 4 bytes, the length in the 4 before.
std::string AppendData(const std::string& file, std::string_view data, std::uint32_t magic) {
  std::string out = file;
  out.append(data);
  Put32(out, static_cast<std::uint32_t>(data.size()));
  Put32(out, magic);
  return out;
}

// Returns the first RCDATA leaf with exactly this name, in any language. It throws if the data
// does not lie within one section's raw data.
bool FindRcDataResource(const std::string& file, std::u16string_view name, std::string& data) {
  const TPeInfo pe = ParsePe(file);
  for (const Leaf& l : ReadResources(file, pe)) {
    if (l.Type == Key{false, kRtRcData, {}} && l.Name == Key{true, 0, std::u16string(name)}) {
      const std::uint32_t off = pe.RvaToOffset(l.Rva, l.Size, file);
      if (!off) throw EPeError("resource data outside the sections");
      data = file.substr(off, l.Size);
      return true;
    }
  }
  return false;
}

}  // namespace cvtool
