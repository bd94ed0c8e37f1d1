// TZipWriter: "BugReport.zip" and the like. Each added file becomes a deflated entry
// at level 9 under its own file name, in the order of the calls, encrypted with the
// traditional PKWARE scheme when a password is given. The archive is written by
// minizip; this class decides what goes in and never raises.
//
// Portable: the files are reached through TZipFileSystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ExceptionLog/report/archive/ZipFiles.h"

namespace cv {

class TZipWriter {
 public:
  // Deletes any file at archivePath and creates a new archive there. An empty
  // password counts as none. When the archive cannot be created, every AddFile fails.
  TZipWriter(const std::string& archivePath, const std::string& password,
             TZipFileSystem& files = SystemZipFiles());
  // Closes the archive: the last entry and the central directory are written.
  ~TZipWriter();
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  bool IsOpen() const { return archive_ != nullptr; }

  // Stores the file under nameInArchive's own file name (the text after the last
  // "\\", "/" or ":"). False, with nothing stored, when the file cannot be opened
  // without others writing it, is 4 GiB or larger, has no room in memory, cannot be
  // read whole, or the archive refuses the entry.
  bool AddFile(const std::string& filePath, std::string_view nameInArchive);

  // Closes the archive now; true when its central directory was written. Later
  // AddFile calls fail.
  bool Close();

 private:
  void* archive_ = nullptr;  // minizip's zipFile
  std::string password_;
  // Unused when the build has no minizip (ZipWriterMissing.cpp).
  [[maybe_unused]] TZipFileSystem& files_;
};

// The entry name of a path: its own file name, in UTF-8 with the flag that says so
// when it has bytes above 127 (readers then show it as it was written).
struct TZipEntryName {
  std::string Name;
  bool Utf8 = false;
};
TZipEntryName ZipEntryName(std::string_view nameInArchive, TZipFileSystem& files);

}  // namespace cv
