// The compact line table: step forms, name encoding, writer and lookup against each other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "ExceptionLog/base/Codecs.h"

using namespace cv;

namespace {

// One line-table step as the writer test applies it: dl is added to the line number, da to the
// code offset, and proc starts a new procedure. The size field is the byte count EncodeStep must
// return.
struct StepCase {
  std::int32_t dl;
  std::uint32_t da;
  bool proc;
  std::size_t size;  // smallest form that holds it
};

// Every form at its edges, including the pair that collides with the 8-byte escape.
constexpr StepCase kSteps[] = {
    {1, 1, false, 1},      {4, 32, false, 1},    {5, 32, false, 2},     {4, 33, false, 2},
    {1, 1, true, 1},       {8, 8, true, 1},      {8, 9, true, 2},       {9, 8, true, 2},
    {4, 32, true, 2},      {32, 128, false, 2},  {32, 128, true, 2},    {33, 128, false, 4},
    {32, 129, true, 4},    {0, 1, false, 4},     {0, 0, true, 4},       {0, 0, false, 4},
    {-1, 1, false, 4},     {-32768, 4095, true, 4}, {32767, 4094, false, 4},
    {5, 0, true, 4},       {-1, 4095, false, 8}, {-1, 4095, true, 8},   {0, 4096, false, 8},
    {-32768, 65536, true, 8}, {32767, 65536, false, 8}, {1, 4095, false, 4},
};

// Each case is encoded, decoded at kDataVersion back to the same step, and must leave the pointer
// exactly past its bytes.
TEST(DebugBlockSteps, EveryFormRoundTripsInItsSmallestSize) {
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(testing::Message() << "dl=" << c.dl << " da=" << c.da << " proc=" << c.proc);
    std::string bytes;
    // The table shows the edges between forms. A plain step with line delta up to 4 and address
    // delta up to 32 takes one byte, so {4,32} is 1 byte while {5,32} and {4,33} need 2. A
    // procedure step fits one byte only up to {8,8}.
    ASSERT_EQ(EncodeStep(bytes, {c.dl, c.da, c.proc}), c.size);
    ASSERT_EQ(bytes.size(), c.size);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    TLineStep back;
    ASSERT_TRUE(DecodeStep(p, p + bytes.size(), kDataVersion, back));
    EXPECT_EQ(p, reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    EXPECT_EQ(back, (TLineStep{c.dl, c.da, c.proc}));
    // Cut short, the step is refused instead of read past its end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Every length from 0 up to one short of the full encoding must be refused.
      const auto* q = reinterpret_cast<const std::uint8_t*>(bytes.data());
      EXPECT_FALSE(DecodeStep(q, q + n, kDataVersion, back)) << n;
    }
  }
}

TEST(DebugBlockSteps, OutOfRangeStepsAreRefused) {
  std::string bytes;
  // A line delta outside -32768..32767 or an address delta above 65536 returns 0. Nothing is
  // appended, as the empty string checked below shows.
  EXPECT_EQ(EncodeStep(bytes, {32768, 1, false}), 0u);
  EXPECT_EQ(EncodeStep(bytes, {-32769, 1, false}), 0u);
  EXPECT_EQ(EncodeStep(bytes, {1, 65537, false}), 0u);
  EXPECT_TRUE(bytes.empty());
}

TEST(DebugBlockSteps, EscapeValueIsAPlainFourByteStepBeforeVersion423) {
  // (D >> 4) == 0x0FFEFFFE: line delta -1, address delta 4095 in the 4-byte form.
  const std::uint32_t d = (0x0FFEFFFEu << 4) | 0x0B;
  const std::uint8_t bytes[8] = {std::uint8_t(d), std::uint8_t(d >> 8), std::uint8_t(d >> 16),
                                 std::uint8_t(d >> 24), 9, 0, 19, 0};
  const std::uint8_t* p = bytes;
  TLineStep s;
  // At version 422 only the first four bytes are taken, and they are read as a plain step. From
  // 423 the same value is an escape, all eight bytes are consumed, and the trailing bytes 9 and 19
  // come back as deltas 10 and 20.
  ASSERT_TRUE(DecodeStep(p, bytes + 8, 422, s));
  EXPECT_EQ(p, bytes + 4);
  EXPECT_EQ(s, (TLineStep{-1, 4095, false}));
  p = bytes;
  ASSERT_TRUE(DecodeStep(p, bytes + 8, 423, s));
  EXPECT_EQ(p, bytes + 8);
  EXPECT_EQ(s, (TLineStep{10, 20, false}));
}

