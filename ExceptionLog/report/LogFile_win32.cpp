// The log's file-system interface on Windows: the open check with the sharing the
// log itself uses, the environment, the program's name and folder creation.
#include <windows.h>

#include "ExceptionLog/report/LogFile.h"

namespace cv {

namespace {

class TWin32LogFileSystem final : public TLogFileSystem {
 public:
  // Both checks open with read and write sharing, so a log that another handle already holds open
  // with the same sharing still passes.
  bool CanUse(const std::string& fileName, bool readOnly) override {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (readOnly) {
      HANDLE h = CreateFileA(fileName.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      CloseHandle(h);
      return true;
    }
    // OPEN_ALWAYS opens an existing file or creates a missing one. After it succeeds, GetLastError
    // is ERROR_ALREADY_EXISTS only when the file was already there, which tells whether this check
    // made it.
    HANDLE h = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    CloseHandle(h);
    if (created) DeleteFileA(fileName.c_str());  // made only for the check
    return true;
  }
  std::string Environment(const std::string& name) override {
    char buf[32768];
    const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
    // The call returns the length without the terminator on success, 0 for a missing variable, and
    // the size needed when the buffer is too small; the last two both give an empty string.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
  }
  std::string ProgramFileName() override {
    char buf[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    // The call returns MAX_PATH when the path was cut short, and the length is capped so the
    // string never reads past what was filled.
    return std::string(buf, n < MAX_PATH ? n : MAX_PATH);
  }
  bool MakeFolders(const std::string& folder) override {
    // Create every missing folder from the top down.
    for (std::size_t i = 0; i <= folder.size(); ++i) {
      if (i < folder.size() && folder[i] != '\\' && folder[i] != '/') continue;
      const std::string part = folder.substr(0, i);
      if (part.empty() || part.back() == ':') continue;
      if (GetFileAttributesA(part.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(part.c_str(), nullptr);
    }
    // The result comes from the attributes because the results of CreateDirectoryA are ignored.
    const DWORD a = GetFileAttributesA(folder.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
};

}  // namespace

TLogFileSystem& PlatformLogFileSystem() {
  static TWin32LogFileSystem fs;
  return fs;
}

}  // namespace cv
