// The system's services on Win32: the environment, the computer and module names,
// share-aware file access and the shared "MODULE" block (a named mapping backed by
// the paging file).
#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "ExceptionLog/base/Platform.h"

namespace cv {

namespace {

// Finds the module that contains this function's code without adding a reference to it, and falls
// back to the program's own module when that lookup fails.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ThisModule), &module))
    module = GetModuleHandleA(nullptr);
  return module;
}

// Owns one Win32 handle and closes it on destruction or Reset. Both null and INVALID_HANDLE_VALUE
// count as empty, because file and mapping calls fail with different values. It cannot be copied,
// so a handle is closed only once.
class THandle {
 public:
  explicit THandle(HANDLE h = nullptr) : h_(h) {}
  ~THandle() { Reset(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Reads GetLastError when it is called, so it must be built straight after the failing call.
std::string LastErrorText() { return " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

std::string TPlatform::Environment(const std::string& name) {
  char buf[32768];
  // A return of sizeof buf or more is the size the value needs, so a value too long for the buffer
  // yields empty text rather than a cut-off one.
  const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string TPlatform::ProgramFileName() {
  char buf[MAX_PATH + 1];
  // A name that fills MAX_PATH comes back cut off at that length.
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(buf, n < MAX_PATH ? n : MAX_PATH);
}

std::uint32_t TPlatform::ProcessId() { return GetCurrentProcessId(); }

void TPlatform::DebugOutput(const std::string& text) { OutputDebugStringA(text.c_str()); }

bool TPlatform::CanUse(const std::string& fileName, bool readOnly) {
  // Sharing read and write lets the check succeed while another process has the file open.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (readOnly) {
    THandle h(CreateFileA(fileName.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
    return h.Valid();
  }
  HANDLE h = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // With OPEN_ALWAYS, ERROR_ALREADY_EXISTS tells an existing file from one this call created, and
  // only a file it created is deleted.
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  CloseHandle(h);
  if (created) DeleteFileA(fileName.c_str());  // made only for the check
  return true;
}

bool TPlatform::MakeFolders(const std::string& folder) {
  // Create every missing folder from the top down.
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '\\' && folder[i] != '/') continue;
    const std::string part = folder.substr(0, i);
    if (part.empty() || part.back() == ':') continue;
    if (GetFileAttributesA(part.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(part.c_str(), nullptr);
  }
  // Failed creations above are ignored; only whether the folder exists at the end decides the
  // result.
  const DWORD a = GetFileAttributesA(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string TPlatform::ExpandEnvironment(std::string_view text) {
  const std::string source(text);
  // ExpandEnvironmentStringsA returns the size it needs, with the closing zero. When the buffer is
  // too small, the loop grows it to that size and tries again, at most four times. A return of 0
  // means failure, and the text comes back unexpanded.
  std::vector<char> buf(source.size() + 256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD need = ExpandEnvironmentStringsA(source.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (need == 0) return source;
    if (need <= buf.size()) return std::string(buf.data());
    buf.resize(need + 1);
  }
  return source;
}

std::string TPlatform::ComputerName() {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // size goes in as the buffer length and comes back as the name's length without its closing
  // zero.
  DWORD size = sizeof buf;
  if (!GetComputerNameA(buf, &size)) return std::string();
  return std::string(buf, size);
}

std::string TPlatform::RunningModuleFileName() {
  char buf[MAX_PATH + 1] = {};
  // Unlike ProgramFileName, this names the module that holds this code, which need not be the
  // program.
  const DWORD n = GetModuleFileNameA(ThisModule(), buf, MAX_PATH);
  return std::string(buf, n);
}

bool TPlatform::IsRunningModule(std::string_view moduleFileName) {
  const std::string running = RunningModuleFileName();
  // The lengths must match first, and an empty running name never matches, so a failed lookup
  // cannot equal an empty argument.
  if (running.size() != moduleFileName.size() || running.empty()) return false;
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, running.data(), static_cast<int>(running.size()),
                        moduleFileName.data(), static_cast<int>(moduleFileName.size())) == CSTR_EQUAL;
}

std::string TPlatform::ReadWholeFile(const std::string& fileName) {
  // Only FILE_SHARE_READ is granted: the open fails while another process has the file open for
  // writing, and no one can start writing during the read.
  THandle f(CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.Valid()) throw EFileError("Cannot open file \"" + fileName + "\"" + LastErrorText());
  LARGE_INTEGER size{};
  // Sizes above 0x7FFFFFFF are refused, so the length always fits the DWORD passed to ReadFile.
  if (!GetFileSizeEx(f.Get(), &size) || size.QuadPart < 0 || size.QuadPart > 0x7FFFFFFF)
    throw EFileError("Cannot read file \"" + fileName + "\"" + LastErrorText());
  std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD got = 0;
    if (!ReadFile(f.Get(), data.data() + done, static_cast<DWORD>(data.size() - done), &got, nullptr))
      throw EFileError("Cannot read file \"" + fileName + "\"" + LastErrorText());
    // A read of zero bytes means the file got shorter, and the text is cut to what arrived.
    if (got == 0) break;
    done += got;
  }
  data.resize(done);
  return data;
}

void TPlatform::WriteWholeFile(const std::string& fileName, std::string_view data) {
  // Sharing 0 keeps every other opener out while the file is written.
  THandle f(CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.Valid()) throw EFileError("Cannot create file \"" + fileName + "\"" + LastErrorText());
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    // A write that reports zero bytes counts as a failure, so the loop cannot spin forever.
    if (!WriteFile(f.Get(), data.data() + done, static_cast<DWORD>(data.size() - done), &put, nullptr) || put == 0)
      throw EFileError("Cannot write file \"" + fileName + "\"" + LastErrorText());
    done += put;
  }
}

std::uint32_t TPlatform::RunningModuleHandle() {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ThisModule()));
}

namespace {
std::mutex g_blockLock;
THandle g_block;  // the running module's current block; closed when replaced
}  // namespace

bool TPlatform::PublishModuleBlock(std::string_view payload) {
  // The cap keeps the payload size plus the 4-byte size field well inside a DWORD.
  if (payload.size() > 0x7FFFFFF0u) return false;
  const std::string name = ModuleBlockName(ProcessId(), RunningModuleHandle());
  const DWORD total = static_cast<DWORD>(payload.size() + 4);
  std::lock_guard<std::mutex> lock(g_blockLock);
  // Close ours first so the new size takes effect (nobody else holding it open).
  g_block.Reset();
  // INVALID_HANDLE_VALUE backs the mapping with the paging file. If the name is still held
  // elsewhere, this opens that existing mapping with its old size.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, total, name.c_str());
  if (mapping == nullptr) return false;
  // The handle is kept before the view is mapped, so after a failure below the mapping stays open
  // until the next publish.
  g_block.Reset(mapping);
  // A block still held open elsewhere keeps its old size: mapping more than it has
  // fails here instead of writing past its end.
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, total);
  if (view == nullptr) return false;
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  // The u32 size field is stored in native byte order, and ReadModuleBlock reads it back with
  // memcpy.
  std::memcpy(view, &size, 4);
  if (!payload.empty()) std::memcpy(static_cast<char*>(view) + 4, payload.data(), payload.size());
  UnmapViewOfFile(view);
  return true;
}

std::optional<std::string> TPlatform::ReadModuleBlock(std::uint32_t moduleHandle) {
  const std::string name = ModuleBlockName(ProcessId(), moduleHandle);
  THandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
  if (!mapping.Valid()) return std::nullopt;
  // A length of 0 maps the whole object. Its size is not known here, so the region size from
  // VirtualQuery is what bounds the size field.
  const void* view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return std::nullopt;
  std::optional<std::string> result;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(view, &info, sizeof info) != 0 && info.RegionSize >= 4) {
    std::uint32_t size = 0;
    std::memcpy(&size, view, 4);
    // Example: a 4096-byte region allows a size field of at most 4092; anything larger returns
    // nothing.
    if (size <= info.RegionSize - 4) result = std::string(static_cast<const char*>(view) + 4, size);
  }
  UnmapViewOfFile(view);
  return result;
}

}  // namespace cv
