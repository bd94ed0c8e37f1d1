// The assembler listing over small code fixtures placed at fixed addresses, with a
// resolver that names the procedures of the fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/debug/disasm/AsmListing.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "tests/debug/disasm/hex_bytes.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Several separate readable ranges (code, an import slot, strings) of one address
// space; everything else is unreadable.
class TRegions final : public cv::IMemoryReader {
public:
  void Add(std::uint32_t base, std::vector<std::uint8_t> bytes) {
    regions_.emplace_back(base, std::move(bytes));
  }
  bool IsReadable(std::uint32_t address, std::uint32_t size) const override {
    for (const auto& r : regions_)
      if (r.IsReadable(address, size)) return true;
    return size == 0;
  }
  bool Read(std::uint32_t address, void* out, std::uint32_t size) const override {
    for (const auto& r : regions_)
      if (r.IsReadable(address, size)) return r.Read(address, out, size);
    return false;
  }

private:
  std::vector<cv::TBufferMemoryReader> regions_;
};

struct TProc {
  std::uint32_t Start, End;  // [Start, End)
  const char* Unit;
  const char* Class;
  const char* Proc;
  int FirstLine;
  int BytesPerLine;  // every this many bytes the line advances
};

// A resolver over a table of procedures: Detail 4 with a line that advances through
// the procedure.
std::function<bool(std::uint32_t, cv::TCVLocationInfo&)> Resolver(std::vector<TProc> procs) {
  return [procs](std::uint32_t address, cv::TCVLocationInfo& loc) {
    for (const auto& p : procs) {
      if (address < p.Start || address >= p.End) continue;
      loc.Detail = cv::dlLine;
      loc.Address = address;
      loc.UnitName = p.Unit;
      loc.ClassName = p.Class;
      loc.ProcName = p.Proc;
      loc.LineOffset = int(address - p.Start) / p.BytesPerLine;
      loc.Line = p.FirstLine + loc.LineOffset;
      return true;
    }
    return false;
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t crlf; (crlf = text.find("\r\n", at)) != std::string::npos; at = crlf + 2)
    out.push_back(text.substr(at, crlf - at));
  EXPECT_EQ(at, text.size()) << "every line ends with CR LF";
  return out;
}

// Two procedures of one unit: A (0x401000..0x40101F) and B from 0x401020.
constexpr std::uint32_t kCode = 0x00401000;
const char* const kTwoProcs =
    // A
    "55 "                    // 401000 push ebp
    "8B EC "                 // 401001 mov ebp,esp
    "83 EC 08 "              // 401003 sub esp,8
    "8B 45 08 "              // 401006 mov eax,[ebp+8]
    "85 C0 "                 // 401009 test eax,eax
    "74 05 "                 // 40100B je +5
    "E8 0E 00 00 00 "        // 40100D call B (401020)
    "8B E5 "                 // 401012 mov esp,ebp
    "5D "                    // 401014 pop ebp
    "C3 "                    // 401015 ret
    "90 90 90 90 90 90 90 90 90 90 "  // 401016 padding
    // B
    "55 "                    // 401020 push ebp
    "8B EC "                 // 401021 mov ebp,esp
    "8B 00 "                 // 401023 mov eax,[eax]
    "40 "                    // 401025 inc eax
    "5D "                    // 401026 pop ebp
    "C2 04 00 "              // 401027 ret 4
    "CC CC CC CC CC CC";     // 40102A

cv::TAssemblerListingContext Context(const TRegions& memory) {
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  ctx.Resolve = Resolver({{0x401000, 0x401020, "Shapes.pas", "TCircle", "Area", 100, 4},
                          {0x401020, 0x401030, "Shapes.pas", "TCircle", "Grow", 120, 2}});
  return ctx;
}

