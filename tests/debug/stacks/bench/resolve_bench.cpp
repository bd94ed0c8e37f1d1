// resolve_bench: what resolving one code address costs through the debug block (the
// index a module record keeps) and through the export-table fallback, for one
// program's real code layout.
//
//   resolve_bench PROGRAM.exe [COUNT]
//
// Reads the program's DWARF (as the build tool does) and builds its debug block, and
// from the same units and procedures the export list a DLL of that code would have,
// each export sized to its procedure: every procedure exported, named with unit,
// class and procedure in the decorated form, then with the bare procedure name, and
// a list of a few thousand exports (every twelfth procedure, decorated) where most
// addresses fall in no export. COUNT (default 100000) random addresses, uniform over
// the code the units cover, are resolved through LookupDebugBlock with the index, and
// through FindExportFunction followed by ParseExportName: nanoseconds of CPU time per
// lookup (best of 5 passes) with the ratio to the debug block's. Not a test: figures
// for people. Build the host without sanitizers for figures that mean something.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "ExceptionLog/debug/modules/ExportFunctions.h"
#include "tools/cvdata/DwarfReader.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process's CPU time in seconds: the machine may be shared, and a lookup loop
// waits for nothing.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

constexpr std::uint32_t kHandle = 0x00400000, kCode = kHandle + 0x1000;

// A name part as an export's decoration can carry it: no separators inside.
std::string Part(std::string s) {
  for (char& c : s)
    if (c == '@' || c == '$' || c == '.' || c == ':' || static_cast<unsigned char>(c) <= ' ') c = '_';
  return s;
}

// One export per step-th procedure start of the units, sized to its procedure.
cv::TCorvaneFunctionsList ExportsOf(const cv::TDebugBlockInput& in, bool decorated, std::size_t step) {
  cv::TCorvaneFunctionsList list;
  std::size_t seen = 0;
  for (const auto& u : in.Units) {
    const std::string unit = Part(std::string(cv::WithoutExtension(cv::FileNameOf(u.Name))));
    std::uint32_t proc = cv::kNoProc;
    bool open = false;  // the last export's size is still to be set
    const auto close = [&](std::uint32_t end) {
      if (open) list.back().Size = end - (list.back().Address - kCode) - 1;  // its last byte
      open = false;
    };
    for (const auto& r : u.Rows) {
      if (r.Offset >= u.EndOffset) break;
      if (r.ProcId == proc) continue;
      close(r.Offset);
      proc = r.ProcId;
      if (r.ProcId == cv::kNoProc || seen++ % step != 0) continue;
      const cv::TDebugProcName& n = in.Procs[r.ProcId];
      std::string name = n.ProcName;
      if (decorated) {
        name = "@" + unit + "@";
        if (!n.ClassName.empty()) name += Part(n.ClassName) + "@";
        name += Part(n.ProcName) + "$qqrv";
      }
      list.push_back({name, kCode + r.Offset, 0});
      open = true;
    }
    close(u.EndOffset);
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
    const double t = CpuSeconds();
    for (std::uint32_t a : addrs) found += lookup(a);
    best.Nanoseconds = std::min(best.Nanoseconds, 1e9 * (CpuSeconds() - t) / static_cast<double>(addrs.size()));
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

    // What the index looks at per lookup: the units that start at or before the
    // address, from the nearest backwards while some unit up to there still reaches
    // past it (the index's own rule, counted here over the block's units).
    double scanned = 0;
    {
      std::vector<cv::TDebugUnitDump> units;
      cv::DumpDebugBlock(src, units);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, end
      for (const auto& u : units) ranges.emplace_back(u.Start, std::uint64_t(u.Start) + u.Size);
      std::sort(ranges.begin(), ranges.end());
      std::vector<std::uint64_t> maxEnd;
      for (const auto& r : ranges) maxEnd.push_back(std::max(maxEnd.empty() ? 0 : maxEnd.back(), r.second));
      for (std::uint32_t a : addrs) {
        const std::uint64_t offset = a - kCode;
        std::size_t i = static_cast<std::size_t>(
            std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(offset, ~std::uint64_t{0})) - ranges.begin());
        while (i-- > 0 && maxEnd[i] > offset) ++scanned;
      }
      scanned /= static_cast<double>(addrs.size());
    }
    std::printf("program: %s\nunits %zu, procedures %zu; %zu addresses\n", exe.c_str(), img.Debug.Units.size(),
                img.Debug.Procs.size(), addrs.size());
    std::printf("debug block, indexed:         %7.1f ns per lookup, %zu found (index of %zu units built in %.3f ms)\n",
                debug.Nanoseconds, debug.Found, index.UnitCount(), 1e3 * indexSeconds);
    std::printf("  index entries looked at per lookup: %.1f on average\n", scanned);
    struct TExportList {
      const char* Name;
      bool Decorated;
      std::size_t Step;
    } const lists[] = {{"all, decorated:", true, 1}, {"all, bare names:", false, 1}, {"1 in 12, decorated:", true, 12}};
    for (const TExportList& l : lists) {
      const cv::TCorvaneFunctionsList exports = ExportsOf(img.Debug, l.Decorated, l.Step);
      const TPass pass = Measure(addrs, [&](std::uint32_t a) {
        const cv::TCorvaneFunctionInfo* f = cv::FindExportFunction(exports, a);
        cv::TCVLocationInfo info;
        return f != nullptr && cv::ParseExportName(f->Name, info);
      });
      std::size_t found = 0;  // a function found, whether or not its name said anything
      for (std::uint32_t a : addrs) found += cv::FindExportFunction(exports, a) != nullptr;
      std::printf("exports, %-20s %7.1f ns per lookup, %6zu found, %6zu named; %6zu exports; ratio to the debug "
                  "block %.2f\n",
                  l.Name, pass.Nanoseconds, found, pass.Found, exports.size(), pass.Nanoseconds / debug.Nanoseconds);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resolve_bench: %s\n", e.what());
    return 1;
  }
}
