// The report archive when the build has no minizip: no archive is ever written, so
// a report is sent without one.
#include "ExceptionLog/report/archive/ZipWriter.h"

#include "ExceptionLog/base/Text.h"

namespace cv {

TZipEntryName ZipEntryName(std::string_view nameInArchive, TZipFileSystem& files) {
  TZipEntryName entry;
  entry.Name = files.NameAsUtf8(FileNameOf(nameInArchive));
  for (char c : entry.Name) entry.Utf8 = entry.Utf8 || static_cast<unsigned char>(c) >= 0x80;
  return entry;
}

TZipWriter::TZipWriter(const std::string&, const std::string& password, TZipFileSystem& files)
    : password_(password), files_(files) {}
TZipWriter::~TZipWriter() = default;
bool TZipWriter::Close() { return false; }
bool TZipWriter::AddFile(const std::string&, std::string_view) { return false; }

}  // namespace cv
