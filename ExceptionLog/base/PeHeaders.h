// The headers of a 32-bit PE image (i386, PE32), read through a byte reader so the
// same walk serves a file in memory (the build tool, tests), an image mapped by the
// loader (import patching) and a snapshot of one (the hooking tests). File offsets
// and RVAs coincide inside the headers, so either kind of reader works. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv {

// Copies n bytes at offset into out; false when they are not all there.
using TPeByteReader = std::function<bool(std::uint32_t offset, void* out, std::size_t n)>;

namespace PeLayout {
constexpr std::uint32_t kNtHeaderOffsetField = 0x3C;  // e_lfanew of the DOS header
constexpr std::uint32_t kFileHeaderSize = 20;
constexpr std::uint32_t kOptionalHeaderOffset = 4 + kFileHeaderSize;  // from the signature
constexpr std::uint32_t kDataDirectoriesOffset = 96;  // inside the PE32 optional header
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kPe32Magic = 0x10B;
// Data directory indexes.
constexpr unsigned kExportDirectory = 0, kImportDirectory = 1, kResourceDirectory = 2,
                   kSecurityDirectory = 4, kDebugDirectory = 6;
}  // namespace PeLayout

struct TPeHeaders {
  std::uint32_t NtOffset = 0;  // of the "PE\0\0" signature
  std::uint16_t Machine = 0;
  std::uint16_t SectionCount = 0;
  std::uint32_t SymbolTable = 0, SymbolCount = 0;
  std::uint16_t OptionalHeaderSize = 0;
  std::uint32_t OptionalOffset = 0;
  std::uint32_t EntryPoint = 0, ImageBase = 0, SectionAlignment = 0, FileAlignment = 0;
  std::uint32_t SizeOfImage = 0, SizeOfHeaders = 0;
  // The data directories the header announces and the optional header really holds.
  std::uint32_t DirectoryCount = 0;
  std::uint32_t SectionTable = 0;  // offset of the first section header

  std::uint32_t DataDirectoryOffset(unsigned index) const {
    return OptionalOffset + PeLayout::kDataDirectoriesOffset + 8 * index;
  }
};

// Reads and checks the DOS header, the signature, the file header and the PE32
// optional header of an i386 image. False, with the reason in error ("no MZ
// signature", "no PE header", "not a 32-bit image"), for anything else.
bool ReadPeHeaders(const TPeByteReader& read, TPeHeaders& headers, std::string& error);

// One data directory's RVA and size; false when the image has no such directory.
bool ReadDataDirectory(const TPeByteReader& read, const TPeHeaders& headers, unsigned index,
                       std::uint32_t& rva, std::uint32_t& size);

// One row of the section table. Name holds up to 8 characters (no terminating zero).
struct TPeSection {
  std::string Name;
  std::uint32_t VirtualSize = 0, Rva = 0, RawSize = 0, FileOffset = 0, Flags = 0;
};

// The section table the headers announce; false when it is not all readable.
bool ReadPeSections(const TPeByteReader& read, const TPeHeaders& headers, std::vector<TPeSection>& sections);

// One entry of the debug directory: its kind (2 CodeView, 4 Misc, ...) and where its
// data lies in the loaded image.
struct TPeDebugEntry {
  std::uint32_t Type = 0, Size = 0, Rva = 0;
};
namespace PeDebugType {
constexpr std::uint32_t kCodeView = 2, kMisc = 4;
}
// The debug directory's entries, read up to the end of the section that holds the
// directory; false (no entries) when the image has none, the directory lies in no
// section or an entry is not readable.
bool ReadPeDebugEntries(const TPeByteReader& read, const TPeHeaders& headers, std::vector<TPeDebugEntry>& entries);

}  // namespace cv
