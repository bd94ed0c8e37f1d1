// The machine-code side of hooking over plain bytes: the 5-byte jump, detour plans
// (what is copied, what is refused), trampolines (short jumps moved to appended
// jumps, 32-bit relative branches re-aimed, the jump back), and the walk over an
// import directory, on a synthetic image and on a real Wine DLL.
#include "ExceptionLog/core/hooks/HookCode.h"
#include "tests/support/PeFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Absolute destination of the 5-byte jump at offset at of code placed at base.
std::uint32_t JumpDest(const Bytes& code, std::uint32_t base, std::size_t at) {
  EXPECT_EQ(code[at], 0xE9);
  return base + static_cast<std::uint32_t>(at) + 5 + Le32(&code[at + 1]);
}

TEST(HookCode, EncodeJump) {
  struct J {
    std::uint32_t at, to, disp;
  } cases[] = {
      {0x401000, 0x401000, 0xFFFFFFFB},  // to itself: -5
      {0x401000, 0x401005, 0},
      {0x401000, 0x500000, 0x000FEFFB},
      {0x500000, 0x401000, 0xFFF00FFB},
      {0xFFFFFFF0, 0x00000010, 0x1B},  // across the top of the address space
  };
  for (const J& j : cases) {
    const auto b = cv::EncodeJump(j.at, j.to);
    EXPECT_EQ(b[0], 0xE9);
    EXPECT_EQ(Le32(&b[1]), j.disp) << std::hex << j.at << " -> " << j.to;
  }
}

constexpr std::uint32_t kCode = 0x00401000;
constexpr std::uint32_t kTramp = 0x00A20000;

TEST(HookCode, ShortConditionalJumpLeavingTheCopiedBytesGetsAnAppendedJump) {
  // test ecx,ecx / js +4 / lea eax,[ecx+100] / ret / mov eax,7 / ret
  const Bytes code = {0x85, 0xC9, 0x78, 0x04, 0x8D, 0x41, 0x64, 0xC3, 0xB8, 0x07, 0, 0, 0, 0xC3};
  const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
  ASSERT_EQ(plan.Error, "");
  EXPECT_EQ(plan.CopiedLength, 7u);
  EXPECT_EQ(plan.OutsideShortJumps, 1u);
  EXPECT_EQ(plan.TrampolineSize, 7u + 5 + 5);
  const Bytes t = cv::BuildTrampoline(code.data(), kCode, kTramp, plan);
  ASSERT_EQ(t.size(), 17u);
  // Copied as they were, except the short jump's displacement: it now lands on the
  // appended jump at offset 12 (12 - 4 = 8).
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 7), (Bytes{0x85, 0xC9, 0x78, 0x08, 0x8D, 0x41, 0x64}));
  EXPECT_EQ(JumpDest(t, kTramp, 7), kCode + 7);   // back to the first uncopied byte
  EXPECT_EQ(JumpDest(t, kTramp, 12), kCode + 8);  // where js went: mov eax,7
}

TEST(HookCode, ShortJumpInsideTheCopiedBytesStaysAsItIs) {
  // jz +0 (to the next instruction) / xor eax,eax / push ebp / mov ebp,esp
  const Bytes code = {0x74, 0x00, 0x31, 0xC0, 0x55, 0x89, 0xE5, 0xC3};
  const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
  ASSERT_EQ(plan.Error, "");
  EXPECT_EQ(plan.CopiedLength, 5u);
  EXPECT_EQ(plan.OutsideShortJumps, 0u);
  const Bytes t = cv::BuildTrampoline(code.data(), kCode, kTramp, plan);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 5), Bytes(code.begin(), code.begin() + 5));
  EXPECT_EQ(JumpDest(t, kTramp, 5), kCode + 5);
}

TEST(HookCode, EveryShortJumpFormIsMoved) {
  // Backward short jumps and the loop family leave the copied bytes too.
  const std::uint8_t forms[] = {0x70, 0x7F, 0xE0, 0xE1, 0xE2, 0xE3};
  for (std::uint8_t op : forms) {
    SCOPED_TRACE(op);
    const Bytes code = {op, 0xF0, 0x31, 0xC0, 0x40, 0x90, 0xC3};  // jcc -16 / xor / inc / nop
    const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
    ASSERT_EQ(plan.Error, "");
    EXPECT_EQ(plan.CopiedLength, 5u);
    const Bytes t = cv::BuildTrampoline(code.data(), kCode, kTramp, plan);
    ASSERT_EQ(t.size(), 15u);
    EXPECT_EQ(t[1], 10 - 2);
    EXPECT_EQ(JumpDest(t, kTramp, 10), kCode + 2 - 16);
  }
}

