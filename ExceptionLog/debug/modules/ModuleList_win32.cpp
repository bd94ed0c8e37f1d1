#include "ExceptionLog/debug/modules/ModuleList.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/PeHeaders.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/symbols/DebugInfoSymbolEngine.h"
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

struct TModules {
  std::mutex Lock;
  std::vector<std::unique_ptr<TCVModuleRecord>> Records;
};

TModules& Modules() {
  static TModules* modules = new TModules();  // outlives the program's static objects
  return *modules;
}

std::atomic<bool> g_lightMode{false};

// The module the library runs in, and who gives the password of its enciphered names.
// Its record is read in full, like any other, when an address of it is first resolved.
struct TRunningModule {
  std::uint32_t Handle = 0;
  std::function<std::string()> AskPassword;
};
TRunningModule& Running() {
  static auto* running = new TRunningModule();
  return *running;
}

// The records dropped from the list, kept until the next handling starts.
std::vector<std::unique_ptr<TCVModuleRecord>>& Retired() {
  static auto* retired = new std::vector<std::unique_ptr<TCVModuleRecord>>();
  return *retired;
}

HMODULE AsModule(std::uint32_t handle) { return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(handle)); }

std::string RawModuleFileName(std::uint32_t handle) {
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(AsModule(handle), path, MAX_PATH);
  return std::string(path, n <= MAX_PATH ? n : 0);
}

// A name with "~" in it, expanded component by component to the long names a
// directory search finds; from the first component not found the rest stays as is.
std::string ExpandShortNames(const std::string& name) {
  if (name.find('~') == std::string::npos) return name;
  const std::vector<std::string> parts = PathComponents(name);
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string probe = out + "\\" + parts[i];
    WIN32_FIND_DATAA found;
    HANDLE search = parts[i].find_first_of("*?") == std::string::npos ? FindFirstFileA(probe.c_str(), &found)
                                                                       : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
      for (std::size_t j = i; j < parts.size(); ++j) out += "\\" + parts[j];
      return out;
    }
    FindClose(search);
    out += "\\" + std::string(found.cFileName);
  }
  return out;
}

std::string FileNameOfModule(std::uint32_t handle) { return ExpandShortNames(ModuleFileNameText(RawModuleFileName(handle))); }

// The file facts of a new record.
void ReadFileFacts(TCVModuleRecord& record) {
  const TFileFacts file = FileFactsOf(record.FileName);
  record.Size = file.Size;
  record.Modified = file.Modified;
  TVersionInfo version = VersionInfo(record.FileName);
  record.Description = std::move(version.Description);
  record.Version = std::move(version.Version);
  // A file the search missed is looked for again by the next refresh or look-up.
  record.FileFactsRead = file.Found;
}

// Where a record of handle goes to keep the list sorted.
std::vector<std::unique_ptr<TCVModuleRecord>>::iterator SortedPlace(TModules& modules, std::uint32_t handle) {
  return std::lower_bound(modules.Records.begin(), modules.Records.end(), handle,
                          [](const std::unique_ptr<TCVModuleRecord>& r, std::uint32_t h) { return r->Handle < h; });
}

TCVModuleRecord* FindLocked(TModules& modules, std::uint32_t handle) {
  const auto at = SortedPlace(modules, handle);
  return at != modules.Records.end() && (*at)->Handle == handle ? at->get() : nullptr;
}