TEST(AssemblerListing, FaultEarlyInAProcedureListsFromItsHeader) {
  TRegions memory;
  memory.Add(kCode, Bytes(kTwoProcs));
  // Grow's first source line covers its first four bytes; the fault is in it.
  auto ctx = Context(memory);
  ctx.Resolve = Resolver({{0x401000, 0x401020, "Shapes.pas", "TCircle", "Area", 100, 4},
                          {0x401020, 0x401030, "Shapes.pas", "TCircle", "Grow", 120, 4}});
  const auto listing = cv::BuildAssemblerListing(0x401023, ctx);
  const auto lines = Lines(listing.Text);
  const std::vector<std::string> expected = {
      "; Shapes.TCircle.Grow (Line=120 - Offset=0)",
      "; -----------------------------------------",
      "00401020  push    ebp",
      "00401021  mov     ebp,esp",
      "00401023  mov     eax,[eax]  ; <-- EXCEPTION",
      ";",
      "; (Line=121 - Offset=1)",
      "; ---------------------",
      "00401025  inc     eax",
      "00401026  pop     ebp",
      "00401027  ret     $0004",
  };
  EXPECT_EQ(lines, expected) << listing.Text;
  // The underline is as long as the longest line (the marked one).
  EXPECT_EQ(listing.Underline, "Assembler Information:\r\n" + std::string(44, '-'));
}

// Headers start where the source line changes too; the listing starts at the last
// header at or before the address, so it shows the faulting line's code.
TEST(AssemblerListing, ListsFromTheHeaderOfTheFaultingLine) {
  TRegions memory;
  memory.Add(kCode, Bytes(kTwoProcs));
  auto ctx = Context(memory);
  ctx.HeaderText = "Disassembly";
  const auto listing = cv::BuildAssemblerListing(0x401009, ctx);
  const std::vector<std::string> expected = {
      "; (Line=102 - Offset=2)",
      "; ---------------------",
      "00401009  test    eax,eax                         ; <-- EXCEPTION",
      "0040100B  je      Shapes.TCircle.Area (Line=104)",
      ";",
      "; (Line=103 - Offset=3)",
      "; ---------------------",
      "0040100D  call    Shapes.TCircle.Grow",
      ";",
      "; (Line=104 - Offset=4)",
      "; ---------------------",
      "00401012  mov     esp,ebp",
      ";",
      "; (Line=105 - Offset=5)",
      "; ---------------------",
      "00401014  pop     ebp",
      "00401015  ret",
  };
  EXPECT_EQ(Lines(listing.Text), expected) << listing.Text;
  EXPECT_EQ(listing.Underline, "Disassembly:\r\n" + std::string(65, '-'));
}

TEST(AssemblerListing, CallTargetsAreNamedWithTheirLine) {
  TRegions memory;
  memory.Add(kCode, Bytes(kTwoProcs));
  auto ctx = Context(memory);
  ctx.Resolve = Resolver({{0x401000, 0x401020, "Shapes.pas", "TCircle", "Area", 100, 64},
                          {0x401020, 0x401030, "Geometry.pas", "", "Grow", 120, 64}});
  const auto listing = cv::BuildAssemblerListing(0x401009, ctx);
  const auto lines = Lines(listing.Text);
  const std::vector<std::string> expected = {
      "; Shapes.TCircle.Area (Line=100 - Offset=0)",
      "; -----------------------------------------",
      "00401000  push    ebp",
      "00401001  mov     ebp,esp",
      "00401003  sub     esp,+$08",
      "00401006  mov     eax,[ebp+$08]",
      "00401009  test    eax,eax              ; <-- EXCEPTION",
      "0040100B  je      Shapes.TCircle.Area",
      "0040100D  call    Geometry.Grow",
      "00401012  mov     esp,ebp",
      "00401014  pop     ebp",
      "00401015  ret",
  };
  EXPECT_EQ(lines, expected) << listing.Text;
}

