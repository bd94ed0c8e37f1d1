// Test support: a 32-bit PE file read from disk with its section table, for the tests
// that check our decoders against objdump or walk a real module's tables. Every
// offset is checked against the file's size; a file that is not a PE has no sections.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/PeHeaders.h"

struct TPeFileSection {
  std::string Name;
  std::uint32_t Rva = 0;
  std::uint32_t VirtualSize = 0;
  std::uint32_t RawSize = 0;
  std::uint32_t FileOffset = 0;
  std::uint32_t Flags = 0;
};

struct TPeFile {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t ImageBase = 0;
  std::vector<TPeFileSection> Sections;

  std::uint32_t U32(std::size_t at) const {
    if (at + 4 > Bytes.size()) return 0;
    return cv::ReadLE32(&Bytes[at]);
  }
  std::uint16_t U16(std::size_t at) const {
    if (at + 2 > Bytes.size()) return 0;
    return cv::ReadLE16(&Bytes[at]);
  }
  const TPeFileSection* Find(const char* name) const {
    for (const auto& s : Sections)
      if (s.Name == name) return &s;
    return nullptr;
  }
};

// False when the file cannot be read or holds no PE header.
inline bool ReadPeFile(const std::string& path, TPeFile& pe) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  pe.Bytes.assign(std::istreambuf_iterator<char>(in), {});
  pe.Sections.clear();
  const cv::TPeByteReader read = [&pe](std::uint32_t at, void* out, std::size_t n) {
    if (at > pe.Bytes.size() || n > pe.Bytes.size() - at) return false;
    std::memcpy(out, pe.Bytes.data() + at, n);
    return true;
  };
  cv::TPeHeaders headers;
  std::string error;
  if (!cv::ReadPeHeaders(read, headers, error)) return false;
  const unsigned count = headers.SectionCount;
  pe.ImageBase = headers.ImageBase;
  std::size_t sh = headers.SectionTable;
  for (unsigned i = 0; i < count && sh + 40 <= pe.Bytes.size(); ++i, sh += 40) {
    TPeFileSection s;
    s.Name.assign(reinterpret_cast<const char*>(&pe.Bytes[sh]), strnlen(reinterpret_cast<const char*>(&pe.Bytes[sh]), 8));
    s.VirtualSize = pe.U32(sh + 8);
    s.Rva = pe.U32(sh + 12);
    s.RawSize = pe.U32(sh + 16);
    s.FileOffset = pe.U32(sh + 20);
    s.Flags = pe.U32(sh + 36);
    pe.Sections.push_back(s);
  }
  return true;
}
