// Not a test: prints what the thread tracking and the freeze watchdog cost a
// program. Under Wine:
//   tools/setup/wine-run.sh build/target/tests/handling/threads_bench.exe create [N]
//   tools/setup/wine-run.sh build/target/tests/handling/threads_bench_nodata.exe create [N]
//   tools/setup/wine-run.sh build/target/tests/handling/threads_bench.exe idle [SECONDS] [nowatchdog]
// create: N threads (10,000 unless told) created and joined one after the other,
//   once through CreateThread and once through std::thread, in milliseconds; with
//   the data the tracking's patches are in place, then the same again after the
//   tracking has been stopped (the patches pass every call straight through), in
//   alternating rounds. The build without data never installs them: the baseline.
// idle: a window and its message loop for SECONDS (60 unless told), then the CPU
//   time the process used, as a share of one core. With "nowatchdog" the watchdog is
//   switched off first. The watchdog's messages also cost the system's side of the
//   message exchange (the Wine server under Wine), which no process time shows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ExceptionLog/core/threads/FreezeWatchdog.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/handling/ExceptionLog.h"

namespace {

DWORD WINAPI Nothing(void*) { return 0; }

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(f.QuadPart);
}

struct TTimes {
  double CreateThreadMs = 0, StdThreadMs = 0;
};

void CreateAndJoin(int n, TTimes& times) {
  LARGE_INTEGER a, b, c;
  QueryPerformanceCounter(&a);
  for (int i = 0; i < n; ++i) {
    HANDLE h = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    if (h == nullptr) {
      std::printf("CreateThread failed at %d\n", i);
      std::exit(1);
    }
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  QueryPerformanceCounter(&b);
  for (int i = 0; i < n; ++i) std::thread([] {}).join();
  QueryPerformanceCounter(&c);
  times.CreateThreadMs += Milliseconds(a, b);
  times.StdThreadMs += Milliseconds(b, c);
}

void Print(const char* label, const TTimes& t, int n) {
  std::printf("%-34s CreateThread %8.1f ms  std::thread %8.1f ms  (%d each)\n", label, t.CreateThreadMs,
              t.StdThreadMs, n);
}

// With the tracking, rounds of n/10 threads alternate between the patches at work
// and the patches passing through, so that the machine's other load falls on both.
int Create(int n) {
  if (!cv::ThreadTrackingStarted()) {
    TTimes none;
    CreateAndJoin(n, none);
    Print("library without data (no patches):", none, n);
    return 0;
  }
  TTimes on, off;
  const int rounds = 10;
  for (int r = 0; r < rounds; ++r) {
    cv::StartThreadTracking();
    CreateAndJoin(n / rounds, on);
    cv::StopThreadTracking();
    CreateAndJoin(n / rounds, off);
  }
  Print("tracking on:", on, n);
  Print("tracking stopped (pass-through):", off, n);
  std::printf("ratio on/stopped: CreateThread %.3f  std::thread %.3f\n", on.CreateThreadMs / off.CreateThreadMs,
              on.StdThreadMs / off.StdThreadMs);
  return 0;
}

LRESULT CALLBACK IdleWindowProc(HWND wnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_TIMER) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(wnd, msg, w, l);
}

double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
}

int Idle(int seconds, bool watchdog) {
  if (!watchdog) {
    if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) options->SetFreezeActivate(false);
  }
  WNDCLASSA wc = {};
  wc.lpfnWndProc = IdleWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "ThreadsBenchIdle";
  RegisterClassA(&wc);
  HWND wnd = CreateWindowA("ThreadsBenchIdle", "idle", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                           nullptr, wc.hInstance, nullptr);
  // Start-up is over once the window shows: measure from here.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  const double cpu0 = ProcessCpuMs();
  const ULONGLONG t0 = GetTickCount64();
  SetTimer(wnd, 1, static_cast<UINT>(seconds) * 1000u, nullptr);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  const double cpu = ProcessCpuMs() - cpu0;
  const double wall = static_cast<double>(GetTickCount64() - t0);
  std::printf("idle %d s, watchdog %s: %.1f ms CPU = %.3f%% of one core\n", seconds,
              cv::FreezeWatchdogRunning() ? "running" : "off", cpu, 100.0 * cpu / wall);
  DestroyWindow(wnd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "create";
  if (mode == "create") return Create(argc > 2 ? std::atoi(argv[2]) : 10000);
  if (mode == "idle")
    return Idle(argc > 2 ? std::atoi(argv[2]) : 60, !(argc > 3 && std::string(argv[3]) == "nowatchdog"));
  std::fprintf(stderr, "usage: threads_bench create [N] | idle [SECONDS] [nowatchdog]\n");
  return 2;
}