// The file header's characteristics of a loaded module ("MZ", the header offset at
// 60, "PE\0\0", the 20-byte file header); none when they do not check out.
std::optional<std::uint16_t> ModuleCharacteristics(std::uint32_t handle) {
  const TProcessMemoryReader memory;
  std::uint8_t dos[64];
  if (handle == 0 || !memory.Read(handle, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint32_t ntOffset = ReadLE32(dos + PeLayout::kNtHeaderOffsetField);
  std::uint8_t nt[4 + PeLayout::kFileHeaderSize];
  if (ntOffset > 0x10000000u || !memory.Read(handle + ntOffset, nt, sizeof nt) || std::memcmp(nt, "PE\0\0", 4) != 0)
    return std::nullopt;
  return ReadLE16(nt + 4 + 18);
}

constexpr std::uint16_t kLibraryBit = 0x2000;

// The loaded image of a module, read within its size.
TPeByteReader ImageReader(std::uint32_t handle) {
  const TProcessMemoryReader memory;
  std::uint32_t size = 0;
  std::uint8_t dos[0x40];
  std::uint8_t nt[0x58];
  if (memory.Read(handle, dos, sizeof dos)) {
    const std::uint32_t ntOffset = ReadLE32(dos + 0x3C);
    if (ntOffset < 0x10000 && memory.Read(handle + ntOffset, nt, sizeof nt)) size = ReadLE32(nt + 0x50);
  }
  return LoadedImageReader(handle, size);
}

// Whether the module's file lies in the system's folders (system32, SysWOW64). The
// system's own DLLs are left to their exports: on Windows their symbols come only from
// a symbol server, which the engine is not given; under Wine their DWARF would cost the
// first report a second and name only Wine's own sources.
bool InSystemFolder(const std::string& fileName) {
  for (const auto folderOf : {&GetSystemDirectoryA, &GetSystemWow64DirectoryA}) {
    char folder[MAX_PATH + 1];
    const UINT n = folderOf(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) continue;
    const std::string prefix = std::string(folder, n) + "\\";
    if (fileName.size() > prefix.size() && EqualNoCase(fileName.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// Whether the system's symbol engine could find anything in the module beyond its
// exports: a debug directory entry naming a PDB or a .dbg file, a COFF symbol table, or
// DWARF or stabs sections (long section names, "/4", are DWARF's). Asked before the
// engine is started for a module: a module's first lookup costs the engine 200 ms and
// more.
bool MayHaveEngineDebugInfo(const TPeByteReader& read) {
  TPeHeaders headers;
  std::string error;
  if (!ReadPeHeaders(read, headers, error)) return false;
  if (headers.SymbolTable != 0 && headers.SymbolCount != 0) return true;
  std::vector<TPeSection> sections;
  if (ReadPeSections(read, headers, sections)) {
    for (const TPeSection& section : sections)
      if (section.Name.starts_with("/") || section.Name.starts_with(".debug") || section.Name.starts_with(".stab"))
        return true;
  }
  std::vector<TPeDebugEntry> entries;
  ReadPeDebugEntries(read, headers, entries);
  return std::any_of(entries.begin(), entries.end(), [](const TPeDebugEntry& e) {
    return e.Type == PeDebugType::kCodeView || e.Type == PeDebugType::kMisc;
  });
}

void ReadFully(TCVModuleRecord& record) {
  const auto module = static_cast<std::uintptr_t>(record.Handle);
  const bool isProgram = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)) == module;
  // A loaded image's headers always check out; a record read in full is never light.
  const std::uint8_t kind = ModuleKind(record.Handle);
  record.Kind = kind != ModuleKinds::Light ? kind : isProgram ? ModuleKinds::Program : ModuleKinds::Library;
  if (HasModuleData(module)) {
    TModuleDataRequest request;
    request.ModuleFileName = record.FileName;
    request.IsRunningModule = record.Handle == Running().Handle;
    if (request.IsRunningModule) request.AskPassword = Running().AskPassword;
    TModuleData data;
    if (LoadModuleData(module, request, data)) {
      record.DataVersion = data.DataVersion;
      record.HasDebugBlock = data.HasDebugBlock;
      record.DebugBlock = std::move(data.DebugBlock);
      record.Password = std::move(data.Password);
      record.PasswordOk = data.PasswordOk;
      record.IndexDebugBlock();
    }
    return;
  }
  const TDebugModule files = DebugModuleFromHandle(record.Handle);
  record.ChooseDebugSource([&files](TDebugSourceKind kind) { return CreateDebugInfoSource(kind, files); });
  // None of them: the system's symbol engine, the last source.
  if (record.DebugSource == nullptr && !InSystemFolder(record.FileName) &&
      MayHaveEngineDebugInfo(ImageReader(record.Handle)))
    record.DebugSource = CreateSymbolEngineSource(files);
  if (!isProgram) ReadExportFunctions(ImageReader(record.Handle), record.Handle, false, record.Functions);
}

}  // namespace

std::uint32_t ModuleHandleOfAddress(std::uint32_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(address)), &module))
    return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module));
}

