// The three sources on a real DLL under Wine. readers_dll.dll carries no CVDATA; the
// linker wrote its own (GNU ld) map beside it, which must not count as a map source.
// The test then copies the DLL with a "JCLDEBUG" section appended after the linked
// sections (the code does not move), writes a .map and a .tds beside the copy, all
// describing the DLL's real function addresses, loads the copy and resolves each
// function through each source to its unit, procedure and line.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"
#include "ExceptionLog/debug/symbols/DebugSource.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"
#include "tests/debug/sources/DebugWriters.h"

using namespace cv;
using namespace cvtest;

namespace {

struct TReadersSample {
  const char* Name;
  const void* Address;
  int Line;
};
using TSamplesFn = int (*)(TReadersSample*, int);

std::string ExeFolder() {
  char buf[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(FolderOf(buf));
}

std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& name, const std::string& data) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<TReadersSample> Samples(HMODULE h) {
  const auto fn = reinterpret_cast<TSamplesFn>(reinterpret_cast<void*>(GetProcAddress(h, "ReadersDllSamples")));
  if (!fn) return {};
  std::vector<TReadersSample> out(16);
  out.resize(static_cast<std::size_t>(fn(out.data(), static_cast<int>(out.size()))));
  return out;
}

std::uint32_t Addr(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
std::uint32_t Handle(HMODULE h) { return Addr(h); }

std::uint32_t Align(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

// Appends a section after the last one: a new row in the section table (which must
// have room before the first section's data), the data at the end of the file, and
// the image size grown to hold it. Nothing already linked moves.
bool AppendSection(std::string& pe, const char* name, const std::string& data) {
  if (pe.size() < 0x40) return false;
  const std::uint32_t nt = ReadLE32(&pe[0x3C]);
  if (nt + 24 + 224 > pe.size()) return false;
  const std::uint16_t count = ReadLE16(&pe[nt + 6]);
  const std::uint16_t optSize = ReadLE16(&pe[nt + 20]);
  const std::uint32_t opt = nt + 24, table = opt + optSize;
  const std::uint32_t sectionAlign = ReadLE32(&pe[opt + 32]), fileAlign = ReadLE32(&pe[opt + 36]);
  std::uint32_t firstRaw = 0xFFFFFFFF, endVa = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* row = &pe[table + 40 * i];
    const std::uint32_t raw = ReadLE32(row + 20);
    if (raw != 0) firstRaw = std::min(firstRaw, raw);
    endVa = std::max(endVa, ReadLE32(row + 12) + Align(ReadLE32(row + 8), sectionAlign));
  }
  const std::uint32_t row = table + 40 * count;
  if (row + 40 > firstRaw || row + 40 > ReadLE32(&pe[opt + 60])) return false;  // no room for the row
  const std::uint32_t va = Align(endVa, sectionAlign);
  const std::uint32_t raw = Align(static_cast<std::uint32_t>(pe.size()), fileAlign);
  const std::uint32_t rawSize = Align(static_cast<std::uint32_t>(data.size()), fileAlign);
  std::memset(&pe[row], 0, 40);
  std::memcpy(&pe[row], name, std::min<std::size_t>(8, std::strlen(name)));
  WriteLE32(&pe[row + 8], static_cast<std::uint32_t>(data.size()));
  WriteLE32(&pe[row + 12], va);
  WriteLE32(&pe[row + 16], rawSize);
  WriteLE32(&pe[row + 20], raw);
  WriteLE32(&pe[row + 36], 0x40000040);  // initialised data, readable
  WriteLE16(&pe[nt + 6], static_cast<std::uint16_t>(count + 1));
  WriteLE32(&pe[opt + 56], Align(va + static_cast<std::uint32_t>(data.size()), sectionAlign));
  pe.resize(raw, '\0');
  pe += data;
  pe.resize(raw + rawSize, '\0');
  return true;
}

const char* const kUnit = "readers_dll";
const char* const kFile = "readers_dll.cpp";

// The DLL's functions as one unit: each procedure reaches to the next, the last is
// given 16 bytes; one line entry at each procedure's start. The first is a method.
TTestContent Describe(const std::vector<TReadersSample>& samples, std::uint32_t handle) {
  std::vector<TReadersSample> byAddress = samples;
  std::sort(byAddress.begin(), byAddress.end(),
            [](const TReadersSample& a, const TReadersSample& b) { return Addr(a.Address) < Addr(b.Address); });
  const std::uint32_t code = handle + 0x1000;
  TTestUnit u;
  u.Name = kUnit;
  u.File = kFile;
  u.Start = Addr(byAddress.front().Address) - code;
  for (std::size_t i = 0; i < byAddress.size(); ++i) {
    const std::uint32_t start = Addr(byAddress[i].Address) - code;
    const std::uint32_t end = i + 1 < byAddress.size() ? Addr(byAddress[i + 1].Address) - code : start + 16;
    u.Procs.push_back({i == 0 ? "TReaders" : "", byAddress[i].Name, start, end - start});
    u.Lines.push_back({start, byAddress[i].Line});
    u.Size = end - u.Start;
  }
  TTestContent c;
  c.ModuleName = kUnit;
  c.Units.push_back(u);
  return c;
}

TEST(DebugSourcesWine, EachSourceResolvesTheRealDllsFunctions) {
  const std::string folder = ExeFolder();
  const std::string dll = folder + "readers_dll.dll";
  // The linker's own map beside the DLL, as the build left it.
  const std::string gnuMap = ReadFile(folder + "readers_dll.map");
  ASSERT_FALSE(gnuMap.empty()) << "the build writes readers_dll.map with -Wl,-Map";

  HMODULE original = LoadLibraryA(dll.c_str());
  ASSERT_NE(original, nullptr);
  const std::vector<TReadersSample> samples = Samples(original);
  ASSERT_EQ(samples.size(), 4u);
  const TTestContent content = Describe(samples, Handle(original));
  std::vector<std::uint32_t> offsets;
  for (const auto& s : samples) offsets.push_back(Addr(s.Address) - Handle(original));
  {
    // Only the GNU ld map is there: no source is valid, and the map does not hide that.
    const TDebugModule m = DebugModuleFromHandle(Handle(original));
    EXPECT_TRUE(EqualNoCase(FileNameOf(m.FileName), "readers_dll.dll")) << m.FileName;
    for (auto kind : {TDebugSourceKind::Map, TDebugSourceKind::TD32, TDebugSourceKind::Jedy})
      EXPECT_FALSE(CreateDebugInfoSource(kind, m)->IsValid()) << static_cast<int>(kind);
    // The map was read: it is refused for what it holds, not for being absent.
    const auto map = CreateDebugInfoSource(TDebugSourceKind::Map, m);
    EXPECT_NE(static_cast<TCVDebugInfoMap&>(*map).Scanner(), nullptr);
  }
  FreeLibrary(original);

  const std::string probeFolder = folder + "readers_probe\\";
  CreateDirectoryA(probeFolder.c_str(), nullptr);
  std::string image = ReadFile(dll);
  ASSERT_TRUE(AppendSection(image, "JCLDEBUG", WriteJclBlock(content)));
  WriteFile(probeFolder + "probe.dll", image);
  WriteFile(probeFolder + "probe.map", WriteMapFile(content));
  WriteFile(probeFolder + "probe.tds", WriteTD32(content));

  HMODULE probe = LoadLibraryA((probeFolder + "probe.dll").c_str());
  ASSERT_NE(probe, nullptr) << GetLastError();
  const std::vector<TReadersSample> moved = Samples(probe);
  ASSERT_EQ(moved.size(), samples.size());
  for (std::size_t i = 0; i < moved.size(); ++i)
    EXPECT_EQ(Addr(moved[i].Address) - Handle(probe), offsets[i]) << "code moved: " << moved[i].Name;

  const TDebugModule m = DebugModuleFromHandle(Handle(probe));
  for (auto kind : {TDebugSourceKind::Map, TDebugSourceKind::TD32, TDebugSourceKind::Jedy}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto source = CreateDebugInfoSource(kind, m);
    ASSERT_TRUE(source->IsValid());
    if (kind == TDebugSourceKind::Jedy) {
      EXPECT_TRUE(static_cast<TCVDebugInfoJedy&>(*source).FromSection());
    }
    if (kind == TDebugSourceKind::TD32) {
      EXPECT_FALSE(static_cast<TCVDebugInfoTD32&>(*source).FromImage());
    }
    for (const TReadersSample& s : moved) {
      SCOPED_TRACE(s.Name);
      TDebugSourceLocation loc;
      ASSERT_TRUE(source->GetLocationInfo(Addr(s.Address), loc));
      EXPECT_EQ(loc.UnitName, kUnit);
      std::string proc = s.Name;
      for (const auto& p : content.Units[0].Procs)
        if (p.Name == s.Name && !p.ClassName.empty()) proc = p.ClassName + "." + proc;
      if (kind == TDebugSourceKind::Map) proc = std::string(kUnit) + "." + proc;
      EXPECT_EQ(loc.ProcName, proc);
      EXPECT_EQ(loc.Line, s.Line);
      EXPECT_EQ(loc.LineOffset, 0);
      EXPECT_EQ(loc.SourceName, kFile);
    }
  }
  FreeLibrary(probe);
  for (const char* f : {"probe.dll", "probe.map", "probe.tds"}) DeleteFileA((probeFolder + f).c_str());
  RemoveDirectoryA(probeFolder.c_str());
}

}  // namespace
