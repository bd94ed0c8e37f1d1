// The report archive on top of minizip's zip writer.
#include "ExceptionLog/report/archive/ZipWriter.h"

#include <zip.h>
#include <zlib.h>

#include <limits>
#include <memory>
#include <new>

#include "ExceptionLog/base/Text.h"

namespace cv {

// minizip's file functions for the system: Win32's in the target build, the C
// library's on the host (ZipFiles_win32.cpp, ZipFiles_host.cpp).
void FillArchiveFileFunctions(zlib_filefunc64_def* functions);

namespace {

// General-purpose flag bit 11: the entry's name is UTF-8.
constexpr uLong kNameIsUtf8 = 0x800;
// What the entries are written with: deflate at the highest level, raw deflate
// window, memory level 8, the default strategy.
constexpr int kLevel = 9;
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

std::uint32_t ContentCrc(const unsigned char* data, std::size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (len > 0) {
    const uInt piece = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    crc = crc32(crc, data, piece);
    data += piece;
    len -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

TZipEntryName ZipEntryName(std::string_view nameInArchive, TZipFileSystem& files) {
  TZipEntryName entry;
  const std::string_view own = FileNameOf(nameInArchive);
  bool ascii = true;
  for (char c : own) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    entry.Name = std::string(own);
  } else {
    entry.Name = files.NameAsUtf8(own);
    entry.Utf8 = true;
  }
  return entry;
}

TZipWriter::TZipWriter(const std::string& archivePath, const std::string& password, TZipFileSystem& files)
    : password_(password), files_(files) {
  // Never appended to: an archive of an earlier report must not travel again.
  if (!files_.Remove(archivePath)) return;
  zlib_filefunc64_def io;
  FillArchiveFileFunctions(&io);
  archive_ = zipOpen2_64(archivePath.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
}

TZipWriter::~TZipWriter() { Close(); }

bool TZipWriter::Close() {
  if (archive_ == nullptr) return false;
  const int result = zipClose(static_cast<zipFile>(archive_), nullptr);
  archive_ = nullptr;
  return result == ZIP_OK;
}

bool TZipWriter::AddFile(const std::string& filePath, std::string_view nameInArchive) {
  if (archive_ == nullptr) return false;
  const TZipEntryName entry = ZipEntryName(nameInArchive, files_);
  if (entry.Name.empty()) return false;

  // The size comes from the open file, so it is the size of what is read; the file
  // stays open (nobody may write it) until its bytes are in memory.
  std::unique_ptr<TZipSourceFile> source = files_.OpenSource(filePath);
  if (!source) return false;
  const std::uint64_t size = source->Size();
  if (size >= 0x100000000ull || size > std::numeric_limits<std::size_t>::max()) return false;
  const auto len = static_cast<std::size_t>(size);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[len == 0 ? 1 : len]);
  if (!buffer) return false;
  if (len > 0 && !source->ReadAll(buffer.get(), len)) return false;

  zip_fileinfo info{};
  info.dosDate = source->DosTime();
  source.reset();  // closed before compressing: the file is not held longer than needed

  const char* password = password_.empty() ? nullptr : password_.c_str();
  const uLong crc = password != nullptr ? ContentCrc(buffer.get(), len) : 0;
  auto* zip = static_cast<zipFile>(archive_);
  if (zipOpenNewFileInZip4_64(zip, entry.Name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kLevel,
                              0, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY, password, crc, 0,
                              entry.Utf8 ? kNameIsUtf8 : 0, 0) != ZIP_OK)
    return false;
  const int written = zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(len));
  return written >= 0;
}

}  // namespace cv