void RegisterRunningModule(std::uint32_t handle, std::function<std::string()> askPassword) {
  Running() = TRunningModule{handle, std::move(askPassword)};
  auto record = std::make_unique<TCVModuleRecord>();
  record->Handle = handle;
  record->FileName = FileNameOfModule(handle);
  // Made while the module starts (inside the loader's lock for a library): nothing is
  // read now, neither the file's facts nor the debug block; a report reads them.
  record->Kind = ModuleKinds::Light;
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  const auto at = SortedPlace(modules, handle);
  if (at != modules.Records.end() && (*at)->Handle == handle) {
    Retired().push_back(std::move(*at));  // a stack may point at it
    *at = std::move(record);
    return;
  }
  modules.Records.insert(at, std::move(record));
}

void SetModuleListLightMode(bool on) { g_lightMode.store(on); }

TCVModuleRecord* FindModuleRecord(std::uint32_t address) {
  const std::uint32_t handle = ModuleHandleOfAddress(address);
  if (handle == 0) return nullptr;
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  if (TCVModuleRecord* r = FindLocked(modules, handle)) {
    if (g_lightMode.load()) return r;
    if (!r->FileFactsRead) ReadFileFacts(*r);
    if (r->Kind == ModuleKinds::Light) ReadFully(*r);  // made in light mode, wanted in full now
    return r;
  }
  auto record = std::make_unique<TCVModuleRecord>();
  record->Handle = handle;
  record->FileName = FileNameOfModule(handle);
  if (record->FileName.empty()) return nullptr;  // no file name, no record
  ReadFileFacts(*record);
  if (!g_lightMode.load()) ReadFully(*record);
  TCVModuleRecord* made = record.get();
  modules.Records.insert(SortedPlace(modules, handle), std::move(record));
  return made;
}

void RefreshModules() {
  TModules& modules = Modules();
  {
    // Unloaded modules first: their handles may come back as other modules.
    std::lock_guard<std::mutex> lock(modules.Lock);
    for (auto& r : modules.Records)
      if (RawModuleFileName(r->Handle).empty()) Retired().push_back(std::move(r));
    std::erase(modules.Records, nullptr);
  }
  using TEnumModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
  static const auto enumModules = reinterpret_cast<TEnumModules>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("psapi.dll"), "EnumProcessModules")));
  std::vector<HMODULE> handles;
  if (enumModules != nullptr) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    DWORD needed = 0;
    if (process != nullptr && enumModules(process, nullptr, 0, &needed) && needed != 0) {
      // Modules loaded between the two calls are left for the next refresh.
      handles.resize(needed / sizeof(HMODULE));
      if (!enumModules(process, handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)), &needed))
        handles.clear();
      handles.resize(std::min<std::size_t>(handles.size(), needed / sizeof(HMODULE)));
    }
    if (process != nullptr) CloseHandle(process);
  } else {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    MODULEENTRY32 entry;
    entry.dwSize = sizeof entry;
    if (snapshot != INVALID_HANDLE_VALUE) {
      for (BOOL ok = Module32First(snapshot, &entry); ok; ok = Module32Next(snapshot, &entry))
        handles.push_back(entry.hModule);
      CloseHandle(snapshot);
    }
  }
  {
    std::lock_guard<std::mutex> lock(modules.Lock);
    for (auto& r : modules.Records)
      if (!r->FileFactsRead) ReadFileFacts(*r);
  }
  const bool wasLight = g_lightMode.exchange(true);
  for (HMODULE h : handles) {
    const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    bool known;
    {
      std::lock_guard<std::mutex> lock(modules.Lock);
      known = FindLocked(modules, handle) != nullptr;
    }
    if (!known) FindModuleRecord(handle);
  }
  g_lightMode.store(wasLight);
}

void DropChangedModules() {
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  Retired().clear();  // no stack list of an earlier handling is alive now
  for (auto& r : modules.Records)
    if (r->FileFactsRead) {
      // Only a file seen with another time has changed: a search that fails (the file
      // renamed, a share gone for a moment) says nothing of the loaded image.
      const TFileFacts now = FileFactsOf(r->FileName);
      if (now.Found && !(now.Modified == r->Modified)) Retired().push_back(std::move(r));
    }
  std::erase(modules.Records, nullptr);
}

void VisitModules(const std::function<void(const TCVModuleRecord&)>& visit) {
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  for (const auto& r : modules.Records) visit(*r);
}

