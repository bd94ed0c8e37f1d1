// cvdata_bench: what the compact line table costs and buys, for one linked program.
//
//   cvdata_bench PROGRAM.exe [ADDR2LINE] [COUNT]
//
// Prints the size of the DWARF sections against the debug block (inflated and
// compressed as CVDATA stores it), then resolves COUNT (default 100000) random code
// addresses through the block and through ADDR2LINE (default
// i686-w64-mingw32-addr2line, all addresses in one run), with the time of each and how
// often the two agree on file and line. Not a test: figures for people.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "tools/cvdata/DwarfReader.h"

// Exits 1 when no program is given or anything throws; a failing addr2line does not change the
// exit status and only adds "[failed]" to its timing line.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cvdata_bench PROGRAM.exe [ADDR2LINE] [COUNT]\n";
    return 1;
  }
  const std::string exe = argv[1];
  const std::string addr2line = argc > 2 ? argv[2] : "i686-w64-mingw32-addr2line";
  // COUNT is read as a decimal number, and text that is not a number gives 0.
  const std::size_t count = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  try {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const cvtool::TDwarfImage img = cvtool::ReadDwarf(exe);
    const std::string block = cv::BuildDebugBlock(img.Debug, "");
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The block is measured in the form CVDATA stores it: a 4-byte little-endian length followed
    // by the block. For example, a size of 0x012345 gives the bytes 45 23 01 00.
    std::string stored(4, '\0');
    for (int i = 0; i < 4; ++i) stored[i] = static_cast<char>(block.size() >> (8 * i));
    stored += block;
    // compressBound gives the largest possible output, and compress2 at level 9 then shrinks
    // packedSize to the real compressed length.
    uLongf packedSize = compressBound(static_cast<uLong>(stored.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(stored.data()),
              static_cast<uLong>(stored.size()), 9);

    std::printf("program:            %s\n", exe.c_str());
    std::printf("DWARF sections:     %llu bytes\n", static_cast<unsigned long long>(img.DwarfBytes));
    std::printf("debug block:        %zu bytes inflated, %lu bytes compressed (%.1f%% of DWARF)\n", block.size(),
                static_cast<unsigned long>(packedSize), 100.0 * packedSize / std::max<double>(1, img.DwarfBytes));
    std::printf("units %zu, procedures %zu, line rows %zu; read and built in %.2f s\n", img.Debug.Units.size(),
                img.Debug.Procs.size(), img.LineRows, buildSeconds);

    // Random addresses, uniform over the code the units cover.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // Each unit covers the offsets from its first row up to EndOffset, and total is the sum of all
    // those lengths.
    std::uint64_t total = 0;
    for (const auto& u : img.Debug.Units) {
      ranges.emplace_back(u.Rows.front().Offset, u.EndOffset);
      total += u.EndOffset - u.Rows.front().Offset;
    }
    // The fixed seed makes every run draw the same addresses, so figures from different builds can
    // be compared.
    std::mt19937_64 rng(12345);
    std::vector<std::uint32_t> addrs;
    addrs.reserve(count);
    const std::uint32_t codeBase = img.ImageBase + 0x1000;
    for (std::size_t i = 0; i < count; ++i) {
      // A uniform k over all covered bytes is mapped to a unit by subtracting range lengths until
      // it falls inside one. With lengths 100 and 50 and k = 120, the first range is skipped with
      // k = 20, which gives from + 20 in the second.
      std::uint64_t k = rng() % total;
      for (const auto& [from, to] : ranges) {
        if (k < to - from) {
          addrs.push_back(codeBase + from + static_cast<std::uint32_t>(k));
          break;
        }
        k -= to - from;
      }
    }

    // The empty password matches the one the block was built with above, and ModuleHandle set to
    // ImageBase lines lookups up with the generated addresses.
    cv::TDebugBlockSource src;
    src.Block = block;
    src.Password = "";
    src.ModuleHandle = img.ImageBase;
    std::vector<cv::TCVLocationInfo> ours(addrs.size());
    cv::SetShowOwnUnits(true);
    // The plain walk over the units, then the index a module record keeps.
    const auto t1 = Clock::now();
    std::size_t found = 0;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      found += cv::LookupDebugBlock(src, addrs[i], ours[i]) == cv::TDebugLookupResult::Found;
    }
    const double ourSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    // This timing includes building the index. same counts how often the indexed result has the
    // same line and unit as the plain walk.
    const auto t3 = Clock::now();
    cv::TDebugBlockIndex index;
    index.Build(src);
    std::size_t foundIndexed = 0, same = 0;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      cv::TCVLocationInfo info;
      foundIndexed += cv::LookupDebugBlock(src, index, addrs[i], info) == cv::TDebugLookupResult::Found;
      same += info.Line == ours[i].Line && info.UnitName == ours[i].UnitName;
    }
    const double indexedSeconds = std::chrono::duration<double>(Clock::now() - t3).count();

    const std::string in = "/tmp/cvdata_bench_addrs.txt", out = "/tmp/cvdata_bench_lines.txt";
    {
      std::ofstream f(in);
      char buf[16];
      for (std::uint32_t a : addrs) {
        // addr2line reads the addresses from standard input, one 8-digit hex address per line.
        std::snprintf(buf, sizeof buf, "%08x\n", a);
        f << buf;
      }
    }
    const std::string cmd = addr2line + " -e '" + exe + "' < " + in + " > " + out;
    const auto t2 = Clock::now();
    // The measured time includes starting the addr2line process.
    const int rc = std::system(cmd.c_str());
    const double theirSeconds = std::chrono::duration<double>(Clock::now() - t2).count();

    std::size_t agree = 0, compared = 0;
    if (rc == 0) {
      std::ifstream f(out);
      std::string line;
      // Output lines are matched to addresses by position, one line per address.
      for (std::size_t i = 0; i < addrs.size() && std::getline(f, line); ++i) {
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) continue;
        std::string file = line.substr(0, colon);
        const auto slash = file.find_last_of("/\\");
        if (slash != std::string::npos) file = file.substr(slash + 1);
        const int ln = std::atoi(line.c_str() + colon + 1);
        if (ln == 0) continue;  // addr2line knows no line there either
        ++compared;
        std::string unit = ours[i].UnitName;
        // A file name without a dot gets cv::kBareUnitSuffix, so it can be compared with the unit
        // names.
        if (file.find('.') == std::string::npos) file += cv::kBareUnitSuffix;
        const bool match = unit == file && ours[i].Line == ln;
        agree += match;
        // compared - agree is the number of mismatches so far, so only the first 15 are printed,
        // and only when CVDATA_BENCH_SHOW is set.
        if (!match && std::getenv("CVDATA_BENCH_SHOW") && compared - agree <= 15) {
          std::printf("  differs at %08x: addr2line %s:%d, block %s:%d (%s)\n", addrs[i], file.c_str(), ln,
                      unit.c_str(), ours[i].Line, ours[i].ProcName.c_str());
        }
      }
    }
    std::printf("debug block lookups: %zu addresses, %zu found, %.3f s, %.0f lookups/s\n", addrs.size(), found,
                ourSeconds, addrs.size() / ourSeconds);
    std::printf("indexed lookups:     %zu found, %.3f s including the index, %.0f lookups/s, %zu equal to the walk\n",
                foundIndexed, indexedSeconds, addrs.size() / indexedSeconds, same);
    std::printf("%s: %.3f s for the same addresses in one run (%.0f addresses/s)%s\n", addr2line.c_str(),
                theirSeconds, addrs.size() / theirSeconds, rc == 0 ? "" : " [failed]");
    std::printf("agreement on file and line: %zu of %zu addresses that addr2line resolved\n", agree, compared);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cvdata_bench: " << e.what() << "\n";
    return 1;
  }
}
