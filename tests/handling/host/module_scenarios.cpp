// The test host's modules scenario: fixture DLLs loaded, freed and changed between
// two faults in one of them, and two children (one nobody may open) that run the
// "child_wait" scenario; the module list's records are traced after each report.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "tests/handling/host/host.h"

namespace host {
namespace {

// The module list's records as the library holds them: handle, record object, file
// time and size, so the test can tell a kept record from a remade one.
void TraceModuleRecords(const std::string& label) {
  std::string line = "records|" + label;
  cv::VisitModules([&line](const cv::TCVModuleRecord& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "|%08X=%p=%04u-%02u-%02u %02u:%02u:%02u", r.Handle, static_cast<const void*>(&r),
                  unsigned(r.Modified.Year), unsigned(r.Modified.Month), unsigned(r.Modified.Day),
                  unsigned(r.Modified.Hour), unsigned(r.Modified.Minute), unsigned(r.Modified.Second));
    line += buf;
  });
  Trace(line);
}

std::string HandleText(HMODULE module) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(module)));
  return buf;
}

constexpr char kChildrenEnd[] = "CorvaneHostChildrenEnd";
// Released once by each child when its three threads run.
constexpr char kChildrenUp[] = "CorvaneHostChildrenUp";

}  // namespace

// A child of the modules scenario: three threads besides its own, all waiting for
// the parent's word (a minute at most). It tells the parent when all three run.
int ChildWaitScenario() {
  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, kChildrenEnd);
  HANDLE running = CreateSemaphoreA(nullptr, 0, 3, nullptr);
  std::thread extra[3];
  for (auto& t : extra)
    t = std::thread([end, running] {
      ReleaseSemaphore(running, 1, nullptr);
      WaitForSingleObject(end, 60000);
    });
  for (int i = 0; i < 3; ++i) WaitForSingleObject(running, 30000);
  if (HANDLE up = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kChildrenUp)) {
    ReleaseSemaphore(up, 1, nullptr);
    CloseHandle(up);
  }
  WaitForSingleObject(end, 60000);
  for (auto& t : extra) t.join();
  CloseHandle(running);
  return 0;
}

namespace {

// Starts the host again as a waiting child; with emptyDacl nobody may open it.
PROCESS_INFORMATION StartChild(bool emptyDacl) {
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string commandLine = "\"" + std::string(exe) + "\" child_wait \"" + g_folder + "\"";
  SECURITY_DESCRIPTOR sd;
  ACL acl;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (emptyDacl && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
      InitializeAcl(&acl, sizeof acl, ACL_REVISION) && SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE))
    sa.lpSecurityDescriptor = &sd;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, commandLine.data(), emptyDacl ? &sa : nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    Trace("no_child|" + std::to_string(GetLastError()));
  return pi;
}

extern "C" void __register_frame_info(const void*, void*);

// The fixture DLLs carry their own static copy of the unwinder, whose frame tables
// the program's copy cannot see: an exception raised at a fault inside one could not
// pass the DLL's frame, and the program would end. So the program's unwinder is given
// the DLL's ".eh_frame" section (its long name is in the file's string table).
void RegisterDllFrames(HMODULE dll) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(dll, path, MAX_PATH);
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return;
  std::string file;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.append(chunk, n);
  std::fclose(f);
  const auto at = [&file](std::size_t offset, std::size_t n) -> const char* {
    return offset + n <= file.size() ? file.data() + offset : nullptr;
  };
  std::uint32_t pe = 0, symbols = 0, symbolCount = 0;
  std::uint16_t sections = 0, optionalSize = 0;
  if (!at(0x3C, 4)) return;
  std::memcpy(&pe, at(0x3C, 4), 4);
  if (!at(pe, 24)) return;
  std::memcpy(&sections, at(pe + 6, 2), 2);
  std::memcpy(&symbols, at(pe + 12, 4), 4);
  std::memcpy(&symbolCount, at(pe + 16, 4), 4);
  std::memcpy(&optionalSize, at(pe + 20, 2), 2);
  const std::size_t strings = static_cast<std::size_t>(symbols) + symbolCount * 18u;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const char* header = at(pe + 24 + optionalSize + i * 40u, 40);
    if (header == nullptr) return;
    std::string name(header, strnlen(header, 8));
    if (name.size() > 1 && name[0] == '/' && at(strings + std::atoi(name.c_str() + 1), 1))
      name = at(strings + std::atoi(name.c_str() + 1), 1);
    if (name != ".eh_frame") continue;
    std::uint32_t rva = 0;
    std::memcpy(&rva, header + 12, 4);
    static char objects[8][64];  // the unwinder's bookkeeping for each registered table
    static int used = 0;
    if (used < 8) __register_frame_info(reinterpret_cast<const char*>(dll) + rva, objects[used++]);
    return;
  }
}

