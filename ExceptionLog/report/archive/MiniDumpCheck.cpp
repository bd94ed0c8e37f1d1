/*
 * Judges whether a minidump file is whole by reading only its head. A caller reads the 32-byte
 * header, asks MiniDumpHeadSize how many leading bytes the header and its stream directory take,
 * reads that many and passes them with the file's size to MiniDumpLooksWhole. That check tests the
 * signature and version, the stream count, whether the directory fits inside both the head and the
 * file, and whether every used stream lies inside the file.
 */
#include "ExceptionLog/report/archive/MiniDumpCheck.h"

#include "ExceptionLog/base/Bytes.h"

namespace cv {

namespace {
constexpr std::uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr std::uint16_t kVersion = 0xA793u;
// Each directory entry is three little-endian 32-bit words: the type, the size and the file
// offset.
constexpr std::size_t kHeaderSize = 32, kEntrySize = 12;
constexpr std::uint32_t kMaxStreams = 4096;  // a real dump names a dozen
}  // namespace

// A short or implausible header gives just kHeaderSize, so a caller never reads more. For example,
// 12 streams with the directory at 32 ask for 32 + 12 * 12 = 176 bytes.
std::size_t MiniDumpHeadSize(std::string_view header) {
  if (header.size() < kHeaderSize) return kHeaderSize;
  const std::uint32_t count = ReadLE32(header.data() + 8);
  const std::uint32_t at = ReadLE32(header.data() + 12);
  // Capping count and at keeps the sum small and keeps a caller from reading a huge head.
  if (count > kMaxStreams || at > (1u << 20)) return kHeaderSize;
  return std::size_t(at) + std::size_t(count) * kEntrySize;
}

bool MiniDumpLooksWhole(std::string_view head, std::uint64_t fileSize, std::string& error) {
  if (head.size() < kHeaderSize || fileSize < kHeaderSize) {
    error = "shorter than a minidump header";
    return false;
  }
  if (ReadLE32(head.data()) != kSignature || ReadLE16(head.data() + 4) != kVersion) {
    error = "no minidump signature";
    return false;
  }
  const std::uint32_t count = ReadLE32(head.data() + 8);
  const std::uint32_t at = ReadLE32(head.data() + 12);
  if (count == 0 || count > kMaxStreams) {
    error = "an impossible number of streams";
    return false;
  }
  // The 64-bit sum keeps an offset near 4 GiB from wrapping past the size checks.
  const std::uint64_t dirEnd = std::uint64_t(at) + std::uint64_t(count) * kEntrySize;
  if (at < kHeaderSize || dirEnd > fileSize || dirEnd > head.size()) {
    error = "the stream directory lies past the end";
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* e = head.data() + at + i * kEntrySize;
    const std::uint32_t type = ReadLE32(e), size = ReadLE32(e + 4), rva = ReadLE32(e + 8);
    if (type == 0) continue;  // unused entry
    if (std::uint64_t(rva) + size > fileSize) {
      error = "stream " + std::to_string(type) + " lies past the end of the file";
      return false;
    }
  }
  return true;
}

}  // namespace cv