// A unit made by hand: one step per case in kSteps, each with its own procedure when
// the case asks for one, then read back range by range.
TEST(DebugBlockSteps, WriterAndLookupAgreeOverTheStepTable) {
  TDebugBlockInput in;
  TDebugUnitInput unit;
  unit.Name = "Steps.cpp";
  // The unit starts at offset 0x100. The high start line lets the negative deltas in the table
  // stay above zero.
  std::uint32_t off = 0x100;
  std::int32_t line = 40000;  // room for negative deltas
  in.Procs.push_back({"", "First"});
  unit.Rows.push_back({off, line, 0});
  struct Expect { std::uint32_t from, to; std::int32_t line; std::string proc; };
  std::vector<Expect> expect;
  std::string curProc = "First";
  for (const StepCase& c : kSteps) {
    const std::uint32_t next = off + c.da;
    // A zero address delta adds no expected range, because no offset lies between the two rows.
    if (c.da) expect.push_back({off, next, line, curProc});
    off = next;
    line += c.dl;
    // A step without proc keeps the procedure id of the row before it.
    std::uint32_t id = unit.Rows.back().ProcId;
    if (c.proc) {
      // A new procedure's id is its index in Procs. It is named "P<id>" under class "Cls".
      id = static_cast<std::uint32_t>(in.Procs.size());
      curProc = "P" + std::to_string(id);
      in.Procs.push_back({"Cls", curProc});
    }
    if (c.da == 0) unit.Rows.back() = {off, line, id};  // same address: the last row wins
    else unit.Rows.push_back({off, line, id});
  }
  // The last row covers ten bytes up to EndOffset, so the final range also has an answer to check.
  expect.push_back({off, off + 10, line, curProc});
  unit.EndOffset = off + 10;
  in.Units.push_back(unit);
  const std::string block = BuildDebugBlock(in, "pw");
  TDebugBlockSource src;
  src.Block = block;
  src.Password = "pw";
  // Lookups use 0x401000 + offset, so offsets are counted from 0x1000 past the module handle. Look
  // does the same with 0x10000000 and 0x10001000.
  src.ModuleHandle = 0x400000;
  for (const Expect& e : expect) {
    // Both the first offset and the last byte of each range are checked.
    for (std::uint32_t a : {e.from, e.to - 1}) {
      SCOPED_TRACE(testing::Message() << "offset " << a);
      TCVLocationInfo info;
      ASSERT_EQ(LookupDebugBlock(src, 0x401000 + a, info), TDebugLookupResult::Found);
      EXPECT_EQ(info.Line, e.line);
      EXPECT_EQ(info.ProcName, e.proc);
    }
  }
}

// ---- A small block with several units ---------------------------------------------

struct Fixture {
  TDebugBlockInput in;
  Fixture() {
    // A row's third field is an index into this list.
    in.Procs = {{"", "Alpha"},           // 0
                {"ns::Shape", "Area"},   // 1
                {"ns::Shape", "Scale"},  // 2: same class, written as ".Scale"
                {"ns", "Free"},          // 3: a function in a namespace
                {"", "@Hidden"},         // 4
                {"", "Initialization"},  // 5
                {"", "Finalization"}};   // 6
    TDebugUnitInput a;
    a.Name = "Main.cpp";
    a.Rows = {{0x10, 10, 0}, {0x14, 11, 0}, {0x14, 12, 0}, {0x20, 12, 0}, {0x30, 20, 1},
              {0x38, 21, 1}, {0x40, 30, 2}, {0x50, 31, 2}, {0x60, 40, 3}};
    // Offsets from 0x70 on lie outside this unit.
    a.EndOffset = 0x70;
    TDebugUnitInput b;
    b.Name = "Shapes";  // no extension: ".pas" is added when read
    // The second unit starts at 0x200, leaving a gap from 0x70 to 0x1FF that belongs to no unit.
    b.Rows = {{0x200, 5, 4}, {0x208, 7, 5}, {0x210, 9, 6}};
    b.EndOffset = 0x220;
    in.Units = {a, b};
  }
};