TEST(HookCode, RelativeCallAndJumpsReachTheSameAddressFromTheTrampoline) {
  struct R {
    const char* what;
    Bytes code;
    std::size_t copied;
    std::size_t dispAt;  // where the 32-bit displacement sits
  } cases[] = {
      {"call rel32", {0xE8, 0x10, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x01, 0xC3}, 5, 1},
      {"call backwards", {0xE8, 0x00, 0xF0, 0xFF, 0xFF, 0xC3}, 5, 1},
      {"jmp rel32", {0xE9, 0x00, 0x01, 0x00, 0x00}, 5, 1},
      {"jz rel32 after push", {0x55, 0x0F, 0x84, 0x20, 0x00, 0x00, 0x00, 0xC3}, 7, 3},
      {"jg rel32 with a branch hint", {0x3E, 0x0F, 0x8F, 0x20, 0x00, 0x00, 0x00, 0xC3}, 7, 3},
  };
  for (const R& r : cases) {
    SCOPED_TRACE(r.what);
    const cv::TDetourLayout plan = cv::PlanDetour(r.code.data(), r.code.size());
    ASSERT_EQ(plan.Error, "");
    ASSERT_EQ(plan.CopiedLength, r.copied);
    EXPECT_EQ(plan.TrampolineSize, r.copied + 5);
    for (std::uint32_t tramp : {kTramp, 0x00100000u, 0x7FFE0000u}) {
      const Bytes t = cv::BuildTrampoline(r.code.data(), kCode, tramp, plan);
      const std::uint32_t next = static_cast<std::uint32_t>(r.dispAt + 4);
      const std::uint32_t was = kCode + next + Le32(&r.code[r.dispAt]);
      const std::uint32_t now = tramp + next + Le32(&t[r.dispAt]);
      EXPECT_EQ(now, was) << std::hex << tramp;
      EXPECT_EQ(JumpDest(t, tramp, r.copied), kCode + r.copied);
    }
  }
}

TEST(HookCode, RelativeCallInsideTheCopiedBytesIsNotChanged) {
  // call +0 (pushes its own return address: the next instruction, still copied)
  const Bytes code = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3};
  const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
  ASSERT_EQ(plan.Error, "");
  ASSERT_EQ(plan.CopiedLength, 5u);
  // Destination = offset 5 = the first uncopied byte: outside, so re-aimed.
  const Bytes t = cv::BuildTrampoline(code.data(), kCode, kTramp, plan);
  EXPECT_EQ(kTramp + 5 + Le32(&t[1]), kCode + 5);

  // jz rel32 to offset 1 (inside a 6-byte copy) keeps its displacement.
  const Bytes inside = {0x0F, 0x84, 0xFB, 0xFF, 0xFF, 0xFF, 0xC3};
  const cv::TDetourLayout p2 = cv::PlanDetour(inside.data(), inside.size());
  ASSERT_EQ(p2.Error, "");
  const Bytes t2 = cv::BuildTrampoline(inside.data(), kCode, kTramp, p2);
  EXPECT_EQ(Le32(&t2[2]), 0xFFFFFFFBu);
}

TEST(HookCode, FirstInstructionLongerThanTheJump) {
  // imul eax,[esp+4],1000 / add eax,7 / ret
  const Bytes code = {0x69, 0x44, 0x24, 0x04, 0xE8, 0x03, 0x00, 0x00, 0x83, 0xC0, 0x07, 0xC3};
  const cv::TDetourLayout plan = cv::PlanDetour(code.data(), code.size());
  ASSERT_EQ(plan.Error, "");
  EXPECT_EQ(plan.CopiedLength, 8u);
  const Bytes t = cv::BuildTrampoline(code.data(), kCode, kTramp, plan);
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 8), Bytes(code.begin(), code.begin() + 8));
  EXPECT_EQ(JumpDest(t, kTramp, 8), kCode + 8);
}

