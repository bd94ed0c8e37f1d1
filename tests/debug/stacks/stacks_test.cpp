// The call-stack tracer over a hand-built stack and code in memory, and the export
// fallback: the export table of a hand-built image and the reading of export names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/debug/modules/ExportFunctions.h"
#include "ExceptionLog/debug/modules/ModuleRecord.h"
#include "ExceptionLog/debug/stacks/StackTracer.h"

namespace {

using cv::TCVLocationInfo;

// Memory made of separate readable regions; everything else is unreadable.
class TRegions final : public cv::IMemoryReader {
 public:
  std::vector<std::uint8_t>& Region(std::uint32_t base, std::uint32_t size) {
    auto& r = regions_[base];
    r.resize(size);
    return r;
  }
  void Put(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (auto& [base, r] : regions_)
      if (address >= base && address - base + bytes.size() <= r.size()) {
        std::memcpy(r.data() + (address - base), bytes.data(), bytes.size());
        return;
      }
    ADD_FAILURE() << "no region at " << std::hex << address;
  }
  void Put32(std::uint32_t address, std::uint32_t value) {
    std::uint8_t b[4];
    cv::WriteLE32(b, value);
    Put(address, {b[0], b[1], b[2], b[3]});
  }
  bool IsReadable(std::uint32_t address, std::uint32_t size) const override {
    if (static_cast<std::uint64_t>(address) + size > 0x100000000ull) return false;
    for (const auto& [base, r] : regions_)
      if (address >= base && static_cast<std::uint64_t>(address) - base + size <= r.size()) return true;
    return size == 0;
  }
  bool Read(std::uint32_t address, void* out, std::uint32_t size) const override {
    if (!IsReadable(address, size)) return false;
    for (const auto& [base, r] : regions_)
      if (address >= base && static_cast<std::uint64_t>(address) - base + size <= r.size()) {
        std::memcpy(out, r.data() + (address - base), size);
        return true;
      }
    return size == 0;
  }

 private:
  std::map<std::uint32_t, std::vector<std::uint8_t>> regions_;
};

constexpr std::uint32_t kCode = 0x401000;   // the program's code: module 0x400000
constexpr std::uint32_t kOther = 0x601000;  // another module's code: module 0x600000
constexpr std::uint32_t kStack = 0x120000;

// Every address resolves to a procedure named after it, in the module of its 2 MB.
cv::TStackWalkContext Context(const TRegions& memory) {
  cv::TStackWalkContext c;
  c.Memory = &memory;
  c.Resolve = [](std::uint32_t a, std::uint32_t thread, std::uint8_t primary, std::uint8_t fault) {
    // Nothing known above 7 MB.
    TCVLocationInfo e = TCVLocationInfo::Entry(a, thread, primary, fault, a >= 0x700000 ? cv::dlModule : cv::dlLine);
    e.ProcName = "p" + std::to_string(a);
    return e;
  };
  c.ModuleOnly = [](std::uint32_t a, std::uint32_t thread, std::uint8_t primary, std::uint8_t fault) {
    return TCVLocationInfo::Entry(a, thread, primary, fault, cv::dlModule);
  };
  c.ModuleHandle = [](const TCVLocationInfo& e) { return e.Address & 0xFFE00000u; };
  return c;
}

std::vector<std::uint32_t> Addresses(const cv::TCorvaneStackList& list, bool namedOnly = false) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list)
    if (!namedOnly || e.Detail >= cv::dlProcedure) out.push_back(e.Address);
  return out;
}

// Code with one call instruction of every kind the tracer knows, each followed by
// the return address the stack will hold. Returns the return addresses, with the
// call instruction's address each should give.
struct TCall {
  const char* Kind;
  std::vector<std::uint8_t> Bytes;  // the call instruction
};