std::uint8_t ModuleKind(std::uint32_t handle) {
  const std::optional<std::uint16_t> characteristics = ModuleCharacteristics(handle);
  if (!characteristics) return ModuleKinds::Light;
  if ((*characteristics & kLibraryBit) == 0) return ModuleKinds::Program;
  // The file, opened as data (nothing of it runs): a package carries both resources.
  const std::string file = RawModuleFileName(handle);
  HMODULE data = file.empty() ? nullptr : LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (data == nullptr) return ModuleKinds::Library;
  const bool package = FindResourceA(data, "PACKAGEINFO", MAKEINTRESOURCEA(10)) != nullptr &&
                       FindResourceA(data, "PACKAGEOPTIONS", MAKEINTRESOURCEA(10)) != nullptr;
  FreeLibrary(data);
  return package ? ModuleKinds::Package : ModuleKinds::Library;
}

bool IsLibraryModule(std::uint32_t handle) {
  if (const std::optional<std::uint16_t> c = ModuleCharacteristics(handle)) return (*c & kLibraryBit) != 0;
  const std::uint32_t own = ModuleHandleOfAddress(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&IsLibraryModule)));
  const std::optional<std::uint16_t> mine = ModuleCharacteristics(own);
  return mine && (*mine & kLibraryBit) != 0;
}

namespace {

// A file's version resource as the system copies it; empty without one.
std::string VersionBlock(const std::string& fileName) {
  DWORD ignored = 0;
  const DWORD size = fileName.empty() ? 0 : Version().GetFileVersionInfoSizeA(fileName.c_str(), &ignored);
  if (size == 0) return std::string();
  std::string data(size, '\0');
  if (!Version().GetFileVersionInfoA(fileName.c_str(), 0, size, data.data())) return std::string();
  return data;
}

// The string name of the block's first translation; "" when there is none.
std::string FirstTranslationString(std::string& data, std::string_view name) {
  WORD* translation = nullptr;
  UINT len = 0;
  if (data.empty() ||
      !Version().VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
      translation == nullptr || len < 4)
    return std::string();
  const std::string key = VersionStringKey(translation[0], translation[1], name);
  char* value = nullptr;
  if (!Version().VerQueryValueA(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) || value == nullptr)
    return std::string();
  // The value never reaches past the block the system copied, whatever length it claims.
  if (value < data.data() || value >= data.data() + data.size()) return std::string();
  const std::size_t room = static_cast<std::size_t>(data.data() + data.size() - value);
  return VersionValueText(value, std::min<std::size_t>(len, room));
}

}  // namespace

TVersionInfo VersionInfo(const std::string& fileName) {
  TVersionInfo info;
  std::string data = VersionBlock(fileName);
  if (data.empty()) return info;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (Version().VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed != nullptr &&
      len >= sizeof(VS_FIXEDFILEINFO))
    info.Version = FileVersionText(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  info.Description = FirstTranslationString(data, "FileDescription");
  return info;
}

std::string VersionString(const std::string& fileName, std::string_view name) {
  std::string data = VersionBlock(fileName);
  return FirstTranslationString(data, name);
}

TFileFacts FileFactsOf(const std::string& fileName) {
  TFileFacts facts;
  WIN32_FIND_DATAA found;
  HANDLE search = fileName.empty() || fileName.find_first_of("*?") != std::string::npos
                      ? INVALID_HANDLE_VALUE
                      : FindFirstFileA(fileName.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return facts;
  FindClose(search);
  facts.Found = true;
  facts.Size = found.nFileSizeLow;
  FILETIME local;
  WORD date = 0, time = 0;
  if (FileTimeToLocalFileTime(&found.ftLastWriteTime, &local) && FileTimeToDosDateTime(&local, &date, &time))
    facts.Modified = FileStampFromDos(date, time);
  return facts;
}

std::string ModuleFileName(std::uint32_t handle) { return FileNameOfModule(handle); }

TDebugModule DebugModuleFromHandle(std::uint32_t handle) {
  TDebugModule m;
  m.Handle = handle;
  m.FileName = FileNameOfModule(handle);
  m.Image = std::make_shared<TProcessMemoryReader>();
  m.LoadFile = PlatformFileLoader();
  return m;
}

TCVLocationInfo GetLocationInfo(std::uint32_t address, std::uint32_t threadId, std::uint8_t isPrimaryStack,
                                std::uint8_t isFaultAddress) {
  TCVLocationInfo info = TCVLocationInfo::Entry(address, threadId, isPrimaryStack, isFaultAddress);
  info.Module = FindModuleRecord(address);
  if (info.Module != nullptr) ResolveInModule(*info.Module, address, TProcessMemoryReader(), info);
  return info;
}

}  // namespace cv
