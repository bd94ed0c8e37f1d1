// Host-build implementation of the options' platform services, with the C and C++
// libraries. The shared "MODULE" block has no cross-module meaning on the host; it
// is kept in process memory under the same names, so the publishing path runs and
// can be tested.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "ExceptionLog/core/OptionsPlatform.h"
#include "ExceptionLog/core/OptionsStream.h"
#include "ExceptionLog/core/TextCompare.h"

namespace cv {

std::string ExpandEnvironment(std::string_view text) {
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

std::string ComputerName() {
  if (const char* env = std::getenv("COMPUTERNAME")) return env;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return std::string();
}

std::string RunningModuleFileName() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool IsRunningModule(std::string_view moduleFileName) {
  return SameTextNoCase(RunningModuleFileName(), moduleFileName);
}

std::string ReadWholeFile(const std::string& fileName) {
  std::ifstream f(fileName, std::ios::binary);
  if (!f) throw EFileError("Cannot open file \"" + fileName + "\"");
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw EFileError("Cannot read file \"" + fileName + "\"");
  return ss.str();
}

void WriteWholeFile(const std::string& fileName, std::string_view data) {
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f) throw EFileError("Cannot create file \"" + fileName + "\"");
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f.flush()) throw EFileError("Cannot write file \"" + fileName + "\"");
}

std::string ModuleBlockName(std::uint32_t processId, std::uint32_t moduleHandle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X%08XMODULE", processId, moduleHandle);
  return buf;
}

namespace {
std::mutex g_blocksLock;
std::map<std::string, std::string>& Blocks() {
  static std::map<std::string, std::string> blocks;
  return blocks;
}
}  // namespace

std::uint32_t RunningModuleHandle() { return 0x00400000u; }

bool PublishModuleBlock(std::string_view payload) {
  std::lock_guard<std::mutex> lock(g_blocksLock);
  Blocks()[ModuleBlockName(static_cast<std::uint32_t>(getpid()), RunningModuleHandle())] = std::string(payload);
  return true;
}

std::optional<std::string> ReadModuleBlock(std::uint32_t moduleHandle) {
  std::lock_guard<std::mutex> lock(g_blocksLock);
  const auto it = Blocks().find(ModuleBlockName(static_cast<std::uint32_t>(getpid()), moduleHandle));
  if (it == Blocks().end()) return std::nullopt;
  return it->second;
}

}  // namespace cv
