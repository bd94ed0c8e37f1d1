// sources_bench: the map, JCL and TD32 sources against the library's own debug block,
// for one program's real debug information.
//
//   sources_bench PROGRAM.exe [COUNT]
//
// Reads the program's DWARF (as the build tool does), writes the same units,
// procedures and lines as a map, a JCL block and TD32 data, and for each format and
// for the debug block prints the time to open and parse, the bytes held afterwards,
// and lookups per second over COUNT (default 100000) random code addresses, with the
// ratio of each figure to the debug block's in the same run. Not a test: figures for
// people. Build the host without sanitizers for figures that mean something; with
// SOURCES_BENCH_SHOW set it lists a few addresses where a format's line differs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"
#include "tests/debug/sources/DebugWriters.h"
#include "tools/cvdata/DwarfReader.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Names as the formats can carry them: no spaces (a map's names end at one).
std::string Plain(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  return s;
}

// The debug block's input as units, procedures with sizes and lines.
cvtest::TTestContent ContentOf(const cv::TDebugBlockInput& in, const std::string& module) {
  cvtest::TTestContent c;
  c.ModuleName = module;
  for (const auto& u : in.Units) {
    cvtest::TTestUnit t;
    t.File = Plain(std::string(cv::FileNameOf(u.Name)));
    t.Name = std::string(cv::WithoutExtension(t.File));
    t.Start = u.Rows.front().Offset;
    t.Size = u.EndOffset - t.Start;
    // One row per address inside the unit, the last one winning, as the debug block's writer keeps them.
    std::vector<cv::TDebugRow> rows;
    for (const auto& r : u.Rows) {
      if (r.Offset >= u.EndOffset) continue;  // the row that ends the sequence
      if (!rows.empty() && rows.back().Offset == r.Offset)
        rows.back() = r;
      else
        rows.push_back(r);
    }
    std::uint32_t proc = cv::kNoProc;
    for (const auto& r : rows) {
      t.Lines.push_back({r.Offset, r.Line});
      if (r.ProcId != cv::kNoProc && r.ProcId != proc) {
        if (!t.Procs.empty()) t.Procs.back().Size = r.Offset - t.Procs.back().Start;
        const auto& n = in.Procs[r.ProcId];
        t.Procs.push_back({Plain(n.ClassName), Plain(n.ProcName), r.Offset, 0});
      }
      proc = r.ProcId;
    }
    if (!t.Procs.empty()) t.Procs.back().Size = u.EndOffset - t.Procs.back().Start;
    c.Units.push_back(std::move(t));
  }
  return c;
}

