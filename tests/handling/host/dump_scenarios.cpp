// The test host's minidump scenarios: an access violation three calls deep, clicked in
// a window while a second thread is busy, with sending on so the report's archive
// carries "BugReport.dmp" (tests/handling/dump_archive.sh opens it with lldb).
//   dump        the kind the module's CVEXT names
//   dump_heap   the program sets the kind with the heap before the fault
//   dump_freeze the main thread spins in one function until the freeze watchdog's
//               report has made its archive ("spin|<address of the function>")
//   dump_dwarf  no dump; what the resolver says of a function of each DWARF fixture DLL
//               ("resolved|<dwarf version>|<detail>|<unit>|<procedure>|<line>"), then
//               a fault inside the DWARF 4 one, whose report names it
// Writes "busy|<thread id>", "main|<thread id>" and "fault|<address of the faulting
// function>" to trace.txt.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Application.h"
#include "runtime/Controls.h"

namespace {

std::string g_dumpFolder;

void DumpTrace(const std::string& line) {
  if (FILE* f = std::fopen((g_dumpFolder + "\\trace.txt").c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

volatile int* volatile g_nowhere = reinterpret_cast<int*>(0x10);
int (*volatile g_level2)(int);
int (*volatile g_level3)(int);

// Three calls deep, each through a volatile pointer so none is inlined or merged.
__attribute__((noinline)) int DumpFaultLevel3(int v) {
  *g_nowhere = v;
  return v + 3;
}
__attribute__((noinline)) int DumpFaultLevel2(int v) { return g_level3(v + 1) + 2; }
__attribute__((noinline)) int DumpFaultLevel1(int v) { return g_level2(v + 1) + 1; }

std::atomic<bool> g_busyStop{false};

// The second thread: busy on its own stack until the window closes.
DWORD WINAPI DumpBusyThread(void*) {
  volatile unsigned n = 0;
  while (!g_busyStop) n = n + 1;
  return 0;
}

class TDumpApplication : public Application {
 public:
  void ShowException(const std::exception& E) override { DumpTrace(std::string("toolkit|") + E.what()); }
};

constexpr UINT kDumpClick = WM_APP + 11;

class TDumpForm : public Form {
 public:
  TDumpForm() : Form("TDumpForm", "Corvane dump host", 60, 60, 300, 160), Crash(*this, 101, 10, 10, 120, 30, "Crash") {}
  Button Crash;

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override {
    if (Msg == kDumpClick) {
      SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    return Form::WndProc(Msg, WParam, LParam);
  }
};

// Spins without calling anything (so the frozen thread's instruction pointer lies in
// this function) until the report's archive appears in the temporary folder, at most
// 60 seconds.
std::atomic<bool> g_archiveMade{false};
__attribute__((noinline)) void DumpSpinUntilReported() {
  volatile unsigned n = 0;
  while (!g_archiveMade) n = n + 1;
}

// Ends the spin once "BugReport.zip" stands in a folder matching *folders.
DWORD WINAPI WatchForArchive(void* p) {
  const std::string& folders = *static_cast<const std::string*>(p);
  for (int i = 0; i < 600 && !g_archiveMade; ++i) {
    Sleep(100);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(folders.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    FindClose(h);
    const std::string zip = folders.substr(0, folders.size() - 9) + found.cFileName + "\\BugReport.zip";
    if (GetFileAttributesA(zip.c_str()) != INVALID_FILE_ATTRIBUTES) {
      // Written whole once nobody holds it open for writing: an open that lets others
      // read only succeeds then (a reader's open, sharing reading, is not disturbed).
      for (int j = 0; j < 600; ++j) {
        HANDLE whole = CreateFileA(zip.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (whole != INVALID_HANDLE_VALUE) {
          CloseHandle(whole);
          break;
        }
        Sleep(50);
      }
      break;
    }
  }
  g_archiveMade = true;
  return 0;
}

int FreezeScenario() {
  DumpTrace("spin|" + std::to_string(reinterpret_cast<std::uintptr_t>(&DumpSpinUntilReported)));
  DumpTrace("main|" + std::to_string(GetCurrentThreadId()));
  char temp[MAX_PATH] = {};
  GetEnvironmentVariableA("TEMP", temp, MAX_PATH);
  const std::string pattern = std::string(temp) + "\\Corvane_*";
  HANDLE watcher = CreateThread(nullptr, 0, WatchForArchive, const_cast<std::string*>(&pattern), 0, nullptr);
  TDumpApplication app;
  TDumpForm form;
  form.Crash.OnClick = [](Control*) { DumpSpinUntilReported(); };
  form.Show();
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) {
    options->SetFreezeTimeout(4);
    options->SetFreezeActivate(true);
  }
  PostMessageA(form.Handle(), kDumpClick, 0, 0);
  app.Run(form);
  WaitForSingleObject(watcher, 70000);
  CloseHandle(watcher);
  DumpTrace("closed");
  return 0;
}

// Resolves a function of each fixture DLL, then faults in the DWARF 4 one.
int DwarfScenario() {
  cv::SetMiniDumpKind(cv::TMiniDumpKind::None);
  int (*fault)(int) = nullptr;
  for (const char* version : {"4", "5"}) {
    HMODULE dll = LoadLibraryA((std::string("corvane_fixture_dwarf") + version + ".dll").c_str());
    const auto inner = reinterpret_cast<void* (*)()>(
        reinterpret_cast<void*>(dll != nullptr ? GetProcAddress(dll, "DwarfFixtureInnerAddress") : nullptr));
    if (inner == nullptr) {
      DumpTrace(std::string("no_fixture|") + version + "|" + std::to_string(GetLastError()));
      return 1;
    }
    const cv::TCVLocationInfo at = cv::GetLocationInfo(
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(inner())), GetCurrentThreadId(), 1, 0);
    DumpTrace(std::string("resolved|") + version + "|" + std::to_string(at.Detail) + "|" + at.UnitName + "|" +
              at.ProcName + "|" + std::to_string(at.Line));
    if (std::string(version) == "4")
      fault = reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(dll, "DwarfFixtureFault")));
  }
  TDumpApplication app;
  TDumpForm form;
  static int (*s_fault)(int) = fault;
  form.Crash.OnClick = [](Control*) { s_fault(1); };
  form.Show();
  PostMessageA(form.Handle(), kDumpClick, 0, 0);
  app.Run(form);
  DumpTrace("closed");
  return 0;
}

}  // namespace

int DumpScenario(const std::string& scenario, const std::string& folder) {
  g_dumpFolder = folder;
  if (scenario == "dump_dwarf") return DwarfScenario();
  if (scenario == "dump_freeze") return FreezeScenario();
  g_level2 = &DumpFaultLevel2;
  g_level3 = &DumpFaultLevel3;
  if (scenario == "dump_heap") cv::SetMiniDumpKind(cv::TMiniDumpKind::WithHeap);
  DumpTrace("dump_kind|" + std::string(cv::MiniDumpKindName(cv::MiniDumpKind())));
  DWORD busyId = 0;
  HANDLE busy = CreateThread(nullptr, 0, DumpBusyThread, nullptr, 0, &busyId);
  DumpTrace("busy|" + std::to_string(busyId));
  DumpTrace("main|" + std::to_string(GetCurrentThreadId()));
  DumpTrace("fault|" + std::to_string(reinterpret_cast<std::uintptr_t>(&DumpFaultLevel3)));
  TDumpApplication app;
  TDumpForm form;
  form.Crash.OnClick = [](Control*) { DumpFaultLevel1(1); };
  form.Show();
  PostMessageA(form.Handle(), kDumpClick, 0, 0);
  app.Run(form);
  g_busyStop = true;
  WaitForSingleObject(busy, 10000);
  CloseHandle(busy);
  DumpTrace("closed");
  return 0;
}
