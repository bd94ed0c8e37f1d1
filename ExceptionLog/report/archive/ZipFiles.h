// The file services the report archive needs, apart from the archive's own writes
// (minizip's file functions, chosen with the system in ZipFiles_win32.cpp and
// ZipFiles_host.cpp): a source file opened so nobody writes it while it is read, the
// size and the time stamp taken from that open file, deleting a stale archive, and
// the entry names as UTF-8. Tests derive from TZipFileSystem to stand in for the
// system where a real file cannot produce the case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

// One file opened for reading, others allowed to read but not to write.
class TZipSourceFile {
 public:
  virtual ~TZipSourceFile() = default;
  // The size of the open file, all 64 bits of it.
  virtual std::uint64_t Size() = 0;
  // The last-write time in local time as a DOS date (high word) and time (low word).
  virtual std::uint32_t DosTime() = 0;
  // Reads exactly len bytes from the start; false when fewer arrive or reading fails
  // (a locked range, a device error).
  virtual bool ReadAll(void* buffer, std::size_t len) = 0;
};

class TZipFileSystem {
 public:
  virtual ~TZipFileSystem() = default;
  // Null when the file cannot be opened so (missing, a folder, someone writes it).
  virtual std::unique_ptr<TZipSourceFile> OpenSource(const std::string& path);
  // Deletes the file; true when no file is left at the path.
  virtual bool Remove(const std::string& path);
  virtual bool Exists(const std::string& path);
  // A name in the system's 8-bit code page as UTF-8.
  virtual std::string NameAsUtf8(std::string_view name);
};

TZipFileSystem& SystemZipFiles();

// A time as a DOS date and time: years 1980 to 2107, seconds in steps of two;
// earlier times give 1980-01-01 00:00.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace cv