TEST(StackTracer, EveryCallPatternGivesItsCallSite) {
  const TCall calls[] = {
      {"call reg", {0xFF, 0xD3}},
      {"call [reg]", {0xFF, 0x16}},
      {"call [reg+d8]", {0xFF, 0x55, 0x08}},
      {"call [reg+d32]", {0xFF, 0x96, 0x00, 0x01, 0x00, 0x00}},
      {"call [esp]", {0xFF, 0x14, 0x24}},
      {"call [esp+d8]", {0xFF, 0x54, 0x24, 0x10}},
      {"call [esp+d32]", {0xFF, 0x94, 0x24, 0x00, 0x02, 0x00, 0x00}},
      {"call [abs]", {0xFF, 0x15, 0x00, 0x20, 0x40, 0x00}},  // pointer 0x402000, readable
  };
  for (const TCall& c : calls) {
    SCOPED_TRACE(c.Kind);
    TRegions memory;
    memory.Region(kCode, 0x2000);
    memory.Region(kStack, 64);
    const std::uint32_t site = kCode + 0x100;
    memory.Put(site, c.Bytes);
    memory.Put32(kStack + 8, site + static_cast<std::uint32_t>(c.Bytes.size()));
    cv::TCorvaneStackList list;
    cv::TStackWalk walk;
    walk.List = &list;
    walk.StackStart = kStack;
    walk.StackTop = kStack + 60;
    walk.ThreadId = 7;
    cv::WalkStack(walk, Context(memory));
    ASSERT_EQ(Addresses(list), std::vector<std::uint32_t>{site});
    EXPECT_EQ(list[0].ThreadId, 7u);
    EXPECT_EQ(list[0].IsPrimaryStack, 1);
    EXPECT_EQ(list[0].IsFaultAddress, 0);
  }
}

// One stack, several walks: each case sets what it needs.
struct TStackCase {
  const char* Name;
  std::uint32_t Top;  // StackTop relative to kStack; 0 and 1 choose the special ranges below
  std::int32_t FirstEntry, MaxEntries;
  std::vector<std::uint32_t> Expected;
};

TEST(StackTracer, WalkTable) {
  TRegions memory;
  auto& code = memory.Region(kCode, 0x1000);
  memory.Region(kOther, 0x100);
  memory.Region(kStack, 0x19100);           // 102656 bytes of stack...
  memory.Region(kStack + 0x19200, 0x100);   // ...an unreadable gap, then more stack
  (void)code;
  // Direct calls at kCode + 0x10 * i, each E8 rel32 to kCode + 0x800 (a plain routine).
  const auto directCall = [&](std::uint32_t site, std::uint32_t target) {
    std::vector<std::uint8_t> b = {0xE8, 0, 0, 0, 0};
    cv::WriteLE32(&b[1], target - (site + 5));
    memory.Put(site, b);
    return site + 5;
  };
  memory.Put(kCode + 0x800, {0x55, 0x8B, 0xEC, 0xC3, 0x90});  // push ebp; mov ebp,esp; ret
  // An import stub: jmp [0x401F00], the pointer naming the other module's routine.
  memory.Put(kCode + 0x900, {0xFF, 0x25, 0x00, 0x1F, 0x40, 0x00});
  memory.Put32(kCode + 0xF00, kOther + 0x20);
  memory.Put(kOther + 0x20, {0x55, 0x8B, 0xEC, 0xC3, 0x90});

  const std::uint32_t r1 = directCall(kCode + 0x10, kCode + 0x800);
  const std::uint32_t r2 = directCall(kCode + 0x20, kCode + 0x900);        // through the stub
  const std::uint32_t r3 = directCall(kCode + 0x30, 0x00300000);           // target unreadable
  const std::uint32_t r4 = directCall(kCode + 0x40, kCode + 0x800);
  memory.Put32(kStack + 0x00, r1);
  memory.Put32(kStack + 0x04, 0x12345678);  // no code there
  memory.Put32(kStack + 0x08, r2);
  memory.Put32(kStack + 0x0C, r3);
  memory.Put32(kStack + 0x10, r4);
  memory.Put32(kStack + 0x14, r1);          // the first call site again, higher up
  memory.Put32(kStack + 102400, r4);        // the last slot a walk scans
  memory.Put32(kStack + 102404, r4);        // beyond the cap
  memory.Put32(kStack + 0x19200, r4);       // after the gap (reached only without the cap)

  const std::uint32_t c1 = kCode + 0x10, c2 = kCode + 0x20, c4 = kCode + 0x40, f = kCode + 0x800,
                      imported = kOther + 0x20;
  const TStackCase cases[] = {
      {"direct calls, stub followed, unreadable target skipped", 0x14, -1, -1, {f, c1, imported, c2, f, c4, f, c1}},
      {"FirstEntry 2 with MaxEntries 3", 0x14, 2, 3, {imported, c2, f}},
      {"the scan stops 102400 bytes up", 0x19100 + 0x200, -1, -1, {f, c1, imported, c2, f, c4, f, c1, f, c4}},
      {"a top below the start scans nothing", 0, -1, -1, {}},
      {"an unreadable stretch is skipped, the stack after it scanned", 1, -1, -1, {f, c4, f, c4, f, c4}},
  };
  for (const TStackCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cv::TCorvaneStackList list;
    cv::TStackWalk walk;
    walk.List = &list;
    walk.StackStart = c.Top == 0 ? kStack + 8 : c.Top == 1 ? kStack + 0x10000 : kStack;
    walk.StackTop = c.Top == 0 ? kStack : c.Top == 1 ? kStack + 0x19300 : kStack + c.Top;
    walk.FirstEntry = c.FirstEntry;
    walk.MaxEntries = c.MaxEntries;
    cv::WalkStack(walk, Context(memory));
    EXPECT_EQ(Addresses(list), c.Expected);
  }

  // A call site repeated among the next two entries of its module keeps its detail
  // only higher up: the f after c2 loses it (the first f and c1 recur too far up).
  cv::TCorvaneStackList list;
  cv::TStackWalk walk;
  walk.List = &list;
  walk.StackStart = kStack;
  walk.StackTop = kStack + 0x14;
  cv::WalkStack(walk, Context(memory));
  EXPECT_EQ(Addresses(list, true), (std::vector<std::uint32_t>{f, c1, imported, c2, c4, f, c1}));

  // The fault address first, marked; without resolving every entry is module-only.
  list.clear();
  walk.FaultAddress = kCode + 0x801;
  walk.Resolve = false;
  walk.StackTop = kStack + 0x4;
  cv::WalkStack(walk, Context(memory));
  ASSERT_EQ(Addresses(list), (std::vector<std::uint32_t>{kCode + 0x801, f, c1}));
  EXPECT_EQ(list[0].IsFaultAddress, 1);
  EXPECT_EQ(list[1].IsFaultAddress, 0);
  for (const auto& e : list) EXPECT_EQ(e.Detail, cv::dlModule);

  // Kinds: only entries whose detail the set holds are kept (nothing known above 7 MB).
  list.clear();
  walk.FaultAddress = 0x00700010;
  walk.Resolve = true;
  walk.Kinds = 1u << cv::dlLine;
  cv::WalkStack(walk, Context(memory));
  EXPECT_EQ(Addresses(list), (std::vector<std::uint32_t>{f, c1}));
}

