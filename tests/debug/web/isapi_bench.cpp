// Not a test: what a faulting request costs against a normal one, in the same server
// (isapi_host.h) and the same run, through the ISAPI test extension with its options
// (tests/data/webpage/isapi.ini: the report logged, an archive made and a send tried to
// a closed port, then kept). Each request runs on a thread of its own, as a server's
// would; the figures are the median and mean wall time per request.
//
// usage: isapi_bench.exe [FAULTS [NORMALS]]   (default 10 faulting, 200 normal)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/debug/web/isapi_host.h"

namespace {

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

struct TFigures {
  double Median = 0, Mean = 0;
};

TFigures Time(isapi_host::TServer& server, const std::string& query, int count, bool& right) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const double start = Now();
    auto c = server.Run(query);
    times.push_back(Now() - start);
    const bool fault = query != "s=normal";
    if (c->Result != HSE_STATUS_SUCCESS || (fault && c->Body.find("<!-- Corvane ID: ") == std::string::npos))
      right = false;
  }
  TFigures f;
  std::sort(times.begin(), times.end());
  f.Median = times[times.size() / 2];
  for (double t : times) f.Mean += t;
  f.Mean /= static_cast<double>(times.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int faults = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int normals = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string folder(exe);
  folder.erase(folder.find_last_of('\\') + 1);
  isapi_host::TServer server(folder + "corvane_isapi_test.dll");
  if (!server.Ready()) {
    std::printf("the extension did not load\n");
    return 1;
  }
  const std::string logs = folder + "runs\\isapi_bench";
  CreateDirectoryA((folder + "runs").c_str(), nullptr);
  CreateDirectoryA(logs.c_str(), nullptr);
  server.Export<void (*)(const char*)>("IsapiTestLogFolder")(logs.c_str());

  bool right = true;
  Time(server, "s=normal", 5, right);  // the first requests warm the server's paths
  const TFigures normal = Time(server, "s=normal", normals, right);
  const TFigures av = Time(server, "s=av", faults, right);
  const TFigures thrown = Time(server, "s=throw", faults, right);
  const TFigures system = Time(server, "s=system", faults, right);
  std::printf("normal request:           median %9.3f ms  mean %9.3f ms  (%d)\n", normal.Median * 1e3,
              normal.Mean * 1e3, normals);
  std::printf("access violation request: median %9.3f ms  mean %9.3f ms  (%d)  ratio %.0f\n", av.Median * 1e3,
              av.Mean * 1e3, faults, av.Median / normal.Median);
  std::printf("C++ throw request:        median %9.3f ms  mean %9.3f ms  (%d)  ratio %.0f\n", thrown.Median * 1e3,
              thrown.Mean * 1e3, faults, thrown.Median / normal.Median);
  std::printf("fault in a system DLL:     median %9.3f ms  mean %9.3f ms  (%d)  ratio %.0f\n", system.Median * 1e3,
              system.Mean * 1e3, faults, system.Median / normal.Median);
  if (!right) std::printf("some answer was not the expected one\n");
  return right ? 0 : 1;
}