// Runs each lookup twice, once as a plain walk and once through a freshly built index. The two
// must agree on the result and on every name and line field, and the plain walk's info is
// returned.
TCVLocationInfo Look(const std::string& block, std::uint32_t offset, std::string_view pw = "",
                     bool ok = true, TDebugLookupResult want = TDebugLookupResult::Found) {
  TDebugBlockSource src;
  src.Block = block;
  src.Password = pw;
  src.PasswordOk = ok;
  src.ModuleHandle = 0x10000000;
  TCVLocationInfo info;
  EXPECT_EQ(LookupDebugBlock(src, 0x10001000 + offset, info), want) << std::hex << offset;
  // The index answers the same.
  TDebugBlockIndex index;
  EXPECT_TRUE(index.Build(src));
  TCVLocationInfo fast;
  EXPECT_EQ(LookupDebugBlock(src, index, 0x10001000 + offset, fast), want) << std::hex << offset;
  EXPECT_EQ(fast.UnitName, info.UnitName);
  EXPECT_EQ(fast.ClassName, info.ClassName);
  EXPECT_EQ(fast.ProcName, info.ProcName);
  EXPECT_EQ(fast.Line, info.Line);
  EXPECT_EQ(fast.LineOffset, info.LineOffset);
  return info;
}

TEST(DebugBlockLookup, ResolvesUnitsClassesProceduresAndLines) {
  Fixture f;
  const std::string block = BuildDebugBlock(f.in, "");
  struct Case { std::uint32_t off; const char* unit; const char* cls; const char* proc; int line; };
  // Class names come back as stored, a leading "@" in a procedure name is shown as "_", and the
  // unit without an extension gains ".pas".
  const Case cases[] = {
      {0x10, "Main.cpp", "", "Alpha", 10},     {0x13, "Main.cpp", "", "Alpha", 10},
      {0x14, "Main.cpp", "", "Alpha", 12},     {0x2F, "Main.cpp", "", "Alpha", 12},
      {0x30, "Main.cpp", "ns::Shape", "Area", 20}, {0x3F, "Main.cpp", "ns::Shape", "Area", 21},
      {0x40, "Main.cpp", "ns::Shape", "Scale", 30}, {0x5F, "Main.cpp", "ns::Shape", "Scale", 31},
      {0x60, "Main.cpp", "ns", "Free", 40},    {0x6F, "Main.cpp", "ns", "Free", 40},
      {0x200, "Shapes.pas", "", "_Hidden", 5}, {0x208, "Shapes.pas", "", "Initialization", 7},
      {0x21F, "Shapes.pas", "", "Finalization", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.off);
    TCVLocationInfo info = Look(block, c.off);
    EXPECT_EQ(info.Detail, dlLine);
    EXPECT_EQ(info.Address, 0x10001000u + c.off);
    EXPECT_EQ(info.UnitName, c.unit);
    EXPECT_EQ(info.ClassName, c.cls);
    EXPECT_EQ(info.ProcName, c.proc);
    EXPECT_EQ(info.Line, c.line);
  }
  // Offsets before the first row, at a unit's end offset, and in the gap between units are all
  // NotFound.
  for (std::uint32_t off : {0x0u, 0xFu, 0x70u, 0x1FFu, 0x220u}) Look(block, off, "", true, TDebugLookupResult::NotFound);
  TDebugBlockSource src;
  src.Block = block;
  src.ModuleHandle = 0x10000000;
  TCVLocationInfo info;
  // Address 0x10 lies below the module handle, so it maps to no unit.
  EXPECT_EQ(LookupDebugBlock(src, 0x10, info), TDebugLookupResult::NotFound);
}