// ---------------------------------------------------------------- the export fallback

struct TExportCase {
  const char* Name;
  std::uint8_t Detail;  // 0: nothing read
  const char* Unit;
  const char* Class;
  const char* Proc;
};

TEST(ExportNames, DecorationsGiveUnitClassAndProcedure) {
  const TExportCase cases[] = {
      {"PlainFunction", cv::dlProcedure, "", "", "PlainFunction"},
      {"?mangled@@YAXXZ", 0, "", "", ""},
      {"Unit.Proc", cv::dlUnit, "Unit.pas", "", "Proc"},
      {"Unit.Class.Method@12", cv::dlUnit, "Unit.pas", "Class", "Method"},
      {"A.B.C.D", 0, "", "", ""},
      {"@Unit@Proc$qqrv", cv::dlUnit, "Unit.pas", "", "Proc"},
      {"@Unit@TForm@Click$qqrp14System@TObject", cv::dlUnit, "Unit.pas", "TForm", "Click"},
      {"@Unit@@Init$qqrv", cv::dlUnit, "Unit.pas", "", "_Init"},
      {"@$xp$Something", 0, "", "", ""},
      {"@Lonely$qqrv", 0, "", "", ""},
      {"", 0, "", "", ""},
  };
  for (const TExportCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCVLocationInfo info;
    EXPECT_EQ(cv::ParseExportName(c.Name, info), c.Detail != 0);
    EXPECT_EQ(info.Detail, c.Detail);
    EXPECT_EQ(info.UnitName, c.Unit);
    EXPECT_EQ(info.ClassName, c.Class);
    EXPECT_EQ(info.ProcName, c.Proc);
  }
  TCVLocationInfo info;
  ASSERT_TRUE(cv::ParseExportName(std::string(100, 'x'), info));
  EXPECT_EQ(info.ProcName.size(), cv::kLocationNameMax);
}

