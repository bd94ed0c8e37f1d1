// Writes a named RT_RCDATA resource into a linked 32-bit PE without moving any of its
// sections in memory: the existing resources are kept where they are and a new
// resource section at the end of the image holds the new directory (pointing at
// them) and the new data. Optionally drops the DWARF sections first. Also the
// appended form (data after the end of the file). Portable.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvtool {

class EPeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TPeSection {
  std::string Name;  // long names ("/4") resolved through the string table
  std::uint32_t HeaderOffset = 0;
  std::uint32_t VirtualSize = 0, VirtualAddress = 0, RawSize = 0, RawPointer = 0;
  std::uint32_t Characteristics = 0;
  bool IsDebug() const { return Name.rfind(".debug_", 0) == 0; }
};

struct TPeInfo {
  std::uint32_t PeOffset = 0, OptOffset = 0, SectionTable = 0;
  std::uint32_t ImageBase = 0, SectionAlignment = 0, FileAlignment = 0;
  std::uint32_t SizeOfImage = 0, SizeOfHeaders = 0, EntryPoint = 0;
  std::uint32_t SymbolTable = 0, SymbolCount = 0, NumberOfRvaAndSizes = 0;
  std::vector<TPeSection> Sections;
  std::uint32_t DataDirOffset(unsigned index) const { return OptOffset + 96 + 8 * index; }
  // File offset of an RVA inside a section's raw data; 0 when none holds it.
  std::uint32_t RvaToOffset(std::uint32_t rva, std::uint32_t length, const std::string& file) const;
};

// Parses the headers; throws EPeError for anything but a well-formed PE32 (i386).
TPeInfo ParsePe(const std::string& file);

struct TWriteResult {
  std::string File;
  std::uint32_t ResourceRva = 0;
  std::size_t StrippedBytes = 0;
  bool DroppedOverlay = false;
};

// The PE with resource (type 10, `name`) = data, replacing one of that name. Throws
// EPeError when it cannot be done without moving a loaded section.
TWriteResult WriteRcDataResource(const std::string& file, std::u16string_view name,
                                 std::string_view data, bool stripDwarf);

// The file with `data` appended in the appended form: data, u32 length, u32 magic.
std::string AppendData(const std::string& file, std::string_view data, std::uint32_t magic);

// Several resources in one pass (type 10, each by name), replacing those of the same
// names and dropping the resources named in `dropped` (the tool's own resources that
// this run does not write, so a stale one never survives a rebuild).
struct TRcDataItem {
  std::u16string Name;
  std::string Data;
};
TWriteResult WriteRcDataResources(const std::string& file, const std::vector<TRcDataItem>& items,
                                  const std::vector<std::u16string>& dropped, bool stripDwarf);

// Reads back a resource by type id and name (for the tool's self-check and tests).
bool FindRcDataResource(const std::string& file, std::u16string_view name, std::string& data);

// The PE checksum (the image help algorithm).
std::uint32_t PeChecksum(const std::string& file, std::uint32_t checksumOffset);

}  // namespace cvtool