TEST(HookCode, RoutinesThatCannotBeDivertedAreRefused) {
  struct F {
    const char* what;
    Bytes code;
  } cases[] = {
      {"ud2 first", {0x0F, 0x0B, 0x90, 0x90, 0x90, 0x90}},
      {"undecodable after a push", {0x55, 0x0F, 0x38, 0x00, 0xC1, 0x90, 0x90}},
      {"returns after 3 bytes", {0x31, 0xC0, 0xC3, 0x55, 0x89, 0xE5}},
      {"ret imm16 after 3 bytes", {0xC2, 0x04, 0x00, 0x90, 0x90, 0x90}},
      {"short jmp first", {0xEB, 0x10, 0x90, 0x90, 0x90, 0x90}},
      {"jmp eax first", {0xFF, 0xE0, 0x90, 0x90, 0x90, 0x90}},
      {"jmp [mem] after 1 byte", {0x90, 0xFF, 0x20, 0x90, 0x90, 0x90}},
      {"16-bit jump", {0x66, 0xE9, 0x10, 0x00, 0x90, 0x90}},
      {"16-bit short jump", {0x66, 0x74, 0x10, 0x90, 0x90, 0x90}},
      {"too few readable bytes", {0x55, 0x89, 0xE5}},
      {"instruction cut by the end", {0x55, 0xB8, 0x01, 0x00}},
      {"nothing readable", {}},
  };
  for (const F& f : cases) {
    SCOPED_TRACE(f.what);
    const cv::TDetourLayout plan = cv::PlanDetour(f.code.data(), f.code.size());
    EXPECT_NE(plan.Error, "");
  }
  // A return that ends the copied bytes exactly at 5 or beyond is fine: nothing
  // after it is overwritten.
  const Bytes endsAtFive = {0x55, 0x89, 0xE5, 0x5D, 0xC3, 0xCC};
  EXPECT_EQ(cv::PlanDetour(endsAtFive.data(), endsAtFive.size()).Error, "");
}

TEST(HookCode, IndirectJumpAndSystemStub) {
  const Bytes thunk = {0xFF, 0x25, 0x78, 0x56, 0x34, 0x12};
  std::uint32_t p = 0;
  EXPECT_TRUE(cv::IndirectJumpPointer(thunk.data(), thunk.size(), p));
  EXPECT_EQ(p, 0x12345678u);
  EXPECT_FALSE(cv::IndirectJumpPointer(thunk.data(), 5, p));
  const Bytes call = {0xFF, 0x15, 0x78, 0x56, 0x34, 0x12};
  EXPECT_FALSE(cv::IndirectJumpPointer(call.data(), call.size(), p));
  EXPECT_FALSE(cv::IndirectJumpPointer(nullptr, 6, p));

  const Bytes stub = {0x68, 0x11, 0x22, 0x33, 0x44, 0xE9, 0, 0, 0, 0};
  EXPECT_TRUE(cv::SystemStubValue(stub.data(), stub.size(), p));
  EXPECT_EQ(p, 0x44332211u);
  EXPECT_FALSE(cv::SystemStubValue(stub.data(), 9, p));
  Bytes notStub = stub;
  notStub[5] = 0xE8;
  EXPECT_FALSE(cv::SystemStubValue(notStub.data(), notStub.size(), p));
}

// ---------------------------------------------------------------- import directory

// A loaded 32-bit image, laid out by RVA, with two import descriptors.
struct FakeImage {
  Bytes image = Bytes(0x3000, 0);
  FakeImage() {
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, 0x80);
    std::memcpy(&image[0x80], "PE\0\0", 4);
    image[0x80 + 4] = 0x4C;  // i386
    image[0x80 + 5] = 0x01;
    image[0x80 + 20] = 0xE0;  // SizeOfOptionalHeader
    const std::size_t opt = 0x80 + 24;
    image[opt] = 0x0B;
    image[opt + 1] = 0x01;
    Put32(image, opt + 92, 16);        // NumberOfRvaAndSizes
    Put32(image, opt + 96 + 8, 0x1000);  // import directory
    Put32(image, opt + 96 + 12, 60);
    // descriptor 0: USER32.dll, IAT at 0x1200 with 2 entries
    Put32(image, 0x1000 + 12, 0x1100);
    Put32(image, 0x1000 + 16, 0x1200);
    // descriptor 1: KERNEL32.dll, IAT at 0x1300 with 3 entries
    Put32(image, 0x1014 + 12, 0x1110);
    Put32(image, 0x1014 + 16, 0x1300);
    std::memcpy(&image[0x1100], "USER32.dll", 11);
    std::memcpy(&image[0x1110], "KERNEL32.dll", 13);
    Put32(image, 0x1200, 0x77000010);
    Put32(image, 0x1204, 0x77000020);
    Put32(image, 0x1300, 0x7B000100);
    Put32(image, 0x1304, 0x7B000200);
    Put32(image, 0x1308, 0x7B000300);
  }
  cv::TImageReader Reader() const {
    return [this](std::uint32_t rva, void* out, std::size_t n) {
      if (rva > image.size() || n > image.size() - rva) return false;
      std::memcpy(out, &image[rva], n);
      return true;
    };
  }
};

TEST(ImportTable, FindsTheEntriesOfTheNamedLibraryWithoutRegardToCase) {
  FakeImage f;
  std::vector<cv::TImportSlot> slots;
  std::string error;
  ASSERT_TRUE(cv::FindImportSlots(f.Reader(), "kernel32.DLL", slots, error)) << error;
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].SlotRva, 0x1300u);
  EXPECT_EQ(slots[2].SlotRva, 0x1308u);
  EXPECT_EQ(slots[1].Value, 0x7B000200u);
  ASSERT_TRUE(cv::FindImportSlots(f.Reader(), "user32.dll", slots, error));
  EXPECT_EQ(slots.size(), 2u);
  // A name is matched whole.
  ASSERT_TRUE(cv::FindImportSlots(f.Reader(), "user32", slots, error));
  EXPECT_TRUE(slots.empty());
}