// A minimal loaded image: headers, a code section at 0x1000 and an export table.
std::vector<std::uint8_t> ImageWithExports() {
  std::vector<std::uint8_t> img(0x3000, 0);
  const auto put16 = [&](std::uint32_t at, std::uint16_t v) { cv::WriteLE16(&img[at], v); };
  const auto put32 = [&](std::uint32_t at, std::uint32_t v) { cv::WriteLE32(&img[at], v); };
  img[0] = 'M';
  img[1] = 'Z';
  put32(0x3C, 0x80);
  std::memcpy(&img[0x80], "PE\0\0", 4);
  put16(0x84, 0x14C);
  put16(0x86, 1);      // one section
  put16(0x94, 0xE0);   // optional header size
  put16(0x98, 0x10B);  // PE32
  put32(0x98 + 92, 16);              // directories
  put32(0x98 + 96, 0x2000);          // export directory
  put32(0x98 + 100, 0x200);
  const std::uint32_t section = 0x98 + 0xE0;
  std::memcpy(&img[section], ".text", 5);
  put32(section + 8, 0x100);   // virtual size
  put32(section + 12, 0x1000);
  put32(section + 36, 0x60000020);
  // Code: First: push ebp; mov ebp,esp; pop ebp; ret (5 bytes); Second at +0x10: nop; ret.
  const std::uint8_t first[] = {0x55, 0x8B, 0xEC, 0x5D, 0xC3};
  std::memcpy(&img[0x1000], first, sizeof first);
  img[0x1010] = 0x90;
  img[0x1011] = 0xC3;
  // Export directory: three functions, three names (one forwarded).
  put32(0x2000 + 20, 3);
  put32(0x2000 + 24, 3);
  put32(0x2000 + 28, 0x2040);  // functions
  put32(0x2000 + 32, 0x2060);  // names
  put32(0x2000 + 36, 0x2080);  // ordinals
  put32(0x2040, 0x1010);
  put32(0x2044, 0x1000);
  put32(0x2048, 0x2100);       // inside the directory: forwarded
  put32(0x2060, 0x20A0);
  put32(0x2064, 0x20B0);
  put32(0x2068, 0x20D0);
  put16(0x2080, 0);
  put16(0x2082, 1);
  put16(0x2084, 2);
  std::memcpy(&img[0x20A0], "Second", 6);
  std::memcpy(&img[0x20B0], "@Unit@First$qqrv", 16);
  std::memcpy(&img[0x20D0], "Forwarded", 9);
  return img;
}

cv::TPeByteReader ReaderOf(const std::vector<std::uint8_t>& img) {
  return [&img](std::uint32_t at, void* out, std::size_t n) {
    if (at > img.size() || n > img.size() - at) return false;
    std::memcpy(out, img.data() + at, n);
    return true;
  };
}

TEST(ExportFunctions, AreListedSortedWithTheirCodeSizes) {
  const auto img = ImageWithExports();
  cv::TCorvaneFunctionsList functions;
  ASSERT_TRUE(cv::ReadExportFunctions(ReaderOf(img), 0x10000000, false, functions));
  ASSERT_EQ(functions.size(), 2u) << "the forwarded export has no code here";
  EXPECT_EQ(functions[0].Name, "@Unit@First$qqrv");
  EXPECT_EQ(functions[0].Address, 0x10001000u);
  EXPECT_EQ(functions[0].Size, 5u) << "up to and including its return";
  EXPECT_EQ(functions[1].Name, "Second");
  EXPECT_EQ(functions[1].Size, 2u);
  struct {
    std::uint32_t Address;
    const char* Name;
  } lookups[] = {{0x10001000, "@Unit@First$qqrv"}, {0x10001005, "@Unit@First$qqrv"}, {0x10001008, nullptr},
                 {0x10001011, "Second"},           {0x10000FFF, nullptr}};
  for (const auto& l : lookups) {
    const cv::TCorvaneFunctionInfo* f = cv::FindExportFunction(functions, l.Address);
    if (l.Name == nullptr) {
      EXPECT_EQ(f, nullptr) << std::hex << l.Address;
    } else {
      ASSERT_NE(f, nullptr) << std::hex << l.Address;
      EXPECT_EQ(f->Name, l.Name);
    }
  }
  ASSERT_TRUE(cv::ReadExportFunctions(ReaderOf(img), 0x10000000, true, functions));
  EXPECT_EQ(functions[0].Size, 1u) << "with the debug flag every size is 1";
}