TEST(DebugBlockLookup, LineOffsetFollowsTheProcedureStart) {
  Fixture f;
  const std::string block = BuildDebugBlock(f.in, "");
  // Start line lowered by one: Area starts at 20, line 21 is 2 lines in.
  EXPECT_EQ(Look(block, 0x38).LineOffset, 2);
  // At the procedure's first row, the lowered start line leaves an offset of 1.
  EXPECT_EQ(Look(block, 0x30).LineOffset, 1);
  // "Initialization" is not lowered; "Finalization" always is.
  EXPECT_EQ(Look(block, 0x208).LineOffset, 0);
  EXPECT_EQ(Look(block, 0x210).LineOffset, 1);
  // A frame set-up (55 8B EC) or push ebx (53) at the start: not lowered.
  for (std::uint8_t first : {std::uint8_t(0x55), std::uint8_t(0x53), std::uint8_t(0x90)}) {
    TDebugBlockSource src;
    src.Block = block;
    src.ModuleHandle = 0x10000000;
    std::uint32_t asked = 0;
    // The callback records the address it was asked to read, which must be the procedure's start,
    // 0x30.
    src.ReadCode = [&](std::uint32_t at, void* buf, std::size_t n) {
      asked = at;
      const std::uint8_t code[3] = {first, 0x8B, 0xEC};
      std::memcpy(buf, code, n);
      return true;
    };
    TCVLocationInfo info;
    ASSERT_EQ(LookupDebugBlock(src, 0x10001038, info), TDebugLookupResult::Found);
    EXPECT_EQ(asked, 0x10001030u);
    EXPECT_EQ(info.LineOffset, first == 0x90 ? 2 : 1);
  }
}

TEST(DebugBlockLookup, PasswordDecidesBetweenClearAndScrambledNames) {
  Fixture f;
  const std::string block = BuildDebugBlock(f.in, "secret");
  TCVLocationInfo good = Look(block, 0x30, "secret", true);
  EXPECT_EQ(good.UnitName, "Main.cpp");
  EXPECT_EQ(good.ClassName, "ns::Shape");
  // Key refused: each stored piece becomes "?" + Base64, unit names start "?p".
  TCVLocationInfo bad = Look(block, 0x30, "wrong", false);
  std::string piece1 = "Main", piece2 = "cpp";
  // The expected scrambled unit name is rebuilt by encrypting each dot-separated piece with the
  // key from the real password, Base64-encoding it, and prefixing "?", with "?p" on the first
  // piece.
  const TCipherKey key = CipherKeyFromPassword("secret");
  EncryptBuffer(key, reinterpret_cast<std::uint8_t*>(piece1.data()), piece1.size());
  EncryptBuffer(key, reinterpret_cast<std::uint8_t*>(piece2.data()), piece2.size());
  EXPECT_EQ(bad.UnitName, "?p" + Base64Encode(piece1) + ".?" + Base64Encode(piece2));
  EXPECT_EQ(bad.UnitName.substr(0, 2), "?p");
  EXPECT_EQ(bad.ClassName.substr(0, 1), "?");
  EXPECT_EQ(bad.ProcName.substr(0, 1), "?");
  // Only names are scrambled; line numbers still come back as stored.
  EXPECT_EQ(bad.Line, 20);
  // A wrong key that is believed right gives garbage, never a crash.
  Look(block, 0x30, "other", true);
}

TEST(DebugBlockLookup, OwnUnitsAreHiddenUnlessShown) {
  TDebugBlockInput in;
  in.Procs = {{"", "Lookup"}};
  in.Units.push_back({"debugblock.CPP", {{0, 7, 0}}, 0x10});
  const std::string block = BuildDebugBlock(in, "");
  TCVLocationInfo info = Look(block, 4);
  EXPECT_EQ(info.Detail, dlModule);
  EXPECT_EQ(info.UnitName, "");
  EXPECT_EQ(info.ProcName, "");
  EXPECT_EQ(info.Line, 0);
  // SetShowOwnUnits is global state. It is reset right after the lookup so that later tests see
  // the default.
  SetShowOwnUnits(true);
  info = Look(block, 4);
  SetShowOwnUnits(false);
  EXPECT_EQ(info.Detail, dlLine);
  EXPECT_EQ(info.ProcName, "Lookup");
  EXPECT_EQ(info.Line, 7);
  // The own-unit match ignores case in both the stem and the extension.
  EXPECT_TRUE(IsOwnUnit("DEBUGBLOCK.cpp"));
  EXPECT_FALSE(IsOwnUnit("Main.cpp"));
}

