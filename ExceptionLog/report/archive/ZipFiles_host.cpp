// The report archive's file services on the host: POSIX files. There is no share
// mode to deny writers here; the size is still the open file's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

// minizip is optional (ZipWriterMissing.cpp stands in without it).
#if __has_include(<ioapi.h>)
#include <ioapi.h>
#define CV_WITH_MINIZIP 1
#endif

#include "ExceptionLog/report/archive/ZipFiles.h"

namespace cv {

#ifdef CV_WITH_MINIZIP
// Uses minizip's stdio-based 64-bit file functions; this is defined only when minizip is present.
void FillArchiveFileFunctions(zlib_filefunc64_def* functions) { fill_fopen64_filefunc(functions); }
#endif

namespace {

// Owns the descriptor and closes it when destroyed. It is made only by OpenSource, after the file
// has been checked to be regular.
class THostSourceFile : public TZipSourceFile {
 public:
  explicit THostSourceFile(int fd) : fd_(fd) {}
  ~THostSourceFile() override { ::close(fd_); }

  std::uint64_t Size() override {
    struct stat st {};
    // A size that cannot be read comes back as the largest value.
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return ~0ull;
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::uint32_t DosTime() override {
    struct stat st {};
    std::tm t{};
    if (::fstat(fd_, &st) != 0 || ::localtime_r(&st.st_mtime, &t) == nullptr) return DosDateTime(1980, 1, 1, 0, 0, 0);
    return DosDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }

  bool ReadAll(void* buffer, std::size_t len) override {
    auto* p = static_cast<char*>(buffer);
    while (len > 0) {
      // Reads in chunks of at most 0x10000000 bytes and retries after EINTR. A read of 0 bytes
      // means the file ended early, which counts as failure, so a file that shrank is never stored
      // short.
      const ssize_t got = ::read(fd_, p, len > 0x10000000u ? 0x10000000u : len);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      len -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<TZipSourceFile> TZipFileSystem::OpenSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // POSIX lets a folder be opened read-only, so only regular files are accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<THostSourceFile>(fd);
}

// When nothing exists at the path, the call counts as success. errno is consulted only after
// remove has failed.
bool TZipFileSystem::Remove(const std::string& path) { return std::remove(path.c_str()) == 0 || errno == ENOENT; }

bool TZipFileSystem::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Host names are UTF-8 already when they are valid UTF-8; other bytes are read as
// Latin-1.
std::string TZipFileSystem::NameAsUtf8(std::string_view name) {
  bool valid = true;
  for (std::size_t i = 0; i < name.size() && valid;) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four, anything else invalid. Each following byte must be 10xxxxxx.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The Latin-1 byte 0xE9 alone claims three bytes but has none after it, so the name is invalid
    // and is rewritten below as 0xC3 0xA9.
    if (n == 0 || i + n > name.size()) valid = false;
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(name[i + k]) >> 6) == 2;
    i += n == 0 ? 1 : n;
  }
  if (valid) return std::string(name);
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Latin-1 byte values equal their code points, so each byte from 0x80 to 0xFF becomes a
      // two-byte UTF-8 sequence.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TZipFileSystem& SystemZipFiles() {
  // Made on first use and kept for the rest of the process.
  static TZipFileSystem files;
  return files;
}

}  // namespace cv
