// Writes the seed corpus of the options fuzzer: the default block, a block with every
// field set, and one block of each older layout, each behind the selector byte that
// picks the fuzzer's version. Run by hand after the layout changes:
//   build/host/tools/options_seeds tests/data/options
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "tests/core/options/OptionsBlocks.h"

namespace {

bool Write(const std::filesystem::path& dir, const std::string& name, char selector, const std::string& block) {
  std::FILE* f = std::fopen((dir / name).string().c_str(), "wb");
  if (f == nullptr) return false;
  std::fputc(selector, f);
  const bool ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: options_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The selector indexes the fuzzer's version list: 6004, 6000, 602, 5999, 500, 499,
  // 450, 449, 422, 421, 420, 403, 401, 400, 300.
  bool ok = Write(dir, "default_6004", 0, cv::TCorvaneModuleOptions().SaveToString());
  ok = Write(dir, "full_6004", 0, cvtest::CurrentLayoutBlock().data) && ok;
  const std::pair<char, std::uint32_t> old[] = {{3, 5999}, {4, 500}, {5, 499}, {6, 450}, {7, 449}, {8, 422},
                                                {9, 421}, {10, 420}, {11, 403}, {12, 401}, {13, 400}, {14, 300}};
  for (const auto& [selector, version] : old) {
    const std::size_t texts = version < 450 ? 37 : (version < 500 ? 92 : 153);
    ok = Write(dir, "old_" + std::to_string(version), selector, cvtest::OldBlock(version, 1, 1, texts)) && ok;
  }
  if (!ok) std::fprintf(stderr, "options_seeds: cannot write into %s\n", dir.string().c_str());
  return ok ? 0 : 1;
}
