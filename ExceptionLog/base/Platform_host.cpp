// The system's services in the host build, with the C and C++ libraries and POSIX.
// The shared "MODULE" block has no cross-module meaning on the host; it is kept in
// process memory under the same names, so the publishing path runs and can be tested.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

std::string TPlatform::Environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string TPlatform::ProgramFileName() { return RunningModuleFileName(); }

std::uint32_t TPlatform::ProcessId() { return static_cast<std::uint32_t>(getpid()); }

void TPlatform::DebugOutput(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool TPlatform::CanUse(const std::string& fileName, bool readOnly) {
  if (readOnly) {
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  }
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

bool TPlatform::MakeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}

std::string TPlatform::ExpandEnvironment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      i = close + 1;
    } else {
      // Unknown: keep "%NAME" and let the closing % start the next candidate.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string TPlatform::ComputerName() {
  if (const char* env = std::getenv("COMPUTERNAME")) return env;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return std::string();
}

std::string TPlatform::RunningModuleFileName() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool TPlatform::IsRunningModule(std::string_view moduleFileName) {
  return EqualNoCase(RunningModuleFileName(), moduleFileName);
}

std::string TPlatform::ReadWholeFile(const std::string& fileName) {
  std::ifstream f(fileName, std::ios::binary);
  if (!f) throw EFileError("Cannot open file \"" + fileName + "\"");
  // Read straight into a text of the file's size (a stream buffer copied through a
  // string stream took several times as long for a 10 MB attachment).
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  if (size < 0 || !f) throw EFileError("Cannot read file \"" + fileName + "\"");
  std::string data(static_cast<std::size_t>(size), '\0');
  f.read(data.data(), size);
  if (f.bad() || f.gcount() != size) throw EFileError("Cannot read file \"" + fileName + "\"");
  return data;
}

void TPlatform::WriteWholeFile(const std::string& fileName, std::string_view data) {
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f) throw EFileError("Cannot create file \"" + fileName + "\"");
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f.flush()) throw EFileError("Cannot write file \"" + fileName + "\"");
}

namespace {
std::mutex g_blocksLock;
std::map<std::string, std::string>& Blocks() {
  static std::map<std::string, std::string> blocks;
  return blocks;
}
}  // namespace

std::uint32_t TPlatform::RunningModuleHandle() { return 0x00400000u; }

bool TPlatform::PublishModuleBlock(std::string_view payload) {
  std::lock_guard<std::mutex> lock(g_blocksLock);
  Blocks()[ModuleBlockName(ProcessId(), RunningModuleHandle())] = std::string(payload);
  return true;
}

std::optional<std::string> TPlatform::ReadModuleBlock(std::uint32_t moduleHandle) {
  std::lock_guard<std::mutex> lock(g_blocksLock);
  const auto it = Blocks().find(ModuleBlockName(ProcessId(), moduleHandle));
  if (it == Blocks().end()) return std::nullopt;
  return it->second;
}

}  // namespace cv
