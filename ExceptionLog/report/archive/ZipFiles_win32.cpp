// The report archive's file services on Win32. A source file is opened with only
// reading shared: a file another process writes cannot be opened, and nobody can
// start writing it while its bytes are read.
#include <windows.h>

// minizip is optional (ZipWriterMissing.cpp stands in without it).
#if __has_include(<iowin32.h>)
#include <zlib.h>
#include <ioapi.h>
#include <iowin32.h>
#define CV_WITH_MINIZIP 1
#endif

#include "ExceptionLog/report/archive/ZipFiles.h"

namespace cv {

#ifdef CV_WITH_MINIZIP
void FillArchiveFileFunctions(zlib_filefunc64_def* functions) { fill_win32_filefunc64A(functions); }
#endif

namespace {

class TWin32SourceFile : public TZipSourceFile {
 public:
  explicit TWin32SourceFile(HANDLE h) : h_(h) {}
  // Closing the handle releases the lock OpenSource took.
  ~TWin32SourceFile() override { CloseHandle(h_); }

  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    // A size that cannot be read counts as too large to store.
    if (!GetFileSizeEx(h_, &size) || size.QuadPart < 0) return ~0ull;
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::uint32_t DosTime() override {
    FILETIME written{}, local{};
    SYSTEMTIME t{};
    if (!GetFileTime(h_, nullptr, nullptr, &written) || !FileTimeToLocalFileTime(&written, &local) ||
        !FileTimeToSystemTime(&local, &t))
      return DosDateTime(1980, 1, 1, 0, 0, 0);
    return DosDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  }

  bool ReadAll(void* buffer, std::size_t len) override {
    auto* p = static_cast<char*>(buffer);
    while (len > 0) {
      const DWORD want = len > 0x10000000u ? 0x10000000u : static_cast<DWORD>(len);
      DWORD got = 0;
      if (!ReadFile(h_, p, want, &got, nullptr) || got == 0) return false;
      p += got;
      len -= got;
    }
    return true;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<TZipSourceFile> TZipFileSystem::OpenSource(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // A shared lock of the whole file while it is read: it fails when another process
  // holds an exclusive lock of any part (reading that part would fail on Windows; on
  // Wine, whose locks do not stop reading, it would read what the owner guards).
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<TWin32SourceFile>(h);
}

bool TZipFileSystem::Remove(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool TZipFileSystem::Exists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string TZipFileSystem::NameAsUtf8(std::string_view name) {
  if (name.empty()) return std::string();
  const int n = static_cast<int>(name.size());
  const int wide = MultiByteToWideChar(CP_ACP, 0, name.data(), n, nullptr, 0);
  if (wide <= 0) return std::string(name);
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), n, w.data(), wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string(name);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

TZipFileSystem& SystemZipFiles() {
  static TZipFileSystem& files = *new TZipFileSystem();
  return files;
}

}  // namespace cv
