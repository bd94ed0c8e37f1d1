// cvdata: writes a module's CVDATA (options, symbol table, password check and the
// compact line table made from its DWARF) into a linked 32-bit PE, or appends it.
//
//   cvdata [options] INPUT.exe
//     -o FILE            output (default: INPUT, replaced)
//     --options FILE     the options file (INI; see OptionsFile.h)
//     --password TEXT    the debug-information password (names are enciphered under it)
//     --append           write the appended form instead of the resource
//     --strip-dwarf      drop the .debug_* sections from the output
//     --stats            print sizes and counts
//     --dump-block FILE  also write the inflated debug block to FILE
//     --verify           check every line-table row against the DWARF; differences fail
// Exit status 0 on success, 1 on any error (the message names what failed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ExceptionLog/core/leaks/LeakTracker.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "tools/cvdata/DwarfReader.h"
#include "tools/cvdata/OptionsFile.h"
#include "tools/cvdata/PeImage.h"

namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  if (!f) throw std::runtime_error(name + ": cannot be read");
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& name, const std::string& bytes) {
  const std::string tmp = name + ".cvdata-tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error(tmp + ": cannot be written");
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error(tmp + ": write failed");
  }
  if (std::rename(tmp.c_str(), name.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error(name + ": cannot be replaced");
  }
}

// Now (or SOURCE_DATE_EPOCH, for reproducible builds) in days since 1899-12-30.
double BuildTimeNow() {
  double seconds;
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH")) {
    seconds = std::strtod(e, nullptr);
  } else {
    seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return 25569.0 + seconds / 86400.0;
}

int Usage() {
  std::cerr << "usage: cvdata [-o OUT] [--options FILE] [--password TEXT] [--append] [--strip-dwarf]\n"
               "              [--stats] [--verify] [--dump-block FILE] INPUT.exe\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, optionsFile, password, dumpBlock;
  bool append = false, strip = false, stats = false, havePassword = false, verify = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "-o") output = next();
      else if (a == "--options") optionsFile = next();
      else if (a == "--password") { password = next(); havePassword = true; }
      else if (a == "--append") append = true;
      else if (a == "--strip-dwarf") strip = true;
      else if (a == "--stats") stats = true;
      else if (a == "--verify") verify = true;
      else if (a == "--dump-block") dumpBlock = next();
      else if (!a.empty() && a[0] == '-') { std::cerr << "cvdata: unknown option " << a << "\n"; return Usage(); }
      else if (input.empty()) input = a;
      else return Usage();
    } catch (const std::exception& e) {
      std::cerr << "cvdata: " << e.what() << "\n";
      return Usage();
    }
  }
  if (input.empty()) return Usage();
  if (output.empty()) output = input;
  try {
    if (append && havePassword && !password.empty()) {
      throw std::runtime_error("the appended form has no password check; write the resource to use a password");
    }
    if (append && strip) throw std::runtime_error("--strip-dwarf works with the resource form only");
    const std::string exe = ReadFile(input);
    cvtool::ParsePe(exe);  // a clear message for anything that is not a PE32
    const cvtool::TDwarfImage img = cvtool::ReadDwarf(input);

    cv::TCorvaneModuleOptions options;
    cvtool::TDataSettings settings;
    if (!optionsFile.empty()) cvtool::ApplyOptionsFile(optionsFile, options, settings);

    cv::TModuleDataContent content;
    content.BuildTime = settings.BuildTime ? *settings.BuildTime : BuildTimeNow();
    content.LeakOptions = settings.LeakOptions;
    content.LeakOptions2 = settings.LeakOptions2;
    content.OptionsBlock = options.SaveToString();
    content.DebugInfo = cv::BuildDebugBlock(img.Debug, password);
    content.Password = password;
    for (const auto& [id, name] : settings.Symbols) {
      auto it = img.Functions.find(name);
      if (it == img.Functions.end()) {
        std::cerr << "cvdata: note: " << input << ": no function " << name << " for symbol id " << int(id) << "\n";
        continue;
      }
      content.Symbols.push_back({id, it->second.Rva, it->second.Size});
    }
    // The runtime routines whose blocks the leak tracker leaves out, unless named.
    for (const cv::TLeakRuntimeRoutine& r : cv::kLeakRuntimeRoutines) {
      auto it = img.Functions.find(r.Name);
      if (settings.Symbols.count(r.SymbolId) == 0 && it != img.Functions.end())
        content.Symbols.push_back({r.SymbolId, it->second.Rva, it->second.Size});
    }
    if (!dumpBlock.empty()) WriteFile(dumpBlock, content.DebugInfo);
    if (verify) {
      const auto v = cvtool::VerifyAgainstDwarf(input, content.DebugInfo, password);
      if (stats) std::cout << "verified " << v.Checked << " line rows, " << v.Differing << " differ\n";
      if (v.Differing) {
        for (const auto& e : v.Examples) std::cerr << "cvdata: differs at " << e << "\n";
        throw std::runtime_error(input + ": the line table differs from the DWARF at " +
                                 std::to_string(v.Differing) + " of " + std::to_string(v.Checked) + " rows");
      }
    }

    std::string out;
    std::size_t dataSize;
    if (append && settings.HasExtensions) {
      throw std::runtime_error("the appended form has no room for [Extensions]; write the resource to use them");
    }
    if (append) {
      const std::string data = cv::BuildAppendedData(content);
      dataSize = data.size();
      out = cvtool::AppendData(exe, data, cv::kCVDataMagic);
    } else {
      const std::string res = cv::BuildResourceData(content);
      dataSize = res.size();
      // The settings beside the options block go into a resource of their own, so the
      // options block keeps its layout; without [Extensions] a stale one is dropped.
      std::vector<cvtool::TRcDataItem> items{{u"CVDATA", res}};
      std::vector<std::u16string> dropped;
      if (settings.HasExtensions) items.push_back({u"CVEXT", cv::BuildExtensionsText(settings.Extensions)});
      else dropped.push_back(u"CVEXT");
      const auto r = cvtool::WriteRcDataResources(exe, items, dropped, strip);
      out = r.File;
      // Read back what a loader will find.
      for (const auto& item : items) {
        std::string back;
        if (!cvtool::FindRcDataResource(out, item.Name, back) || back != item.Data) {
          throw std::runtime_error("internal error: the written resource does not read back");
        }
      }
      if (r.DroppedOverlay) std::cerr << "cvdata: note: data after the end of the image was dropped\n";
    }
    WriteFile(output, out);
    if (stats) {
      std::cout << "units " << img.Debug.Units.size() << ", procedures " << img.Debug.Procs.size()
                << ", line rows " << img.LineRows << "\n"
                << "debug block " << content.DebugInfo.size() << " bytes, DWARF sections " << img.DwarfBytes
                << " bytes, CVDATA " << dataSize << " bytes, symbols " << content.Symbols.size() << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cvdata: " << e.what() << "\n";
    return 1;
  }
}
