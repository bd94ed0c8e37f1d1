// Not a test: the leak benchmark's three workloads as a plain Linux program, so that
// leaks_anchors.sh can time them plain, under LeakSanitizer and under heaptrack: the
// anchors no Windows tool here can give. Prints "pairs map threads" in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

void* volatile g_sink;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  double t = Now();
  for (int i = 0; i < 400000; ++i) {
    void* p = std::malloc(32);
    g_sink = p;
    std::free(p);
  }
  const double pairs = Now() - t;
  t = Now();
  {
    std::map<int, int> m;
    for (int i = 0; i < 1000000; ++i) m.emplace(i, i);
  }
  const double map = Now() - t;
  t = Now();
  const auto churn = [] {
    for (int i = 0; i < 200000; ++i) {
      char* p = new char[48];
      g_sink = p;
      delete[] p;
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  const double threads = Now() - t;
  std::printf("%.2f %.2f %.2f\n", pairs, map, threads);
  return 0;
}
