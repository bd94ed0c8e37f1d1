// Not a test: prints what the minidump costs a report, and the system's symbol engine
// against the debug block. Under Wine, from the folder of the fixture DLLs:
//   tools/setup/wine-run.sh build/target/tests/handling/dump_bench.exe [FOLDER]
// 1. From a fault three calls deep to its report with sending on (the log, the archive):
//    milliseconds, median of several faults, without a dump, with the small one and
//    with the heap (16 MB of it filled), and each dump's size.
// 2. Resolving 64 code addresses that have a line: of a DLL with only its DWARF 4
//    through the symbol engine (the first 64, which load the engine and the module,
//    and again), against 64 of this program through its debug block.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/report/archive/MiniDump.h"
#include "ExceptionLog/send/delivery/ReportFolder.h"
#include "tests/handling/bench/FaultToReport.h"

namespace {

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return 1e3 * double(t.QuadPart) / double(f.QuadPart);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long long FileSize(const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &d)) return -1;
  return (static_cast<long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// 64 addresses spread over a module's first code section.
std::vector<std::uint32_t> CodeAddresses(HMODULE module) {
  const auto base = reinterpret_cast<const std::uint8_t*>(module);
  std::uint32_t nt = 0, codeSize = 0;
  std::memcpy(&nt, base + 0x3C, 4);
  std::memcpy(&codeSize, base + nt + 0x1C, 4);  // SizeOfCode
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 64; ++i)
    out.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)) + 0x1000 + codeSize / 64 * i + 7);
  return out;
}

double ResolveMs(const std::vector<std::uint32_t>& addresses, int& lines) {
  lines = 0;
  const double a = Now();
  for (std::uint32_t at : addresses)
    if (cv::GetLocationInfo(at, GetCurrentThreadId(), 1, 0).Detail == 4) ++lines;
  return Now() - a;
}

}  // namespace

int main(int argc, char** argv) {
  if (cv::LibraryState() != cv::TLibraryState::Active) {
    std::printf("the library is not active: the program carries no CVDATA\n");
    return 1;
  }
  if (argc > 1) cv::RunningOptions()->SetLogFolder(argv[1]);
  cv::RunningOptions()->SetLogOptions(0x20);
  const std::string dump = cv::PathInFolder(cv::ReportFilesFolder(), cv::kMiniDumpFileName);

  // Some heap for the dump that takes it.
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < 16; ++i) {
    heap.emplace_back(new char[1 << 20]);
    std::memset(heap.back().get(), i + 1, 1 << 20);
  }
  double baseline = 0;
  for (cv::TMiniDumpKind kind : {cv::TMiniDumpKind::None, cv::TMiniDumpKind::Small, cv::TMiniDumpKind::WithHeap}) {
    cv::SetMiniDumpKind(kind);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(bench::MillisecondsToReport());
    const double median = Median(times);
    if (kind == cv::TMiniDumpKind::None) baseline = median;
    std::printf("fault to report with sending, dump %-5s: median %7.1f ms (ratio %.2f), dump %lld bytes\n",
                std::string(cv::MiniDumpKindName(kind)).c_str(), median, median / baseline,
                kind == cv::TMiniDumpKind::None ? 0LL : FileSize(dump));
  }

  HMODULE dll = LoadLibraryA("corvane_fixture_dwarf4.dll");
  if (dll == nullptr) {
    std::printf("corvane_fixture_dwarf4.dll not found: run from the folder of the test host\n");
    return 0;
  }
  int engineLines = 0, blockLines = 0;
  // Addresses with a line each: inside the DLL's two functions with DWARF, and those of
  // this program's code the debug block names to the line.
  const auto inner = reinterpret_cast<void* (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "DwarfFixtureInnerAddress")));
  const auto outer = reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, "DwarfFixtureFault"));
  std::vector<std::uint32_t> dllAddresses, ownAddresses;
  for (std::uint32_t i = 0; i < 64; ++i)
    dllAddresses.push_back(static_cast<std::uint32_t>((i % 2 ? outer : reinterpret_cast<std::uintptr_t>(inner())) + i / 2 % 4));
  for (std::uint32_t at : CodeAddresses(GetModuleHandleA(nullptr)))
    if (cv::GetLocationInfo(at, GetCurrentThreadId(), 1, 0).Detail == 4) ownAddresses.push_back(at);
  for (std::size_t i = 0; ownAddresses.size() < 64 && i < ownAddresses.size(); ++i) ownAddresses.push_back(ownAddresses[i]);
  const double first = ResolveMs(dllAddresses, engineLines);
  const double again = ResolveMs(dllAddresses, engineLines);
  const double block = ResolveMs(ownAddresses, blockLines);
  std::printf("64 addresses through the symbol engine: first %.2f ms, again %.2f ms (%d with a line)\n", first, again,
              engineLines);
  std::printf("64 addresses through the debug block:    %.2f ms (%d with a line); engine/block %.1f (first %.1f)\n",
              block, blockLines, again / block, first / block);
  return 0;
}
