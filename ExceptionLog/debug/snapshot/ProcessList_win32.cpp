/*
 * Builds the processes table from a toolhelp process snapshot. Each process is opened for query
 * and read to take its path, version facts, priority class and working set. A second snapshot, of
 * threads, is then counted per owner to fill in each process's thread count. The psapi functions
 * are resolved once and kept for the life of the process. The list is sorted by id before the
 * counts are matched to it index by index.
 */
#include "ExceptionLog/debug/snapshot/ProcessList.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"

namespace cv {

namespace {

// The process-status functions, looked up once: a system without the library still
// lists processes, with paths and memory left out.
struct TProcessStatus {
  using TFileName = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
  struct TCounters {  // the 40-byte counters record
    DWORD cb, PageFaultCount;
    // The field order follows the system's counters record, which MemoryInfo fills by layout, and
    // cb tells it the size.
    SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
        QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
  };
  using TMemoryInfo = BOOL(WINAPI*)(HANDLE, TCounters*, DWORD);
  TFileName FileName = nullptr;
  TMemoryInfo MemoryInfo = nullptr;

  TProcessStatus() {
    // psapi.dll is never freed, so the pointers stay valid. A function it lacks stays null, and
    // the data that function supplies is left out.
    if (HMODULE psapi = LoadLibraryA("psapi.dll")) {
      FileName = reinterpret_cast<TFileName>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleFileNameExA")));
      MemoryInfo = reinterpret_cast<TMemoryInfo>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetProcessMemoryInfo")));
    }
  }
};

const TProcessStatus& ProcessStatus() {
  // Built on the first call and never deleted, so it survives static destruction.
  static const TProcessStatus& status = *new TProcessStatus();
  return status;
}

// One process: left out when it cannot be opened or has no name at all.
void AddProcess(TCorvaneProcessesList& list, std::uint32_t id, const std::string& exeName) {
  // A process the snapshot lists but this process cannot open, for example for lack of access, is
  // left out entirely.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (process == nullptr) return;
  const TProcessStatus& status = ProcessStatus();
  TCorvaneProcessInfo info;
  info.ProcessId = id;
  if (status.FileName != nullptr) {
    char path[MAX_PATH + 1] = {};
    const DWORD n = status.FileName(process, nullptr, path, MAX_PATH);
    // A result above MAX_PATH is treated as no path, leaving the snapshot's name to step in.
    info.FileName.assign(path, n <= MAX_PATH ? n : 0);
  }
  if (info.FileName.empty()) info.FileName = exeName;
  if (!info.FileName.empty()) {
    TVersionInfo version = VersionInfo(info.FileName);
    info.Description = std::move(version.Description);
    info.Version = std::move(version.Version);
    // GetPriorityClass gives 0 on failure, and that 0 is stored.
    info.Priority = GetPriorityClass(process);
    TProcessStatus::TCounters counters{};
    counters.cb = sizeof counters;
    if (status.MemoryInfo != nullptr && status.MemoryInfo(process, &counters, sizeof counters))
      info.Memory = static_cast<std::uint32_t>(counters.WorkingSetSize);
    list.Items.push_back(std::move(info));
  }
  CloseHandle(process);
}

}  // namespace

void RefreshProcesses(TCorvaneProcessesList& list) {
  list.Items.clear();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
    // Forces the snapshot's name to be terminated even when the system filled the whole buffer.
    entry.szExeFile[MAX_PATH - 1] = '\0';
    AddProcess(list, entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snapshot);
  // Sorting here lets ids, and then counts, line up with Items position by position.
  std::sort(list.Items.begin(), list.Items.end(),
            [](const TCorvaneProcessInfo& a, const TCorvaneProcessInfo& b) { return a.ProcessId < b.ProcessId; });

  std::vector<std::uint32_t> ids, owners;
  for (const TCorvaneProcessInfo& p : list.Items) ids.push_back(p.ProcessId);
  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  // When the thread snapshot fails, every Threads stays at 0.
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 thread;
  thread.dwSize = sizeof thread;
  for (BOOL ok = Thread32First(snapshot, &thread); ok; ok = Thread32Next(snapshot, &thread))
    owners.push_back(thread.th32OwnerProcessID);
  CloseHandle(snapshot);
  std::vector<std::int32_t> counts;
  CountThreadsByOwner(ids, owners, counts);
  // counts must hold one entry per id, since each item reads counts[i].
  for (std::size_t i = 0; i < list.Items.size(); ++i) list.Items[i].Threads = counts[i];
}

TCorvaneProcessesList& RunningProcesses() {
  static auto* list = new TCorvaneProcessesList();  // outlives the program's static objects
  return *list;
}

}  // namespace cv
