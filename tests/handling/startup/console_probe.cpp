// A plain C++ console program built as our users build theirs: it links the library
// and carries CVDATA, and imports nothing beyond what its C runtime needs. What it
// does is named on its command line:
//   modules   print the DLLs loaded in the process, one base name a line, and exit 0
//   fault     write to address 0x10 (the library reports it), then exit 1
//   exit      exit 0
//   reported  one fault caught and reported, then the DLLs loaded by then, as "modules"
//   printer   the system's default printer, as the program itself finds it
//   loader    start a thread whose start-up (a TLS callback, run under the system
//             loader's lock) reports an exception, then print "reported N"
//   steps N   N faults, each caught and reported; then the time each step of the first
//             and of the last report took (the light-start benchmark reads them)
#include <windows.h>
#include <psapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef CV_PROBE_WITH_LIBRARY
#include "ExceptionLog/handling/ExceptionLog.h"
#endif

namespace {

void PrintLoadedModules() {
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
    std::printf("error: EnumProcessModules failed (%lu)\n", GetLastError());
    return;
  }
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(modules[i], path, sizeof path);
    const char* name = std::strrchr(path, '\\');
    std::string base = name ? name + 1 : path;
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::printf("%s\n", base.c_str());
  }
}

__attribute__((noinline)) void WriteToLowAddress() {
  *reinterpret_cast<volatile int*>(0x10) = 1;
}

#ifdef CV_PROBE_WITH_LIBRARY
// A thread's start runs the program's TLS callbacks while the thread holds the system
// loader's lock: a report made there must not wait for a thread of its own, which
// could not start before the lock is free.
volatile bool g_reportInThreadStart = false;

void NTAPI ReportInThreadStart(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || !g_reportInThreadStart) return;
  g_reportInThreadStart = false;
  try {
    throw std::runtime_error("thrown under the loader's lock");
  } catch (...) {
    cv::HandleExceptionObject(std::current_exception(), 0, cv::DisplayMode::Automatic);
  }
}

DWORD WINAPI DoNothing(void*) { return 0; }

extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK g_probeTlsCallback =
    ReportInThreadStart;

int ReportSteps(int faults) {
  std::vector<std::pair<std::string, double>> first, last;
  for (int i = 0; i < faults; ++i) {
    try {
      WriteToLowAddress();
    } catch (...) {
      cv::HandleExceptionObject(std::current_exception(), 0, cv::DisplayMode::Automatic);
    }
    (i == 0 ? first : last) = cv::LastReportStepTimes();
  }
  if (last.empty()) last = first;
  std::printf("%-16s %10s %10s\n", "step", "first ms", "last ms");
  double a = 0, b = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const double l = i < last.size() ? last[i].second : 0;
    std::printf("%-16s %10.1f %10.1f\n", first[i].first.c_str(), first[i].second, l);
    a += first[i].second;
    b += l;
  }
  std::printf("%-16s %10.1f %10.1f\n", "all steps", a, b);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "exit";
  if (what == "modules") {
    PrintLoadedModules();
    return 0;
  }
  if (what == "printer") {
    // Only the variant without the library imports winspool: the test's reference.
    // Looked up, not imported: the program imports nothing beyond the C runtime.
#ifndef CV_PROBE_WITH_LIBRARY
    using TGetDefaultPrinter = BOOL(WINAPI*)(char*, DWORD*);
    const auto get = reinterpret_cast<TGetDefaultPrinter>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("winspool.drv"), "GetDefaultPrinterA")));
    char name[512] = {};
    DWORD size = sizeof name;
    if (get != nullptr && get(name, &size)) std::printf("%s\n", name);
#endif
    return 0;
  }
#ifdef CV_PROBE_WITH_LIBRARY
  if (what == "reported") {
    try {
      WriteToLowAddress();
    } catch (...) {
      cv::HandleExceptionObject(std::current_exception(), 0, cv::DisplayMode::Automatic);
    }
    PrintLoadedModules();
    return 0;
  }
  if (what == "steps") return ReportSteps(argc > 2 ? std::atoi(argv[2]) : 10);
#endif
#ifdef CV_PROBE_WITH_LIBRARY
  if (what == "loader") {
    g_reportInThreadStart = true;
    HANDLE thread = CreateThread(nullptr, 0, &DoNothing, nullptr, 0, nullptr);
    if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
    std::printf("reported %d\n", cv::HandledErrorCount());
    return 0;
  }
#endif
  if (what == "fault") {
    WriteToLowAddress();
    return 0;
  }
  return 0;
}