TEST(DebugBlockLookup, LongNamesAreCutAndPiecesJoined) {
  TDebugBlockInput in;
  const std::string longName(200, 'x');
  in.Procs = {{std::string(70, 'C'), longName}};
  in.Units.push_back({"a.b.c.cpp", {{0, 1, 0}}, 4});
  const std::string block = BuildDebugBlock(in, "");
  TCVLocationInfo info = Look(block, 0);
  // A unit name with several dots is joined back unchanged.
  EXPECT_EQ(info.UnitName, "a.b.c.cpp");
  // Lookup cuts class and procedure names to 64 characters. The dump keeps 127, the most one
  // stored piece holds.
  EXPECT_EQ(info.ClassName, std::string(64, 'C'));
  EXPECT_EQ(info.ProcName, std::string(64, 'x'));
  std::vector<TDebugUnitDump> units;
  TDebugBlockSource src;
  src.Block = block;
  ASSERT_TRUE(DumpDebugBlock(src, units));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Rows.at(0).ProcName, std::string(127, 'x'));  // a piece holds 127
}

TEST(DebugBlockLookup, OlderVersionsReadTheirNameForms) {
  // Below 500: one length byte, XOR mask, and (from 405) a skipped prefix block.
  std::string block;
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) block.push_back(char(v >> (8 * i))); };
  auto name = [&](std::string s) {
    block.push_back(static_cast<char>(s.size()));
    for (char ch : s) block.push_back(static_cast<char>(ch ^ kOldNameMask));
  };
  u32(3);
  block += "abc";
  u32(1);
  name("Old");
  u32(5); u32(0); u32(8);
  std::string steps;
  EncodeStep(steps, {1, 4, true});
  // The length covers the step bytes plus the name that follows: one length byte and the seven
  // characters of "T.Run.x".
  u32(static_cast<std::uint32_t>(steps.size() + 1 + 7));
  block += steps;
  name("T.Run.x");
  TDebugBlockSource src;
  src.Block = block;
  src.DataVersion = 450;
  TCVLocationInfo info;
  ASSERT_EQ(LookupDebugBlock(src, 0x1006, info), TDebugLookupResult::Found);
  // The old form also adds ".pas" to a unit name without an extension.
  EXPECT_EQ(info.UnitName, "Old.pas");
  // The name is split at its first dot only, so "T" becomes the class and "Run.x" stays the
  // procedure.
  EXPECT_EQ(info.ClassName, "T");
  EXPECT_EQ(info.ProcName, "Run.x");
  EXPECT_EQ(info.Line, 6);
}

TEST(DebugBlockLookup, TruncatedOrCorruptBlocksFailCleanly) {
  Fixture f;
  const std::string block = BuildDebugBlock(f.in, "");
  // Every prefix shorter than the full block is tried, from empty up.
  for (std::size_t n = 0; n < block.size(); ++n) {
    TDebugBlockSource src;
    src.Block = std::string_view(block).substr(0, n);
    src.ModuleHandle = 0x10000000;
    TCVLocationInfo info;
    // The last unit is looked for, so every cut is seen.
    const auto r = LookupDebugBlock(src, 0x10001208, info);
    EXPECT_NE(r, TDebugLookupResult::Found) << n;
    TDebugBlockIndex index;
    // Building the index must fail on every cut, and the indexed lookup must then give the same
    // non-Found result as the plain walk.
    EXPECT_FALSE(index.Build(src)) << n;
    EXPECT_EQ(LookupDebugBlock(src, index, 0x10001208, info), r) << n;
  }
  std::string bad = block;
  bad[4 + 1 + 4 + 1 + 3 + 12] = '\xFF';  // first unit's step length, far past the end
  TDebugBlockSource src;
  src.Block = bad;
  TCVLocationInfo info;
  // A length that points past the end reports Corrupt, which is distinct from NotFound.
  EXPECT_EQ(LookupDebugBlock(src, 0x1208, info), TDebugLookupResult::Corrupt);
}

}  // namespace