TEST(AssemblerListing, NeverRunsPastAReturnAfterTheAddress) {
  struct TCase {
    const char* Code;
    std::uint32_t Fault;
    const char* LastLine;
  };
  static const TCase kCases[] = {
      {"8B 00 C3 90 90 90", kCode, "00401002  ret"},
      {"8B 00 40 C2 08 00 55 8B EC", kCode, "00401003  ret     $0008"},
      {"8B 00 CB 55", kCode, "00401002  retf"},
      {"8B 00 F3 C3 55 8B EC", kCode, "00401002  rep ret"},  // a prefixed return still returns
      // the return at the address itself does not end the listing
      {"C3 8B C0 40 C3 55", kCode, "00401004  ret"},
      // ten instructions after the address at most
      {"8B 00 90 90 90 90 90 90 90 90 90 90 90 90 90 90", kCode, "0040100B  nop"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Code);
    TRegions memory;
    memory.Add(kCode, Bytes(c.Code));
    cv::TAssemblerListingContext ctx;
    ctx.Memory = &memory;
    const auto lines = Lines(cv::BuildAssemblerListing(c.Fault, ctx).Text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.LastLine);
  }
}

// The bytes before the address are not code that lands on it from the first
// readable byte: the listing starts at the first byte from which it does.
TEST(AssemblerListing, DataBeforeCodeListsFromTheFirstStartThatLandsOnTheAddress) {
  // "add eax,imm32" (05 + 4 bytes) repeated: from base + k the walk lands on X only
  // when X - (base + k) is a multiple of 5.
  std::vector<std::uint8_t> code(60, 0x05);
  const std::vector<std::uint8_t> tail = Bytes("8B 00 C3 90 90");
  code.insert(code.end(), tail.begin(), tail.end());
  TRegions memory;
  memory.Add(kCode, code);
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  // X = base + 22: base and base + 1 do not land on it, base + 2 does. (Each 4-byte
  // immediate is tried as a text address: unreadable, so it reads ''....)
  auto lines = Lines(cv::BuildAssemblerListing(kCode + 22, ctx).Text);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "00401002  add     eax,$05050505  ; ''...");
  EXPECT_EQ(lines[4], "00401016  add     eax,$05050505  ; ''...  <-- EXCEPTION");

  // X = base + 60 (the mov): twelve instructions from base land on it; the last ten
  // are kept.
  lines = Lines(cv::BuildAssemblerListing(kCode + 60, ctx).Text);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "0040100A  add     eax,$05050505  ; ''...");
  EXPECT_EQ(lines[10], "0040103C  mov     eax,[eax]      ; <-- EXCEPTION");
  EXPECT_EQ(lines[11], "0040103E  ret");
}

TEST(AssemblerListing, ReadableBytesBoundTheListing) {
  cv::TAssemblerListingContext ctx;
  TRegions memory;
  ctx.Memory = &memory;
  // The code starts 3 bytes before X: the listing begins there.
  memory.Add(0x500000, Bytes("8B 45 08 8B 00 40 48"));
  auto lines = Lines(cv::BuildAssemblerListing(0x500003, ctx).Text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "00500000  mov     eax,[ebp+$08]");
  EXPECT_EQ(lines[1], "00500003  mov     eax,[eax]      ; <-- EXCEPTION");
  EXPECT_EQ(lines[3], "00500006  dec     eax");  // the last readable byte
}

TEST(AssemblerListing, UnreadableBytesEndItCleanly) {
  cv::TAssemblerListingContext ctx;
  TRegions memory;
  ctx.Memory = &memory;
  // The last instruction is cut by the end of the readable bytes.
  memory.Add(0x600000, Bytes("8B 00 40 B8 00 00"));
  auto lines = Lines(cv::BuildAssemblerListing(0x600000, ctx).Text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "00600002  inc     eax");
  // An instruction at the address cut by unreadable memory: its readable bytes as
  // data, marked, and nothing after them.
  lines = Lines(cv::BuildAssemblerListing(0x600002, ctx).Text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "00600000  mov     eax,[eax]");
  EXPECT_EQ(lines[1], "00600002  inc     eax        ; <-- EXCEPTION");
  memory.Add(0x610000, Bytes("8B 00 B8 00 00 00"));
  lines = Lines(cv::BuildAssemblerListing(0x610002, ctx).Text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "00610002  DB      $B8, $00, $00, $00  //  ; <-- EXCEPTION");
  // Fewer than 4 readable bytes at the address: nothing at all.
  const auto none = cv::BuildAssemblerListing(0x600003, ctx);
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(cv::BuildAssemblerListing(0x12345678, ctx).Text, "");
  cv::TAssemblerListingContext noMemory;
  EXPECT_EQ(cv::BuildAssemblerListing(0x600000, noMemory).Text, "");
}