TEST(ImportTable, ModuleWithoutImports) {
  FakeImage f;
  Put32(f.image, 0x80 + 24 + 96 + 8, 0);
  std::vector<cv::TImportSlot> slots;
  std::string error;
  EXPECT_TRUE(cv::FindImportSlots(f.Reader(), "kernel32.dll", slots, error));
  EXPECT_TRUE(slots.empty());
}

TEST(ImportTable, GarbageIsRefusedWithAReason) {
  struct G {
    const char* what;
    void (*spoil)(Bytes&);
  } cases[] = {
      {"no MZ", [](Bytes& b) { b[0] = 'X'; }},
      {"PE header outside", [](Bytes& b) { Put32(b, 0x3C, 0x7FFFFFF0); }},
      {"no PE signature", [](Bytes& b) { b[0x81] = 'X'; }},
      {"64-bit optional header", [](Bytes& b) { b[0x80 + 24 + 1] = 0x02; }},
      {"directory outside", [](Bytes& b) { Put32(b, 0x80 + 24 + 96 + 8, 0x2FF0); }},
      {"name outside", [](Bytes& b) { Put32(b, 0x1000 + 12, 0x10000); }},
      {"name without end", [](Bytes& b) { std::memset(&b[0x1100], 'A', 0x1000 - 0x100 + 0x1000); }},
      {"address table outside", [](Bytes& b) { Put32(b, 0x1014 + 16, 0x2FFC); Put32(b, 0x2FFC, 1); }},
  };
  for (const G& g : cases) {
    SCOPED_TRACE(g.what);
    FakeImage f;
    g.spoil(f.image);
    std::vector<cv::TImportSlot> slots;
    std::string error;
    EXPECT_FALSE(cv::FindImportSlots(f.Reader(), "kernel32.dll", slots, error));
    EXPECT_NE(error, "");
  }
}

TEST(ImportTable, DirectoryWithoutEndStops) {
  // Every descriptor names a library and the table never ends: the walk gives up.
  Bytes image(0x20000, 0);
  FakeImage f;
  std::memcpy(image.data(), f.image.data(), 0x1000);
  Put32(image, 0x80 + 24 + 96 + 8, 0x1000);
  for (std::size_t at = 0x1000; at + 20 <= 0x1F000; at += 20) {
    Put32(image, at + 12, 0x1F000);
    Put32(image, at + 16, 0x1F100);
  }
  std::memcpy(&image[0x1F000], "x.dll", 6);
  const cv::TImageReader read = [&image](std::uint32_t rva, void* out, std::size_t n) {
    if (rva > image.size() || n > image.size() - rva) return false;
    std::memcpy(out, &image[rva], n);
    return true;
  };
  std::vector<cv::TImportSlot> slots;
  std::string error;
  EXPECT_FALSE(cv::FindImportSlots(read, "kernel32.dll", slots, error));
  EXPECT_NE(error, "");
}

// A real module: a Wine DLL read from its file, RVAs mapped through its sections.
TEST(ImportTable, RealWineDll) {
  const char* path = "/usr/lib/i386-linux-gnu/wine/i386-windows/kernelbase.dll";
  TPeFile pe;
  if (!ReadPeFile(path, pe)) GTEST_SKIP() << path << " is not installed";
  const Bytes& file = pe.Bytes;
  const cv::TImageReader read = [&](std::uint32_t rva, void* out, std::size_t n) {
    if (rva + n < 0x1000) {  // the headers
      if (rva + n > file.size()) return false;
      std::memcpy(out, &file[rva], n);
      return true;
    }
    for (const TPeFileSection& s : pe.Sections) {
      if (rva >= s.Rva && rva - s.Rva + n <= s.RawSize) {
        std::memcpy(out, &file[s.FileOffset + (rva - s.Rva)], n);
        return true;
      }
    }
    return false;
  };
  std::vector<cv::TImportSlot> slots;
  std::string error;
  ASSERT_TRUE(cv::FindImportSlots(read, "NTDLL.DLL", slots, error)) << error;
  EXPECT_GT(slots.size(), 100u);  // kernelbase stands on ntdll
  for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_EQ(slots[i].SlotRva, slots[i - 1].SlotRva + 4);
  ASSERT_TRUE(cv::FindImportSlots(read, "no-such.dll", slots, error)) << error;
  EXPECT_TRUE(slots.empty());
}

}  // namespace