TEST(ExportFunctions, ADamagedTableIsRefusedOrSkipped) {
  struct TDamage {
    const char* Name;
    std::uint32_t At, Value;
    bool Readable;
    std::size_t Count;
  };
  const TDamage damages[] = {
      {"names table outside the image", 0x2000 + 32, 0x7FFFFFF0, false, 0},
      {"the export directory outside the image", 0x98 + 96, 0x7FFFFFF0, false, 0},
      {"an ordinal past the functions is skipped", 0x2080, 0x0009, true, 1},
      {"a name outside the image is empty and skipped", 0x2064, 0x7FFFFFF0, true, 1},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.Name);
    auto img = ImageWithExports();
    if (d.At == 0x2080)
      cv::WriteLE16(&img[d.At], static_cast<std::uint16_t>(d.Value));
    else
      cv::WriteLE32(&img[d.At], d.Value);
    cv::TCorvaneFunctionsList functions;
    EXPECT_EQ(cv::ReadExportFunctions(ReaderOf(img), 0x10000000, false, functions), d.Readable);
    EXPECT_EQ(functions.size(), d.Count);
  }
}

// ---------------------------------------------------------------- debug sources

TEST(DebugSourceNames, ADottedProcedureGivesClassAndProcedure) {
  struct TCase {
    const char *Unit, *Source, *Proc;
    std::int32_t Line;
    const char *ExpectUnit, *ExpectClass, *ExpectProc;
    std::uint8_t Detail;
  } cases[] = {
      {"C:\\src\\Forms.pas", "", "Forms.TForm.Show", 12, "Forms.pas", "TForm", "Show", cv::dlLine},
      {"Forms", "", "TForm.Show", 0, "Forms", "TForm", "Show", cv::dlUnit},
      {"Forms.pas", "", "Forms.Show", 7, "Forms.pas", "", "Show", cv::dlLine},  // the unit is no class
      {"", "/src/calc.cpp", "@Helper", 3, "calc.cpp", "", "_Helper", cv::dlLine},
      {"", "", "Bare", 0, "", "", "Bare", cv::dlProcedure},
      {"Unit", "", "", 5, "", "", "", cv::dlNone},  // no procedure: the source does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Proc);
    cv::TDebugSourceLocation found;
    found.UnitName = c.Unit;
    found.SourceName = c.Source;
    found.ProcName = c.Proc;
    found.Line = c.Line;
    TCVLocationInfo info;
    EXPECT_EQ(cv::LocationFromSource(found, info), c.Detail != cv::dlNone);
    EXPECT_EQ(info.UnitName, c.ExpectUnit);
    EXPECT_EQ(info.ClassName, c.ExpectClass);
    EXPECT_EQ(info.ProcName, c.ExpectProc);
    EXPECT_EQ(info.Detail, c.Detail);
  }
}

// A source that is valid or not, as told.
class TStubSource final : public cv::TCVDebugInfoSource {
 public:
  explicit TStubSource(bool valid) : cv::TCVDebugInfoSource(cv::TDebugModule()), valid_(valid) {}
  bool InitializeSource() override { return valid_; }
  bool IsValid() const override { return valid_; }
  bool GetLocationInfo(std::uint32_t, cv::TDebugSourceLocation&) const override { return false; }

 private:
  bool valid_;
};

TEST(DebugSourceNames, TheFirstValidSourceIsKeptInMapTd32JclOrder) {
  struct TCase {
    bool Map, TD32, Jedy;
    int Kept;  // -1: none
  } cases[] = {{true, true, true, 0}, {false, true, true, 1}, {false, false, true, 2}, {false, false, false, -1}};
  for (const auto& c : cases) {
    cv::TCVModuleRecord record;
    std::vector<cv::TDebugSourceKind> asked;
    const cv::TCVDebugInfoSource* made[3] = {};
    record.ChooseDebugSource([&](cv::TDebugSourceKind kind) {
      asked.push_back(kind);
      const int i = static_cast<int>(kind);
      auto source = std::make_unique<TStubSource>(i == 0 ? c.Map : i == 1 ? c.TD32 : c.Jedy);
      made[i] = source.get();
      return source;
    });
    EXPECT_EQ(record.DebugSource.get(), c.Kept < 0 ? nullptr : made[c.Kept]);
    EXPECT_EQ(asked.size(), c.Kept < 0 ? 3u : static_cast<std::size_t>(c.Kept + 1)) << "no source after the kept one";
  }
}

}  // namespace