TEST(AssemblerListing, CommentsNameTargetsObjectsAndTexts) {
  TRegions memory;
  memory.Add(kCode, Bytes(
      "68 00 30 40 00 "        // 401000 push $403000       -> 'Hello'
      "68 40 30 40 00 "        // 401005 push $403040       -> 40 characters: cut, '...'
      "68 00 00 00 90 "        // 40100A push $90000000     -> unreadable: ''...
      "B8 80 30 40 00 "        // 40100F mov eax,$403080    -> control characters as '.'
      "A1 00 50 40 00 "        // 401014 mov eax,[$405000]  -> offset: left alone
      "8B 0D 00 60 40 00 "     // 401019 mov ecx,[$406000]  -> an object: its class
      "E8 1C 00 00 00 "        // 40101F call $401040       -> the import jump's routine
      "FF 15 00 50 40 00 "     // 401024 call [$405000]     -> resolved data address
      "6A 00 "                 // 40102A push +$00          -> signed byte: no text
      "C3 "                    // 40102C ret
      "90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 "  // 40102D
      "FF 25 00 50 40 00"));   // 401040 jmp [$405000] (import jump)
  memory.Add(0x403000, [] {
    std::vector<std::uint8_t> s(0x100, 0);
    const std::string hello = "Hello", long40 = std::string(40, 'x');
    std::copy(hello.begin(), hello.end(), s.begin());
    std::copy(long40.begin(), long40.end(), s.begin() + 0x40);
    s[0x80] = 'a';
    s[0x81] = 9;
    s[0x82] = 'b';
    return s;
  }());
  memory.Add(0x405000, Bytes("00 70 40 00"));  // import slot -> 0x407000
  memory.Add(0x406000, Bytes("00 00 00 00"));
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  ctx.Resolve = Resolver({{0x407000, 0x407100, "SysUtils.pas", "", "FreeAndNil", 500, 2}});
  ctx.ObjectClassName = [](std::uint32_t address) {
    return address == 0x406000 ? std::string("TStringList") : std::string();
  };
  const auto listing = cv::BuildAssemblerListing(0x401014, ctx);
  const std::vector<std::string> expected = {
      "00401000  push    $00403000            ; 'Hello'",
      "00401005  push    $00403040            ; 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'...",
      "0040100A  push    $90000000            ; ''...",
      "0040100F  mov     eax,$00403080        ; 'a.b'",
      "00401014  mov     eax,[$00405000]      ; <-- EXCEPTION",
      "00401019  mov     ecx,[TStringList]",
      "0040101F  call    SysUtils.FreeAndNil",
      "00401024  call    dword ptr [$405000]",
      "0040102A  push    +$00",
      "0040102C  ret",
  };
  EXPECT_EQ(Lines(listing.Text), expected) << listing.Text;
}

TEST(AssemblerListing, TargetNamesCarryTheLineBeyondTheFirstTwo) {
  cv::TCVLocationInfo loc;
  loc.Detail = cv::dlLine;
  loc.UnitName = "Forms.pas";
  loc.ClassName = "TForm";
  loc.ProcName = "Show";
  loc.Line = 57;
  loc.LineOffset = 2;
  EXPECT_EQ(cv::LocationName(loc), "Forms.TForm.Show (Line=57)");
  loc.LineOffset = 1;
  EXPECT_EQ(cv::LocationName(loc), "Forms.TForm.Show");
  loc.Detail = cv::dlProcedure;
  loc.UnitName.clear();
  loc.ClassName.clear();
  EXPECT_EQ(cv::LocationName(loc), "Show");
  loc.Detail = cv::dlModule;
  EXPECT_EQ(cv::LocationName(loc), "");
}

