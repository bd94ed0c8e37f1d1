// Not a test: what the modules list, the processes list and the system items cost a
// report, against plain loops over the same system calls (process status, version
// resource, directory search, tool help) measured in the same run. Run as
//   wine-run.sh modules_bench.exe [ROUNDS]
// It measures the process as it is, then with 100 more DLLs (copies of one fixture
// DLL in a temporary folder) and 20 sleeping children (this program again), and prints
// milliseconds and ratios. A repeated module refresh only asks which modules are
// loaded; the plain loop reads every file again each time.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/ProcessList.h"
#include "ExceptionLog/debug/snapshot/SystemInfo.h"

namespace {

double Milliseconds(const std::function<void()>& work, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

// What a report needs of one file, asked without any list: version resource
// (fixed part and description), size and time.
std::size_t PlainFileFacts(const char* path) {
  std::size_t bytes = 0;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size != 0) {
    std::vector<char> data(size);
    if (GetFileVersionInfoA(path, 0, size, data.data())) {
      void* value = nullptr;
      UINT len = 0;
      VerQueryValueA(data.data(), "\\", &value, &len);
      VerQueryValueA(data.data(), "\\StringFileInfo\\040904E4\\FileDescription", &value, &len);
      bytes += len;
    }
  }
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    FILETIME local;
    WORD date, time;
    FileTimeToLocalFileTime(&found.ftLastWriteTime, &local);
    FileTimeToDosDateTime(&local, &date, &time);
    bytes += found.nFileSizeLow;
  }
  return bytes;
}

void PlainModulesLoop() {
  HMODULE modules[4096];
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 4096; ++i) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(modules[i], path, MAX_PATH);
    PlainFileFacts(path);
  }
}

void PlainProcessesLoop() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  std::vector<DWORD> ids;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    char path[MAX_PATH] = {};
    if (GetModuleFileNameExA(process, nullptr, path, MAX_PATH) != 0) PlainFileFacts(path);
    GetPriorityClass(process);
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(process, &counters, sizeof counters);
    ids.push_back(entry.th32ProcessID);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 thread;
  thread.dwSize = sizeof thread;
  std::vector<int> counts(ids.size());
  for (BOOL ok = Thread32First(snapshot, &thread); ok; ok = Thread32Next(snapshot, &thread))
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == thread.th32OwnerProcessID) ++counts[i];
  CloseHandle(snapshot);
}

std::size_t SystemItems() {
  std::size_t n = 0;
  for (const std::string& s :
       {cv::UserIdText(), cv::RegisteredOwnerText(), cv::RegisteredCompanyText(), cv::PrivilegesText(),
        cv::ComputerNameText(), cv::TotalMemoryText(), cv::FreeMemoryText(), cv::TotalDiskText("C:\\x"),
        cv::FreeDiskText("C:\\x"), cv::SystemUpTimeText(), cv::ProcessorNameText(), cv::DisplayModeNow(),
        cv::DisplayDpiText(), cv::VideoCardNow(), cv::DefaultPrinterText(), cv::OsTypeText(), cv::OsBuildNumberText(),
        cv::OsUpdateText(), cv::SystemLanguage(), cv::SystemCharsetText()})
    n += s.size();
  const cv::TNetworkTexts network = cv::NetworkNow();
  return n + network.IpAddress.size();
}

void Measure(const char* label, int rounds) {
  // "first": the modules loaded since the last refresh are registered (all of them in
  // the first measure, the 100 copies in the second).
  const double firstRefresh = Milliseconds([] { cv::RefreshModules(); }, 1);
  std::size_t modules = 0;
  cv::VisitModules([&modules](const cv::TCVModuleRecord&) { ++modules; });
  const double repeatRefresh = Milliseconds([] { cv::RefreshModules(); }, rounds);
  const double plainModules = Milliseconds(&PlainModulesLoop, rounds);
  const double drop = Milliseconds([] { cv::DropChangedModules(); }, rounds);
  cv::TCorvaneProcessesList list;
  const double processes = Milliseconds([&list] { cv::RefreshProcesses(list); }, rounds);
  const double plainProcesses = Milliseconds(&PlainProcessesLoop, rounds);
  const double firstSystem = Milliseconds([] { SystemItems(); }, 1);
  const double repeatSystem = Milliseconds([] { SystemItems(); }, rounds);
  std::printf("%s: %zu modules, %zu processes listed\n", label, modules, list.Items.size());
  std::printf("  RefreshModules first    %8.2f ms   plain loop %8.2f ms   ratio %.2f\n", firstRefresh, plainModules,
              firstRefresh / plainModules);
  std::printf("  RefreshModules repeated %8.2f ms   plain loop %8.2f ms   ratio %.3f (of first %.3f)\n",
              repeatRefresh, plainModules, repeatRefresh / plainModules, repeatRefresh / firstRefresh);
  std::printf("  DropChangedModules      %8.2f ms   plain loop %8.2f ms   ratio %.3f\n", drop, plainModules,
              drop / plainModules);
  std::printf("  RefreshProcesses        %8.2f ms   plain loop %8.2f ms   ratio %.2f\n", processes, plainProcesses,
              processes / plainProcesses);
  std::printf("  system items first      %8.2f ms   repeated %8.2f ms   ratio %.2f\n", firstSystem, repeatSystem,
              repeatSystem / firstSystem);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sleep") {
    Sleep(120000);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  cv::NoteStartTime();
  Measure("this process", rounds);

  // 100 more DLLs, copies of the fixture under their own names.
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  const std::filesystem::path copies = std::filesystem::temp_directory_path() / "cv_modules_bench";
  std::error_code ec;
  std::filesystem::create_directories(copies, ec);
  std::vector<HMODULE> loaded;
  for (int i = 0; i < 100; ++i) {
    const std::filesystem::path copy = copies / ("cv_bench_" + std::to_string(i) + ".dll");
    std::filesystem::copy_file(folder / "corvane_fixture_described.dll", copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (HMODULE m = LoadLibraryA(copy.string().c_str())) loaded.push_back(m);
  }
  // 20 sleeping children.
  std::vector<PROCESS_INFORMATION> children;
  for (int i = 0; i < 20; ++i) {
    std::string commandLine = "\"" + std::string(exe) + "\" sleep";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      children.push_back(pi);
  }
  Sleep(2000);
  char label[64];
  std::snprintf(label, sizeof label, "with %zu more DLLs and %zu children", loaded.size(), children.size());
  Measure(label, rounds);

  for (const PROCESS_INFORMATION& pi : children) {
    TerminateProcess(pi.hProcess, 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  for (HMODULE m : loaded) FreeLibrary(m);
  std::filesystem::remove_all(copies, ec);
  return 0;
}
