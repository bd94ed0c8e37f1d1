// The log's file-system interface for the host build (POSIX); the target build uses
// LogFile_win32.cpp.
#if !defined(_WIN32)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ExceptionLog/report/LogFile.h"

namespace cv {

namespace {

// Implements the log's file checks with stdio and std::filesystem calls. The instance is
// stateless, so one object serves every caller.
class THostLogFileSystem final : public TLogFileSystem {
 public:
  bool CanUse(const std::string& fileName, bool readOnly) override {
    if (readOnly) {
      std::FILE* f = std::fopen(fileName.c_str(), "rb");
      if (f) std::fclose(f);
      return f != nullptr;
    }
    // "r+b" fails only for a missing file, so the creating "w+b" below is tried only then; opening
    // an existing log with "w+b" would truncate it.
    std::FILE* f = std::fopen(fileName.c_str(), "r+b");
    if (f) {
      std::fclose(f);
      return true;
    }
    f = std::fopen(fileName.c_str(), "w+b");
    if (!f) return false;
    std::fclose(f);
    std::remove(fileName.c_str());  // created only for the check
    return true;
  }
  std::string Environment(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }
  std::string ProgramFileName() override {
    std::error_code ec;
    // When "/proc/self/exe" cannot be read, ec takes the error and an empty path, and so an empty
    // name, comes back.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  bool MakeFolders(const std::string& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories reports false for a folder that already exists, so success is judged by a
    // directory being there afterwards.
    return std::filesystem::is_directory(folder, ec);
  }
};

}  // namespace

TLogFileSystem& PlatformLogFileSystem() {
  static THostLogFileSystem fs;
  return fs;
}

}  // namespace cv
#endif