TEST(AssemblerListing, DataLinesAndTheExceptionMark) {
  TRegions memory;
  memory.Add(kCode, Bytes("8B 00 D6 C4 06 40 C3"));
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  const auto lines = Lines(cv::BuildAssemblerListing(kCode + 2, ctx).Text);
  const std::vector<std::string> expected = {
      "00401000  mov     eax,[eax]",
      "00401002  DB      $D6  //                        ; <-- EXCEPTION",
      // C4 sits among the returns in the opcode map (C2..CB): the listing ends here
      "00401003  DB      $C4, $06  //les     eax,[esi]",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace

#if defined(_WIN32)
namespace {

// The listing over this process's own memory: pages that are not readable bound it
// on either side, through the real readability test.
TEST(AssemblerListingWin32, NoAccessPagesBoundTheListing) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const DWORD page = si.dwPageSize;
  auto* mem = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 3 * page, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(mem, nullptr);
  // page 0: readable, ends with code; page 1: no access; page 2: starts with code
  const auto code = Bytes("55 8B EC 8B 00 40 5D C3");
  std::memset(mem, 0x90, 3 * page);
  std::copy(code.begin(), code.end(), mem + 2 * page);
  std::copy(code.begin(), code.begin() + 6, mem + page - 6);  // cut after "inc eax"
  DWORD old;
  ASSERT_TRUE(VirtualProtect(mem + page, page, PAGE_NOACCESS, &old));
  cv::TProcessMemoryReader memory;
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  const auto base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mem));

  // Just after an unreadable page: the listing starts at the first readable byte.
  auto lines = Lines(cv::BuildAssemblerListing(base + 2 * page + 3, ctx).Text);
  ASSERT_EQ(lines.size(), 6u);
  char first[16];
  std::snprintf(first, sizeof first, "%08X", unsigned(base + 2 * page));
  EXPECT_EQ(lines[0], std::string(first) + "  push    ebp");
  EXPECT_NE(lines[2].find("mov     eax,[eax]"), std::string::npos);
  EXPECT_NE(lines[2].find("<-- EXCEPTION"), std::string::npos);
  EXPECT_NE(lines[5].find("ret"), std::string::npos);

  // Just before an unreadable page: the listing ends with the last whole instruction.
  lines = Lines(cv::BuildAssemblerListing(base + page - 6 + 1, ctx).Text);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[lines.size() - 3].find("<-- EXCEPTION"), std::string::npos);
  EXPECT_NE(lines.back().find("inc     eax"), std::string::npos);
  // Fewer than 4 readable bytes at the address: nothing.
  EXPECT_EQ(cv::BuildAssemblerListing(base + page - 2, ctx).Text, "");
  EXPECT_EQ(cv::BuildAssemblerListing(base + page, ctx).Text, "");
  VirtualFree(mem, 0, MEM_RELEASE);
}

// The listing at a real function of this program: its bytes are code the compiler
// made, read in place.
__attribute__((noinline)) int Twice(volatile int* p) { return *p * 2; }

TEST(AssemblerListingWin32, ListsRealCodeInPlace) {
  volatile int v = 21;
  EXPECT_EQ(Twice(&v), 42);
  cv::TProcessMemoryReader memory;
  cv::TAssemblerListingContext ctx;
  ctx.Memory = &memory;
  const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&Twice));
  const auto listing = cv::BuildAssemblerListing(at, ctx);
  const auto lines = Lines(listing.Text);
  ASSERT_FALSE(lines.empty());
  char mark[16];
  std::snprintf(mark, sizeof mark, "%08X  ", unsigned(at));
  bool marked = false;
  for (const auto& l : lines)
    if (l.rfind(mark, 0) == 0) marked = l.find("<-- EXCEPTION") != std::string::npos;
  EXPECT_TRUE(marked) << listing.Text;
  EXPECT_EQ(listing.Underline.rfind("Assembler Information:\r\n---", 0), 0u);
}
}  // namespace
#endif