// Loads the fixture DLLs (one freed again at once), starts two children, and faults
// in the described DLL twice: before the second fault one DLL is freed and another's
// file time moved. The records are traced after each report.
int ModulesScenario(THostApplication& app) {
  HMODULE described = LoadLibraryA("corvane_fixture_described.dll");
  HMODULE zero = LoadLibraryA("corvane_fixture_zero.dll");
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string plainSource(exe);
  plainSource = plainSource.substr(0, plainSource.find_last_of('\\') + 1) + "corvane_fixture_plain.dll";
  const std::string plainCopy = g_folder + "\\corvane_fixture_plain.dll";
  CopyFileA(plainSource.c_str(), plainCopy.c_str(), FALSE);
  HMODULE plain = LoadLibraryA(plainCopy.c_str());
  HMODULE freed = LoadLibraryA("corvane_fixture_freed.dll");
  const auto fault =
      reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(described, "CorvaneModuleFault")));
  if (described == nullptr || zero == nullptr || plain == nullptr || freed == nullptr || fault == nullptr) {
    Trace("no_fixture|" + std::to_string(GetLastError()));
    return 1;
  }
  RegisterDllFrames(described);
  Trace("dlls|" + HandleText(described) + "|" + HandleText(zero) + "|" + HandleText(plain) + "|" + HandleText(freed));
  FreeLibrary(freed);

  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, kChildrenEnd);
  HANDLE up = CreateSemaphoreA(nullptr, 0, 2, kChildrenUp);
  const PROCESS_INFORMATION raised = StartChild(false);
  const PROCESS_INFORMATION closed = StartChild(true);
  // Wine ignores the priority given at creation; set afterwards it holds.
  SetPriorityClass(raised.hProcess, ABOVE_NORMAL_PRIORITY_CLASS);
  Trace("children|" + std::to_string(raised.dwProcessId) + "|" + std::to_string(closed.dwProcessId) + "|" +
        std::to_string(GetCurrentProcessId()));
  // The children's threads are up: each child says so once (30 s at most each).
  for (const PROCESS_INFORMATION& pi : {raised, closed})
    if (pi.hProcess != nullptr) WaitForSingleObject(up, 30000);
  CloseHandle(up);

  // Between the two clicks the plain DLL's file gets another time (it is a copy in the
  // run folder) and the zero-version DLL goes.
  char plainPath[MAX_PATH] = {};
  GetModuleFileNameA(plain, plainPath, MAX_PATH);
  int clicks = 0;
  RunWindow(app, 2, [&] {
    if (++clicks == 1) fault(1);
    TraceModuleRecords("first");
    FreeLibrary(zero);
    HANDLE file = CreateFileA(plainPath, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A day and a second earlier: an odd second, which the 2-second form rounds down.
    FILETIME ft{};
    BOOL set = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &ft);
    ULARGE_INTEGER t{{ft.dwLowDateTime, ft.dwHighDateTime}};
    t.QuadPart -= (86400ull + 1) * 10000000ull;
    ft = FILETIME{t.LowPart, t.HighPart};
    set = set && SetFileTime(file, nullptr, nullptr, &ft);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    Trace(std::string("moved|") + (set ? "1" : "0"));
    fault(2);
  });
  TraceModuleRecords("second");

  SetEvent(end);
  for (const PROCESS_INFORMATION& pi : {raised, closed}) {
    if (pi.hProcess == nullptr) continue;
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(end);
  return 0;
}

int Modules(THostApplication& app) { return ModulesScenario(app); }

}  // namespace

THostScenarioTable ModuleScenarios() {
  static constexpr THostScenario kScenarios[] = {
      {"modules", Modules},
  };
  return Table(kScenarios);
}

}  // namespace host
