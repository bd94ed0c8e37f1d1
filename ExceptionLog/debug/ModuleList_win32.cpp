/*
 * Keeps one record per loaded module in a process-wide list and maps code addresses to those
 * records. FindModuleRecord asks the system which module holds an address, then returns that
 * module's record. If there is none yet, it creates one and, unless light mode is on, fills it
 * through ReadFully from the module data, a debug source or the exports. A record created in light
 * mode is read in full the next time it is found with light mode off. All access to the list goes
 * under its mutex, and records are held by unique_ptr, so the pointers handed out stay put when
 * the vector grows.
 */
#include "ExceptionLog/debug/ModuleList.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Text.h"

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

// The loaded image of a module, read within its size. The readable stretch found by
// one test serves the reads that follow inside it: reading an export table is
// thousands of small reads.
TPeByteReader ImageReader(std::uint32_t handle) {
  const TProcessMemoryReader memory;
  std::uint32_t size = 0;
  std::uint8_t dos[0x40];
  std::uint8_t nt[0x58];
  if (memory.Read(handle, dos, sizeof dos)) {
    const std::uint32_t ntOffset = ReadLE32(dos + 0x3C);
    // When either header read fails, or the offset is 0x10000 or more, size stays 0 and the reader
    // refuses every read of one byte or more.
    if (ntOffset < 0x10000 && memory.Read(handle + ntOffset, nt, sizeof nt)) size = ReadLE32(nt + 0x50);
  }
  struct TStretch {
    std::uint32_t From = 0, To = 0;  // RVAs known readable: [From, To)
  };
  // Shared, so every copy of the returned reader uses and updates the same cached stretch.
  auto known = std::make_shared<TStretch>();
  return [handle, size, known](std::uint32_t rva, void* out, std::size_t n) {
    // Written as n > size - rva so that rva + n cannot wrap; with size 0x5000, rva 0x4FF0 and n
    // 0x20, only 0x10 bytes remain and the read is refused.
    if (rva > size || n > size - rva) return false;
    if (rva < known->From || rva + n > known->To) {
      // Outside the cached stretch, the readable length from here to the image end is measured
      // once; the read succeeds only if it covers n bytes, and that stretch then serves the reads
      // that follow.
      const std::uint32_t length = ReadableLength(handle + rva, size - rva);
      if (length < n) return false;
      *known = TStretch{rva, rva + length};
    }
    std::memcpy(out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(handle + rva)), n);
    return true;
  };
}

void ReadFully(TCVModuleRecord& record) {
  const auto module = static_cast<std::uintptr_t>(record.Handle);
  const bool isProgram = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)) == module;
  // Kind is set before anything is read, so the record leaves the Light kind even when loading
  // fails and is not read again.
  record.Kind = isProgram ? ModuleKind::Program : ModuleKind::Library;
  // A module with its own module data is resolved from that data alone, and its exports are not
  // read.
  if (HasModuleData(module)) {
    TModuleDataRequest request;
    request.ModuleFileName = record.FileName;
    request.IsRunningModule = false;
    TCVModuleData data;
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
  const TCVDebugModule files = DebugModuleFromHandle(record.Handle);
  record.ChooseDebugSource([&files](TCVDebugSourceKind kind) { return CreateDebugInfoSource(kind, files); });
  // Exports are read only for libraries, never for the program itself.
  if (!isProgram) ReadExportFunctions(ImageReader(record.Handle), record.Handle, false, record.Functions);
}

}  // namespace

std::uint32_t ModuleHandleOfAddress(std::uint32_t address) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT takes no reference on the module, so nothing needs freeing; any failure,
  // including an address in no module, gives 0.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(address)), &module))
    return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module));
}

void RegisterRunningModule(std::uint32_t handle, const TCVModuleData& data) {
  // The record is built before the lock is taken; data is copied rather than moved because the
  // caller keeps it.
  auto record = std::make_unique<TCVModuleRecord>();
  record->Handle = handle;
  record->FileName = LoadedModuleFileName(handle);
  record->Kind = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)) == handle ? ModuleKind::Program
                                                                                        : ModuleKind::Library;
  record->DataVersion = data.DataVersion;
  record->HasDebugBlock = data.HasDebugBlock;
  record->DebugBlock = data.DebugBlock;
  record->Password = data.Password;
  record->PasswordOk = data.PasswordOk;
  record->IndexDebugBlock();
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  // A record already made for this handle is replaced, so the list keeps one record per handle.
  for (auto& r : modules.Records)
    if (r->Handle == handle) {
      r = std::move(record);
      return;
    }
  modules.Records.push_back(std::move(record));
}

void SetModuleListLightMode(bool on) { g_lightMode.store(on); }

TCVModuleRecord* FindModuleRecord(std::uint32_t address) {
  const std::uint32_t handle = ModuleHandleOfAddress(address);
  if (handle == 0) return nullptr;
  TModules& modules = Modules();
  std::lock_guard<std::mutex> lock(modules.Lock);
  for (auto& r : modules.Records) {
    if (r->Handle != handle) continue;
    // In light mode a light record is returned unread, because module files must not be read now.
    if (r->Kind != ModuleKind::Light || g_lightMode.load()) return r.get();
    ReadFully(*r);  // made in light mode, wanted in full now
    return r.get();
  }
  auto record = std::make_unique<TCVModuleRecord>();
  record->Handle = handle;
  record->FileName = LoadedModuleFileName(handle);
  // ReadFully runs with the lock held, so concurrent lookups wait until the module has been read.
  if (!g_lightMode.load()) ReadFully(*record);
  modules.Records.push_back(std::move(record));
  return modules.Records.back().get();
}

TCVLocationInfo GetLocationInfo(std::uint32_t address, std::uint32_t threadId, std::uint8_t isPrimaryStack,
                                std::uint8_t isFaultAddress) {
  TCVLocationInfo info = TCVLocationInfo::Entry(address, threadId, isPrimaryStack, isFaultAddress);
  info.Module = FindModuleRecord(address);
  // Without a module, the entry keeps only what Entry filled in.
  if (info.Module != nullptr) ResolveInModule(*info.Module, address, TProcessMemoryReader(), info);
  return info;
}

std::uint32_t ModuleHandleOfEntry(const TCVLocationInfo& entry) {
  return entry.Module != nullptr ? entry.Module->Handle : 0;
}

std::string ModuleNameOfEntry(const TCVLocationInfo& entry) {
  return entry.Module != nullptr ? std::string(FileNameOf(entry.Module->FileName)) : std::string();
}

}  // namespace cv
