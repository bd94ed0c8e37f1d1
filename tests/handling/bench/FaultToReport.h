// The benchmarks' fault: a write to address 0x10 three calls deep, and the time from
// it to its report (the handling of the exception object the fault became).
#pragma once

#include <windows.h>

#include <exception>

#include "ExceptionLog/handling/ExceptionLog.h"

namespace bench {

inline volatile int g_sink = 0;
inline volatile int* volatile g_bad = reinterpret_cast<int*>(0x10);
__attribute__((noinline)) inline void Level3() { *g_bad = 1; }
__attribute__((noinline)) inline void Level2() {
  Level3();
  g_sink = g_sink + 1;
}
__attribute__((noinline)) inline void Level1() {
  Level2();
  g_sink = g_sink + 1;
}

inline double MillisecondsToReport() {
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  try {
    Level1();
  } catch (...) {
    cv::HandleExceptionObject(std::current_exception(), 0, cv::DisplayMode::Automatic);
  }
  QueryPerformanceCounter(&b);
  return 1e3 * double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
}

}  // namespace bench
