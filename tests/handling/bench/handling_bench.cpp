// Not a test: prints what the library costs a program. Under Wine:
//   tools/setup/wine-run.sh build/target/tests/handling/handling_bench.exe [FOLDER]
// 1. A throw caught one and ten frames up, with the library active (its raise-time
//    detour of the throw in place) against inactive (the same process after the
//    manager has been stopped): nanoseconds per throw, best of several batches.
// 2. From a fault three calls deep to the report written in the log: milliseconds,
//    median of several faults.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionLog/handling/ExceptionLog.h"
#include "tests/handling/bench/FaultToReport.h"

namespace {

volatile int g_sink = 0;

__attribute__((noinline)) void Thrower(int depth) {
  if (depth > 1) {
    Thrower(depth - 1);
    g_sink = g_sink + 1;  // keeps the frame from becoming a tail call
    return;
  }
  throw std::runtime_error("bench");
}

double NanosecondsPerThrow(int depth, int throws) {
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  for (int i = 0; i < throws; ++i) {
    try {
      Thrower(depth);
    } catch (const std::runtime_error&) {
      g_sink = g_sink + 1;
    }
  }
  QueryPerformanceCounter(&b);
  return 1e9 * double(b.QuadPart - a.QuadPart) / double(f.QuadPart) / throws;
}

double Best(int depth) {
  double best = 1e300;
  for (int batch = 0; batch < 7; ++batch) best = std::min(best, NanosecondsPerThrow(depth, 2000));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (cv::LibraryState() != cv::TLibraryState::Active) {
    std::printf("the library is not active: the program carries no CVDATA\n");
    return 1;
  }
  if (argc > 1) cv::RunningOptions()->SetLogFolder(argv[1]);
  // Every fault is a new error, so each one is stored (no duplicate counting).
  cv::RunningOptions()->SetLogOptions(0x20);

  std::vector<double> report;
  for (int i = 0; i < 9; ++i) report.push_back(bench::MillisecondsToReport());
  std::sort(report.begin(), report.end());

  const double active1 = Best(1), active10 = Best(10);
  cv::StopExceptionManager();
  const double inactive1 = Best(1), inactive10 = Best(10);

  std::printf("throw caught 1 frame up:   active %8.0f ns, inactive %8.0f ns, ratio %.2f\n", active1, inactive1,
              active1 / inactive1);
  std::printf("throw caught 10 frames up: active %8.0f ns, inactive %8.0f ns, ratio %.2f\n", active10, inactive10,
              active10 / inactive10);
  std::printf("fault 3 calls deep to report in the log: median %.1f ms (min %.1f, max %.1f, %zu faults)\n",
              report[report.size() / 2], report.front(), report.back(), report.size());
  std::printf("log: %s\n", cv::RunningLogFileName().c_str());
  return 0;
}
