// resolve_bench: what resolving one code address costs through the debug block (the
// index a module record keeps) and through the export-table fallback, for one
// program's real code layout.
//
//   resolve_bench PROGRAM.exe [COUNT]
//
// Reads the program's DWARF (as the build tool does) and builds its debug block, and
// from the same units and procedures an export list such as a DLL of those functions
// would have: one export per procedure, sized to the next one, named once with the
// unit, class and procedure in the decorated form and once with the bare procedure
// name. COUNT (default 100000) random addresses, uniform over the code the units
// cover, are resolved through LookupDebugBlock with the index, and through
// FindExportFunction followed by ParseExportName; per-lookup nanoseconds (best of 5
// passes) with the ratio to the debug block's. Not a test: figures for people. Build
// the host without sanitizers for figures that mean something.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/DebugBlock.h"
#include "ExceptionLog/debug/DebugBlockWriter.h"
#include "ExceptionLog/debug/ExportFunctions.h"
#include "tools/cvdata/DwarfReader.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr std::uint32_t kHandle = 0x00400000, kCode = kHandle + 0x1000;

// A name part as an export's decoration can carry it: no separators inside.
std::string Part(std::string s) {
  for (char& c : s)
    if (c == '@' || c == '$' || c == '.' || c == ':' || static_cast<unsigned char>(c) <= ' ') c = '_';
  return s;
}

// One export per procedure start of every unit, sized up to the next start.
cv::TCorvaneFunctionsList ExportsOf(const cv::TDebugBlockInput& in, bool decorated) {
  cv::TCorvaneFunctionsList list;
  for (const auto& u : in.Units) {
    const std::string unit = Part(std::string(cv::WithoutExtension(cv::FileNameOf(u.Name))));
    std::uint32_t proc = cv::kNoProc;
    for (const auto& r : u.Rows) {
      if (r.Offset >= u.EndOffset) break;
      if (r.ProcId != cv::kNoProc && r.ProcId != proc) {
        const cv::TDebugProcName& n = in.Procs[r.ProcId];
        std::string name;
        if (decorated) {
          name = "@" + unit + "@";
          if (!n.ClassName.empty()) name += Part(n.ClassName) + "@";
          name += Part(n.ProcName) + "$qqrv";
        } else {
          name = n.ProcName;
        }
        if (!list.empty() && list.back().Size == 0) list.back().Size = r.Offset - (list.back().Address - kCode);
        list.push_back({name, kCode + r.Offset, 0});
      }
      proc = r.ProcId;
    }
    if (!list.empty() && list.back().Size == 0) list.back().Size = u.EndOffset - (list.back().Address - kCode) - 1;
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
  return list;
}

struct TPass {
  double Nanoseconds = 0;  // per lookup, best pass
  std::size_t Found = 0;
};

template <typename Lookup>
TPass Measure(const std::vector<std::uint32_t>& addrs, Lookup lookup) {
  TPass best{1e300, 0};
  for (int pass = 0; pass < 5; ++pass) {
    std::size_t found = 0;
    const auto t = Clock::now();
    for (std::uint32_t a : addrs) found += lookup(a);
    best.Nanoseconds = std::min(best.Nanoseconds, 1e9 * Since(t) / static_cast<double>(addrs.size()));
    best.Found = found;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: resolve_bench PROGRAM.exe [COUNT]\n");
    return 1;
  }
  const std::string exe = argv[1];
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  try {
    const cvtool::TDwarfImage img = cvtool::ReadDwarf(exe);

    std::uint64_t total = 0;
    for (const auto& u : img.Debug.Units) total += u.EndOffset - u.Rows.front().Offset;
    std::mt19937_64 rng(12345);
    std::vector<std::uint32_t> addrs;
    addrs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t k = rng() % total;
      for (const auto& u : img.Debug.Units) {
        const std::uint32_t from = u.Rows.front().Offset;
        if (k < u.EndOffset - from) {
          addrs.push_back(kCode + from + static_cast<std::uint32_t>(k));
          break;
        }
        k -= u.EndOffset - from;
      }
    }

    const std::string block = cv::BuildDebugBlock(img.Debug, "");
    cv::TDebugBlockSource src;
    src.Block = block;
    src.ModuleHandle = kHandle;
    cv::SetShowOwnUnits(true);
    auto t = Clock::now();
    cv::TDebugBlockIndex index;
    index.Build(src);
    const double indexSeconds = Since(t);
    const TPass debug = Measure(addrs, [&](std::uint32_t a) {
      cv::TCVLocationInfo info;
      return cv::LookupDebugBlock(src, index, a, info) == cv::TDebugLookupResult::Found;
    });

    std::printf("program: %s\nunits %zu, procedures %zu; %zu addresses\n", exe.c_str(), img.Debug.Units.size(),
                img.Debug.Procs.size(), addrs.size());
    std::printf("debug block, indexed:        %7.1f ns per lookup, %zu found (index of %zu units built in %.3f ms)\n",
                debug.Nanoseconds, debug.Found, index.UnitCount(), 1e3 * indexSeconds);
    for (const bool decorated : {true, false}) {
      const cv::TCorvaneFunctionsList exports = ExportsOf(img.Debug, decorated);
      const TPass pass = Measure(addrs, [&](std::uint32_t a) {
        const cv::TCorvaneFunctionInfo* f = cv::FindExportFunction(exports, a);
        cv::TCVLocationInfo info;
        return f != nullptr && cv::ParseExportName(f->Name, info);
      });
      std::size_t found = 0;  // a function found, whether or not its name said anything
      for (std::uint32_t a : addrs) found += cv::FindExportFunction(exports, a) != nullptr;
      std::printf("exports, %-19s %7.1f ns per lookup, %zu found, %zu named; %zu exports; ratio to the debug block %.2f\n",
                  decorated ? "decorated names:" : "bare names:", pass.Nanoseconds, found, pass.Found,
                  exports.size(), pass.Nanoseconds / debug.Nanoseconds);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resolve_bench: %s\n", e.what());
    return 1;
  }
}
