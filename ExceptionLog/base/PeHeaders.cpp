/*
 * Parses a 32-bit PE image through a byte reader that returns false for bytes it cannot supply.
 * ReadPeHeaders must run first: it fills TPeHeaders with the offsets the other functions use, such
 * as the data directories and the section table. ReadPeDebugEntries combines the rest, taking the
 * debug directory's location from the data directories and using the section table to bound how
 * many entries it reads.
 */
#include "ExceptionLog/base/PeHeaders.h"

#include <algorithm>
#include <cstring>

#include "ExceptionLog/base/Bytes.h"

namespace cv {

namespace {
// No real image puts its headers this far in; a larger value is garbage and must not
// turn into a read far past the image.
constexpr std::uint32_t kMaxNtOffset = 0x10000000u;
}  // namespace

bool ReadPeHeaders(const TPeByteReader& read, TPeHeaders& h, std::string& error) {
  using namespace PeLayout;
  // The output is reset first so that a failure leaves default values, not those of an earlier
  // image.
  h = TPeHeaders();
  std::uint8_t dos[64];
  if (!read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    error = "no MZ signature";
    return false;
  }
  h.NtOffset = ReadLE32(dos + kNtHeaderOffsetField);
  // Signature, file header and the optional header's fixed part (up to the directories).
  std::uint8_t nt[kOptionalHeaderOffset + kDataDirectoriesOffset];
  // One read covers the signature, the file header and the optional header up to its data
  // directories: 24 + 96 = 120 bytes.
  if (h.NtOffset > kMaxNtOffset || !read(h.NtOffset, nt, sizeof nt) || std::memcmp(nt, "PE\0\0", 4) != 0) {
    error = "no PE header";
    return false;
  }
  const std::uint8_t* file = nt + 4;
  const std::uint8_t* opt = nt + kOptionalHeaderOffset;
  h.Machine = ReadLE16(file);
  h.SectionCount = ReadLE16(file + 2);
  h.SymbolTable = ReadLE32(file + 8);
  h.SymbolCount = ReadLE32(file + 12);
  h.OptionalHeaderSize = ReadLE16(file + 16);
  h.OptionalOffset = h.NtOffset + kOptionalHeaderOffset;
  // The size check also keeps the subtraction in the directory count from going below zero.
  if (ReadLE16(opt) != kPe32Magic || h.OptionalHeaderSize < kDataDirectoriesOffset) {
    error = "not a 32-bit image";
    return false;
  }
  h.EntryPoint = ReadLE32(opt + 16);
  h.ImageBase = ReadLE32(opt + 28);
  h.SectionAlignment = ReadLE32(opt + 32);
  h.FileAlignment = ReadLE32(opt + 36);
  h.SizeOfImage = ReadLE32(opt + 56);
  h.SizeOfHeaders = ReadLE32(opt + 60);
  // The count is capped by what the optional header can hold: a size of 224 gives (224 - 96) / 8 =
  // 16 directories, however many the field claims.
  h.DirectoryCount = std::min<std::uint32_t>(ReadLE32(opt + 92),
                                             (h.OptionalHeaderSize - kDataDirectoriesOffset) / 8);
  // The section table follows the optional header at its declared size, not at a fixed offset.
  h.SectionTable = h.OptionalOffset + h.OptionalHeaderSize;
  error.clear();
  return true;
}

bool ReadDataDirectory(const TPeByteReader& read, const TPeHeaders& headers, unsigned index,
                       std::uint32_t& rva, std::uint32_t& size) {
  // Both outputs are zeroed first, so every false return leaves 0 and 0.
  rva = size = 0;
  std::uint8_t entry[8];
  if (index >= headers.DirectoryCount || !read(headers.DataDirectoryOffset(index), entry, sizeof entry))
    return false;
  rva = ReadLE32(entry);
  size = ReadLE32(entry + 4);
  return true;
}

bool ReadPeSections(const TPeByteReader& read, const TPeHeaders& headers, std::vector<TPeSection>& sections) {
  sections.clear();
  for (std::uint32_t i = 0; i < headers.SectionCount; ++i) {
    std::uint8_t row[PeLayout::kSectionHeaderSize];
    if (!read(headers.SectionTable + i * PeLayout::kSectionHeaderSize, row, sizeof row)) {
      // A partly read table is discarded, so callers never see only some of the rows.
      sections.clear();
      return false;
    }
    TPeSection s;
    std::size_t n = 0;
    while (n < 8 && row[n] != 0) ++n;
    // The name is the bytes before the first zero, at most 8 of them.
    s.Name.assign(reinterpret_cast<const char*>(row), n);
    s.VirtualSize = ReadLE32(row + 8);
    s.Rva = ReadLE32(row + 12);
    s.RawSize = ReadLE32(row + 16);
    s.FileOffset = ReadLE32(row + 20);
    s.Flags = ReadLE32(row + 36);
    sections.push_back(std::move(s));
  }
  return true;
}

bool ReadPeDebugEntries(const TPeByteReader& read, const TPeHeaders& headers, std::vector<TPeDebugEntry>& entries) {
  constexpr std::uint32_t kEntrySize = 28;
  entries.clear();
  std::uint32_t rva = 0, size = 0;
  std::vector<TPeSection> sections;
  if (!ReadDataDirectory(read, headers, PeLayout::kDebugDirectory, rva, size) || rva == 0 || size == 0 ||
      !ReadPeSections(read, headers, sections))
    return false;
  const auto holder = std::find_if(sections.begin(), sections.end(), [rva](const TPeSection& s) {
    // A section is taken to span the larger of its virtual and raw sizes; comparing rva - s.Rva
    // avoids overflowing s.Rva plus that size.
    return rva >= s.Rva && rva - s.Rva < std::max(s.VirtualSize, s.RawSize);
  });
  if (holder == sections.end()) return false;
  // Example: a section at 0x2000 spanning 0x1000 holds a directory at 0x2F00 that claims 0x200
  // bytes; room is 0x100, so count is 0x100 / 28 = 9 entries.
  const std::uint32_t room = std::max(holder->VirtualSize, holder->RawSize) - (rva - holder->Rva);
  const std::uint32_t count = std::min(size, room) / kEntrySize;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t entry[kEntrySize];
    if (!read(rva + i * kEntrySize, entry, sizeof entry)) {
      entries.clear();
      return false;
    }
    // Offsets 12, 16 and 20 of the 28-byte entry hold the type, the data size and the data's RVA.
    entries.push_back({ReadLE32(entry + 12), ReadLE32(entry + 16), ReadLE32(entry + 20)});
  }
  return true;
}

}  // namespace cv