struct TFigures {
  const char* Name;
  std::size_t Bytes = 0;  // of the data as stored
  double OpenSeconds = 0;
  std::size_t Held = 0;
  double LookupsPerSecond = 0;
  std::size_t Found = 0, SameLine = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sources_bench PROGRAM.exe [COUNT]\n");
    return 1;
  }
  const std::string exe = argv[1];
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  try {
    const cvtool::TDwarfImage img = cvtool::ReadDwarf(exe);
    const cvtest::TTestContent content = ContentOf(img.Debug, std::string(cv::WithoutExtension(cv::FileNameOf(exe))));
    std::size_t procs = 0, lines = 0;
    for (const auto& u : content.Units) procs += u.Procs.size(), lines += u.Lines.size();
    std::printf("program: %s\nunits %zu, procedures %zu, line entries %zu\n", exe.c_str(), content.Units.size(), procs,
                lines);

    // Random addresses, uniform over the code the units cover (the same for every format).
    constexpr std::uint32_t kHandle = 0x00400000, kCode = kHandle + 0x1000;
    std::uint64_t total = 0;
    for (const auto& u : content.Units) total += u.Size;
    std::mt19937_64 rng(12345);
    std::vector<std::uint32_t> addrs;
    addrs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t k = rng() % total;
      for (const auto& u : content.Units) {
        if (k < u.Size) {
          addrs.push_back(kCode + u.Start + static_cast<std::uint32_t>(k));
          break;
        }
        k -= u.Size;
      }
    }

    // Baseline: the debug block with the index a module record keeps.
    std::vector<TFigures> rows;
    std::vector<std::int32_t> baseLines(addrs.size());
    {
      const std::string block = cv::BuildDebugBlock(img.Debug, "");
      cv::TDebugBlockSource src;
      src.Block = block;
      src.ModuleHandle = kHandle;
      cv::SetShowOwnUnits(true);
      TFigures f{"debug block"};
      f.Bytes = block.size();
      auto t = Clock::now();
      cv::TDebugBlockIndex index;
      index.Build(src);
      f.OpenSeconds = Since(t);
      // The block itself, and per unit the index's range, position and running end.
      f.Held = block.size() + index.UnitCount() * 32;
      t = Clock::now();
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        cv::TCVLocationInfo info;
        f.Found += cv::LookupDebugBlock(src, index, addrs[i], info) == cv::TDebugLookupResult::Found;
        baseLines[i] = info.Line;
      }
      f.LookupsPerSecond = addrs.size() / Since(t);
      f.SameLine = f.Found;
      rows.push_back(f);
    }

    const std::string mapText = cvtest::WriteMapFile(content), jcl = cvtest::WriteJclBlock(content),
                      td32 = cvtest::WriteTD32(content);
    struct TFormat {
      const char* Name;
      cv::TDebugSourceKind Kind;
      const char* Extension;
      const std::string* Data;
    } const formats[] = {{"map", cv::TDebugSourceKind::Map, ".map", &mapText},
                         {"JCL", cv::TDebugSourceKind::Jedy, ".jdbg", &jcl},
                         {"TD32", cv::TDebugSourceKind::TD32, ".tds", &td32}};
    for (const TFormat& fmt : formats) {
      cv::TDebugModule m;
      m.Handle = kHandle;
      m.FileName = "C:\\bench\\program.exe";
      const std::string file = std::string("C:\\bench\\program") + fmt.Extension;
      const std::string* data = fmt.Data;
      m.LoadFile = [file, data](const std::string& name, std::string& out) {
        if (name != file) return false;
        out = *data;
        return true;
      };
      TFigures f{fmt.Name};
      f.Bytes = data->size();
      // Opening includes taking a copy of the file's bytes, as reading the file would.
      double best = 1e9;
      std::unique_ptr<cv::TCVDebugInfoSource> source;
      for (int run = 0; run < 3; ++run) {
        const auto t = Clock::now();
        source = cv::CreateDebugInfoSource(fmt.Kind, m);
        best = std::min(best, Since(t));
      }
      f.OpenSeconds = best;
      if (!source->IsValid()) {
        std::printf("%s: the written data is not valid\n", fmt.Name);
        return 1;
      }
      switch (fmt.Kind) {
        case cv::TDebugSourceKind::Map: f.Held = static_cast<cv::TCVDebugInfoMap&>(*source).MemoryHeld(); break;
        case cv::TDebugSourceKind::Jedy: f.Held = static_cast<cv::TCVDebugInfoJedy&>(*source).MemoryHeld(); break;
        case cv::TDebugSourceKind::TD32: f.Held = static_cast<cv::TCVDebugInfoTD32&>(*source).MemoryHeld(); break;
      }
      const auto t = Clock::now();
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        cv::TDebugSourceLocation loc;
        if (source->GetLocationInfo(addrs[i], loc)) {
          ++f.Found;
          f.SameLine += loc.Line == baseLines[i];
          if (loc.Line != baseLines[i] && std::getenv("SOURCES_BENCH_SHOW") && f.Found - f.SameLine <= 8)
            std::printf("  %s differs at offset %X: %s %s line %d, debug block line %d\n", fmt.Name, addrs[i] - kCode,
                        loc.UnitName.c_str(), loc.ProcName.c_str(), loc.Line, baseLines[i]);
        }
      }
      f.LookupsPerSecond = addrs.size() / Since(t);
      rows.push_back(f);
    }

    const TFigures& base = rows.front();
    std::printf("\n\"same line\": the line equals the debug block's; TD32 gives no line past a unit's last line\n"
                "entry, the others keep its line to the unit's end (SOURCES_BENCH_SHOW=1 lists a few).\n");
    std::printf("\n%-12s %12s %12s %14s %16s %10s %10s\n", "format", "data bytes", "open ms", "bytes held",
                "lookups/s", "found", "same line");
    for (const TFigures& f : rows)
      std::printf("%-12s %12zu %12.3f %14zu %16.0f %10zu %10zu\n", f.Name, f.Bytes, f.OpenSeconds * 1000, f.Held,
                  f.LookupsPerSecond, f.Found, f.SameLine);
    std::printf("\nratios to the debug block (format / debug block):\n%-12s %12s %12s %14s %16s\n", "format",
                "data bytes", "open time", "bytes held", "lookups/s");
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const TFigures& f = rows[i];
      std::printf("%-12s %12.2f %12.2f %14.2f %16.3f\n", f.Name, double(f.Bytes) / base.Bytes,
                  f.OpenSeconds / std::max(base.OpenSeconds, 1e-9), double(f.Held) / base.Held,
                  f.LookupsPerSecond / base.LookupsPerSecond);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sources_bench: %s\n", e.what());
    return 1;
  }
}
