// Not a test: prints what the leak tracking costs a program. Under Wine:
//   tools/setup/wine-run.sh build/target/tests/handling/leaks_bench.exe [ROUNDS]
// The program built with tracking on (leaks_bench.exe, every free checked) starts
// its twins built with tracking off (leaks_bench_off.exe) and with tracking on but
// no checks of the frees (leaks_bench_nocheck.exe) and itself, one after the other,
// ROUNDS times each (3 unless told), alternating, so all see the same state of the
// machine. Each child runs three workloads and hands back its figures; the parent
// prints each workload's median in milliseconds with the ratios against off, and the
// private bytes with the map alive, with the extra bytes per live block.
//   pairs:   400,000 malloc(32)/free pairs
//   map:     a std::map<int, int> of 1,000,000 entries, filled and destroyed
//   threads: two threads of 200,000 new/delete of 48 bytes each
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ExceptionLog/core/leaks/Leaks.h"

namespace {

void* volatile g_sink;

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

struct TFigures {
  double Pairs = 0, Map = 0, Threads = 0;
  double PeakPrivate = 0;
};

TFigures RunWorkloads() {
  TFigures f;
  double t = Now();
  for (int i = 0; i < 400000; ++i) {
    void* p = std::malloc(32);
    g_sink = p;
    std::free(p);
  }
  f.Pairs = Now() - t;
  t = Now();
  {
    std::map<int, int> m;
    for (int i = 0; i < 1000000; ++i) m.emplace(i, i);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
      f.PeakPrivate = static_cast<double>(pmc.PagefileUsage);  // the private bytes now
  }
  f.Map = Now() - t;
  t = Now();
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([] {
      for (int i = 0; i < 200000; ++i) {
        auto* p = new char[48];
        g_sink = p;
        delete[] p;
      }
    });
  for (std::thread& th : threads) th.join();
  f.Threads = Now() - t;
  return f;
}

bool RunChild(const std::string& exe, TFigures& f) {
  char folder[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, folder, MAX_PATH);
  std::string path = folder;
  path = path.substr(0, path.find_last_of("\\/") + 1) + exe;
  std::string tmp = path + ".figures.txt";
  std::string command = "\"" + path + "\" child \"" + tmp + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  FILE* in = std::fopen(tmp.c_str(), "r");
  if (in == nullptr) return false;
  const bool ok = std::fscanf(in, "%lf %lf %lf %lf", &f.Pairs, &f.Map, &f.Threads, &f.PeakPrivate) == 4;
  std::fclose(in);
  std::remove(tmp.c_str());
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "child") {
    const TFigures f = RunWorkloads();
    if (FILE* out = std::fopen(argv[2], "w")) {
      std::fprintf(out, "%f %f %f %f\n", f.Pairs, f.Map, f.Threads, f.PeakPrivate);
      std::fclose(out);
    }
    return 0;
  }
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("leak tracking here: %s\n", cv::LeakTrackingActive() ? "on" : "off");
  std::vector<TFigures> on, off, nocheck;
  for (int r = 0; r < rounds; ++r) {
    TFigures a, b, c;
    if (!RunChild("leaks_bench_off.exe", b) || !RunChild("leaks_bench.exe", a) ||
        !RunChild("leaks_bench_nocheck.exe", c)) {
      std::printf("a child failed\n");
      return 1;
    }
    off.push_back(b);
    on.push_back(a);
    nocheck.push_back(c);
    std::printf("round %d: off %.0f/%.0f/%.0f ms, on %.0f/%.0f/%.0f ms, on without checks %.0f/%.0f/%.0f ms\n", r + 1,
                b.Pairs, b.Map, b.Threads, a.Pairs, a.Map, a.Threads, c.Pairs, c.Map, c.Threads);
  }
  const auto column = [](const std::vector<TFigures>& v, double TFigures::*field) {
    std::vector<double> x;
    for (const TFigures& f : v) x.push_back(f.*field);
    return Median(x);
  };
  const struct {
    const char* name;
    double TFigures::*field;
  } rows[] = {{"400k malloc/free pairs", &TFigures::Pairs},
              {"1M-entry std::map", &TFigures::Map},
              {"2 threads x 200k new/delete", &TFigures::Threads}};
  std::printf("%-30s %9s %9s %8s %9s %8s\n", "workload (median ms)", "off", "on", "on/off", "nocheck", "nc/off");
  for (const auto& row : rows) {
    const double a = column(off, row.field), b = column(on, row.field), c = column(nocheck, row.field);
    std::printf("%-30s %9.1f %9.1f %7.2fx %9.1f %7.2fx\n", row.name, a, b, a > 0 ? b / a : 0, c, a > 0 ? c / a : 0);
  }
  const double pOff = column(off, &TFigures::PeakPrivate), pOn = column(on, &TFigures::PeakPrivate);
  std::printf("private bytes with the map: off %.1f MB, on %.1f MB (%.2fx), %.1f extra bytes per live block\n",
              pOff / 1048576, pOn / 1048576, pOff > 0 ? pOn / pOff : 0, (pOn - pOff) / 1000000.0);
  return 0;
}
