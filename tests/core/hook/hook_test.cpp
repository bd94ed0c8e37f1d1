// The patching tools on real code in this process: detours on hand-written routines
// (below, in assembly, so their first bytes are exactly the relocation case each one
// stands for), virtual slots of a real class's read-only vtable, the program's own
// import of GetTickCount, the error classes, and CVHook.Done undoing everything.
#include "ExceptionLog/core/hooks/Hook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------- routines
// Each is a plain function of one int. Fastcall (ecx) where the routine must test
// its argument in its first bytes; cdecl otherwise.
asm(R"(
  .intel_syntax noprefix
  .text

  .p2align 4
  .globl _RoutineJcc
_RoutineJcc:                 # fastcall: x >= 0 ? x + 100 : 7; js leaves the first 5 bytes
  test ecx, ecx
  js 1f
  lea eax, [ecx+100]
  ret
1:
  mov eax, 7
  ret

  .p2align 4
  .globl _RoutineCall
_RoutineCall:                # cdecl: 2x + 1; starts with call rel32
  call _RoutineCallHelper
  add eax, 1
  ret

  .p2align 4
_RoutineCallHelper:          # doubles its caller's argument
  mov eax, [esp+8]
  add eax, eax
  ret

  .p2align 4
  .globl _RoutineThunk
_RoutineThunk:               # jmp [import]: the routine behind it is RoutineTriple
  jmp dword ptr [_RoutineThunkPointer]

  .p2align 4
  .globl _RoutineTriple
_RoutineTriple:              # cdecl: 3x
  mov eax, [esp+4]
  lea eax, [eax+eax*2]
  ret

  .p2align 4
  .globl _RoutineLong
_RoutineLong:                # cdecl: 1000x + 7; first instruction is 8 bytes long
  imul eax, dword ptr [esp+4], 1000
  add eax, 7
  ret

  .p2align 4
  .globl _RoutineUndecodable
_RoutineUndecodable:         # ud2 first: no length for it
  ud2
  nop
  nop
  nop
  ret

  .p2align 4
  .globl _RoutineTooShort
_RoutineTooShort:            # 3 bytes of code; what follows is another routine
  xor eax, eax
  ret
  .globl _RoutineAfterShort
_RoutineAfterShort:
  mov eax, 42
  ret

  .p2align 4
  .globl _RoutineNullThunk
_RoutineNullThunk:           # jmp [import] through an empty pointer
  jmp dword ptr [_RoutineNullPointer]

  .data
  .p2align 2
_RoutineThunkPointer:
  .long _RoutineTriple
_RoutineNullPointer:
  .long 0
  .text
  .att_syntax prefix
)");

extern "C" {
extern std::uint8_t RoutineJcc[], RoutineCall[], RoutineThunk[], RoutineTriple[], RoutineLong[],
    RoutineUndecodable[], RoutineTooShort[], RoutineAfterShort[], RoutineNullThunk[];
}

namespace {

using Fast = int(__fastcall*)(int);
using Cdecl = int(__cdecl*)(int);

int CallFast(const void* f, int x) { return reinterpret_cast<Fast>(const_cast<void*>(f))(x); }
int CallCdecl(const void* f, int x) { return reinterpret_cast<Cdecl>(const_cast<void*>(f))(x); }

class HookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { cv::CVHookInit(); }
  void TearDown() override { cv::CVHookDone(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

std::vector<std::uint8_t> Snapshot(const void* p, std::size_t n = 16) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

// ---------------------------------------------------------------- detours

constexpr int kReplaced = 1000000;
int g_replacementCalls = 0;
void* g_trampoline = nullptr;

int __fastcall ReplaceFast(int x) {
  ++g_replacementCalls;
  return CallFast(g_trampoline, x) + kReplaced;
}
int __cdecl ReplaceCdecl(int x) {
  ++g_replacementCalls;
  return CallCdecl(g_trampoline, x) + kReplaced;
}

struct DetourCase {
  const char* name;
  void* target;           // what is hooked
  void* patched;          // where the jump is written (the thunk's destination for a thunk)
  bool fastcall;
  std::size_t copied;     // whole instructions moved to the trampoline
  std::size_t trampoline; // copied + jump back + appended jumps
  std::vector<std::pair<int, int>> results;  // argument, unpatched result
};

std::vector<DetourCase> DetourCases() {
  return {
      {"short conditional jump leaving the first 5 bytes", RoutineJcc, RoutineJcc, true, 7, 7 + 5 + 5,
       {{5, 105}, {0, 100}, {-3, 7}, {-100000, 7}}},
      {"call rel32 first", RoutineCall, RoutineCall, false, 5, 10, {{4, 9}, {-2, -3}}},
      {"jmp [import] first, diverted at its destination", RoutineThunk, RoutineTriple, false, 7, 12,
       {{5, 15}, {-7, -21}}},
      {"first instruction longer than 5 bytes", RoutineLong, RoutineLong, false, 8, 13, {{3, 3007}, {-1, -993}}},
  };
}

TEST(Detour, EachRelocationCase) {
  for (const DetourCase& c : DetourCases()) {
    SCOPED_TRACE(c.name);
    auto call = [&c](const void* f, int x) { return c.fastcall ? CallFast(f, x) : CallCdecl(f, x); };
    const auto original = Snapshot(c.patched);
    const auto thunkBytes = Snapshot(c.target, 6);
    for (auto [x, y] : c.results) ASSERT_EQ(call(c.target, x), y) << "unpatched, x = " << x;

    void* replacement = c.fastcall ? reinterpret_cast<void*>(&ReplaceFast) : reinterpret_cast<void*>(&ReplaceCdecl);
    g_trampoline = cv::HookProcedure(c.target, replacement, c.name);
    ASSERT_NE(g_trampoline, nullptr);
    EXPECT_EQ(static_cast<const std::uint8_t*>(c.patched)[0], 0xE9);
    cv::TDetourInfo info;
    ASSERT_TRUE(cv::FindDetour(c.target, info));
    EXPECT_EQ(info.Trampoline, g_trampoline);
    EXPECT_EQ(info.CopiedLength, c.copied);
    EXPECT_EQ(info.TrampolineSize, c.trampoline);

    for (auto [x, y] : c.results) {
      g_replacementCalls = 0;
      EXPECT_EQ(call(c.target, x), y + kReplaced) << "through the replacement, x = " << x;
      EXPECT_EQ(g_replacementCalls, 1);
      g_replacementCalls = 0;
      EXPECT_EQ(call(g_trampoline, x), y) << "trampoline alone, x = " << x;
      EXPECT_EQ(g_replacementCalls, 0);
    }

    // Twice: the same trampoline, not a byte written.
    const auto patched = Snapshot(c.patched);
    const auto trampolineBytes = Snapshot(g_trampoline, c.trampoline);
    EXPECT_EQ(cv::HookProcedure(c.target, reinterpret_cast<void*>(&ReplaceCdecl), "again"), g_trampoline);
    EXPECT_EQ(Snapshot(c.patched), patched);
    EXPECT_EQ(Snapshot(g_trampoline, c.trampoline), trampolineBytes);

    EXPECT_TRUE(cv::UnhookProcedure(c.target));
    EXPECT_EQ(Snapshot(c.patched), original);
    EXPECT_EQ(Snapshot(c.target, 6), thunkBytes);
    EXPECT_FALSE(cv::FindDetour(c.target, info));
    EXPECT_FALSE(cv::UnhookProcedure(c.target));
    g_replacementCalls = 0;
    for (auto [x, y] : c.results) EXPECT_EQ(call(c.target, x), y) << "restored, x = " << x;
    EXPECT_EQ(g_replacementCalls, 0);
  }
}

TEST(Detour, RoutinesThatCannotBeDivertedAreLeftAlone) {
  struct Refused {
    const char* name;
    void* target;
  } cases[] = {{"Undecodable", RoutineUndecodable}, {"TooShort", RoutineTooShort}};
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.name);
    const auto before = Snapshot(r.target, 24);
    try {
      cv::HookProcedure(r.target, reinterpret_cast<void*>(&ReplaceCdecl), r.name);
      ADD_FAILURE() << "no error raised";
    } catch (const cv::EHookingError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Cannot hook the procedure \"") + r.name + "\".");
    }
    EXPECT_EQ(Snapshot(r.target, 24), before);
    cv::TDetourInfo info;
    EXPECT_FALSE(cv::FindDetour(r.target, info));
  }
  EXPECT_EQ(CallCdecl(RoutineAfterShort, 0), 42);
}

TEST(Detour, NullTargetGivesEProcNull) {
  try {
    cv::HookProcedure(nullptr, reinterpret_cast<void*>(&ReplaceCdecl), "SymbolID = 7");
    ADD_FAILURE() << "no error raised";
  } catch (const cv::EProcNull& e) {
    EXPECT_STREQ(e.what(), "Cannot hook a null procedure (\"SymbolID = 7\").");
  }
  // A thunk whose pointer is empty resolves to nothing as well.
  EXPECT_THROW(cv::HookProcedure(RoutineNullThunk, reinterpret_cast<void*>(&ReplaceCdecl), "x"), cv::EProcNull);
}

TEST(HookErrors, MessagesAndClasses) {
  const cv::ESharedArea shared("KERNEL32.DLL");
  EXPECT_STREQ(shared.what(), "Cannot hook the module \"KERNEL32.DLL\" located into the shared-area.");
  const cv::EHookingError hooking("user32.dll.MessageBoxA");
  EXPECT_STREQ(hooking.what(), "Cannot hook the procedure \"user32.dll.MessageBoxA\".");
  const cv::EHookError* base = &shared;
  EXPECT_NE(dynamic_cast<const cv::ESharedArea*>(base), nullptr);
  // The runtime's base class: the program's own handlers see hooking errors.
  static_assert(std::is_base_of_v<::Exception, cv::EHookError>);
  static_assert(std::is_base_of_v<cv::EHookError, cv::EProcNull>);
  static_assert(std::is_base_of_v<cv::EHookError, cv::EHookingError>);
  EXPECT_EQ(static_cast<const ::Exception&>(hooking).Message(), hooking.what());
}

TEST(ResolveThunk, FollowsOnlyReadableIndirectJumps) {
  EXPECT_EQ(cv::ResolveThunk(RoutineThunk), static_cast<void*>(RoutineTriple));
  EXPECT_EQ(cv::ResolveThunk(RoutineTriple), static_cast<void*>(RoutineTriple));
  EXPECT_EQ(cv::ResolveThunk(nullptr), nullptr);
  // FF 25 with a pointer address that cannot be read: the address itself.
  static std::uint8_t bad[] = {0xFF, 0x25, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(cv::ResolveThunk(bad), static_cast<void*>(bad));
}

TEST(WriteMem, WritesReadOnlyCodeAndKeepsItsProtection) {
  MEMORY_BASIC_INFORMATION before{}, after{};
  ASSERT_NE(VirtualQuery(RoutineLong, &before, sizeof before), 0u);
  const auto original = Snapshot(RoutineLong, 5);
  ASSERT_TRUE(cv::JumpToMem(RoutineLong, RoutineTriple));
  EXPECT_EQ(CallCdecl(RoutineLong, 4), 12);  // now RoutineTriple
  ASSERT_TRUE(cv::WriteMem(RoutineLong, original.data(), original.size()));
  EXPECT_EQ(CallCdecl(RoutineLong, 4), 4007);
  ASSERT_NE(VirtualQuery(RoutineLong, &after, sizeof after), 0u);
  EXPECT_EQ(after.Protect, before.Protect);
  EXPECT_FALSE(cv::WriteMem(nullptr, original.data(), 1));
  EXPECT_FALSE(cv::WriteMem(reinterpret_cast<void*>(0x10), original.data(), 1));
}

}  // namespace

// ---------------------------------------------------------------- virtual methods

// Outside the anonymous namespace and called through noinline helpers, so the
// compiler cannot prove the dynamic type and must call through the vtable.
struct Shape {
  virtual int Area() const;
  virtual int Sides() const;
  int w = 3, h = 4;
};
__attribute__((noinline)) int Shape::Area() const { return w * h; }
__attribute__((noinline)) int Shape::Sides() const { return 4; }

__attribute__((noinline)) Shape* MakeShape() {
  static Shape s;
  Shape* volatile p = &s;
  return p;
}
__attribute__((noinline)) int AreaOf(const Shape* s) { return s->Area(); }
__attribute__((noinline)) int SidesOf(const Shape* s) { return s->Sides(); }

namespace {


using AreaFn = int(__thiscall*)(const Shape*);
AreaFn g_previousArea = nullptr;
int __thiscall ReplaceArea(const Shape* self) { return 1000 + g_previousArea(self); }
int __thiscall OtherArea(const Shape*) { return -1; }

void** VTableOf(Shape* s) { return *reinterpret_cast<void***>(s); }

DWORD ProtectionOf(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(p, &mbi, sizeof mbi);
  return mbi.Protect;
}

TEST(VirtualMethod, SlotOfARealVTableRedirectedAndRestored) {
  Shape* s = MakeShape();
  void** vt = VTableOf(s);
  void* const original = vt[0];
  const DWORD protection = ProtectionOf(vt);
  EXPECT_TRUE(protection == PAGE_READONLY || protection == PAGE_EXECUTE_READ) << protection;
  ASSERT_EQ(AreaOf(s), 12);

  void* previous = cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea));
  EXPECT_EQ(previous, original);
  g_previousArea = reinterpret_cast<AreaFn>(previous);
  EXPECT_EQ(vt[0], reinterpret_cast<void*>(&ReplaceArea));
  EXPECT_EQ(AreaOf(s), 1012);
  EXPECT_EQ(SidesOf(s), 4);
  EXPECT_EQ(ProtectionOf(vt), protection);

  // The slot already holds the method: the recorded previous one comes back, not
  // the slot's value.
  EXPECT_EQ(cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea)), original);

  EXPECT_TRUE(cv::UnhookVirtualMethod(vt, 0));
  EXPECT_EQ(vt[0], original);
  EXPECT_EQ(AreaOf(s), 12);
  EXPECT_FALSE(cv::UnhookVirtualMethod(vt, 0));
  EXPECT_EQ(ProtectionOf(vt), protection);
}

TEST(VirtualMethod, UnrecordedSlotAlreadyHoldingTheMethodReturnsItsValue) {
  Shape* s = MakeShape();
  void** vt = VTableOf(s);
  EXPECT_EQ(cv::HookVirtualMethod(vt, 1, vt[1]), vt[1]);
  EXPECT_FALSE(cv::UnhookVirtualMethod(vt, 1));
}

TEST(VirtualMethod, SlotOutsideEveryModuleIsLeftUnchanged) {
  void* table[2] = {reinterpret_cast<void*>(0x1111), reinterpret_cast<void*>(0x2222)};
  void** heapTable = new void*[2]{table[0], table[1]};
  for (void** t : {table, heapTable}) {
    EXPECT_EQ(cv::HookVirtualMethod(t, 1, reinterpret_cast<void*>(&ReplaceArea)), reinterpret_cast<void*>(0x2222));
    EXPECT_EQ(t[1], reinterpret_cast<void*>(0x2222));
    EXPECT_FALSE(cv::UnhookVirtualMethod(t, 1));
  }
  delete[] heapTable;
  EXPECT_EQ(cv::HookVirtualMethod(nullptr, 0, reinterpret_cast<void*>(&ReplaceArea)), nullptr);
}

TEST(VirtualMethod, SlotPatchedTwiceUnwindsToTheOriginal) {
  Shape* s = MakeShape();
  void** vt = VTableOf(s);
  void* const original = vt[0];
  g_previousArea = reinterpret_cast<AreaFn>(original);
  EXPECT_EQ(cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea)), original);
  EXPECT_EQ(cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&OtherArea)),
            reinterpret_cast<void*>(&ReplaceArea));
  EXPECT_EQ(AreaOf(s), -1);
  EXPECT_TRUE(cv::UnhookVirtualMethod(vt, 0));  // the newest patch first
  EXPECT_EQ(AreaOf(s), 1012);
  EXPECT_TRUE(cv::UnhookVirtualMethod(vt, 0));
  EXPECT_EQ(vt[0], original);
}

// A method table in the program's writable data: inside the module, so patches are
// written; one slot per thread below.
void* g_table[8];

struct SlotWork {
  cv::THookedMethodsList* list;
  int slot;
  int mismatches;
};

// Hooks and unhooks its own slot many times, then leaves one patch in place.
DWORD WINAPI HookAndUnhookSlot(void* p) {
  SlotWork& w = *static_cast<SlotWork*>(p);
  void* const mine = reinterpret_cast<void*>(0x2000 + w.slot);
  for (int k = 0; k < 300; ++k) {
    if (w.list->Hook(g_table, w.slot, mine) != reinterpret_cast<void*>(0x1000 + w.slot)) ++w.mismatches;
    if (!w.list->Unhook(g_table, w.slot)) ++w.mismatches;
  }
  w.list->Hook(g_table, w.slot, mine);
  return 0;
}

TEST(VirtualMethod, ListIsSafeAcrossThreadsAndItsDestructorRestoresEverySlot) {
  for (int i = 0; i < 8; ++i) g_table[i] = reinterpret_cast<void*>(0x1000 + i);
  cv::THookedMethodsList* list = new cv::THookedMethodsList();
  SlotWork work[4];
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    work[i] = {list, i, 0};
    threads[i] = CreateThread(nullptr, 0, &HookAndUnhookSlot, &work[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE h : threads) CloseHandle(h);
  for (const SlotWork& w : work) EXPECT_EQ(w.mismatches, 0) << "slot " << w.slot;
  EXPECT_EQ(list->Count(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_table[i], reinterpret_cast<void*>(0x2000 + i));
  // Two patches on one slot: the destructor unwinds both.
  list->Hook(g_table, 5, reinterpret_cast<void*>(0x3005));
  list->Hook(g_table, 5, reinterpret_cast<void*>(0x4005));
  delete list;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_table[i], reinterpret_cast<void*>(0x1000 + i)) << "slot " << i;
}

// ---------------------------------------------------------------- imports

constexpr DWORD kFakeTicks = 0x0BADF00D;

// The compiler may keep an import entry's value in a register across calls; a
// helper of its own reads the entry afresh on every call.
__attribute__((noinline)) DWORD Ticks() { return GetTickCount(); }
DWORD WINAPI FakeTickCount() { return kFakeTicks; }

void* KernelGetTickCount() {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
}

TEST(Import, ProgramsOwnImportRedirectedAndRestoredAtFinalisation) {
  ASSERT_NE(Ticks(), kFakeTicks);
  void* old = nullptr;
  // The program itself (empty name), and a module that is not loaded.
  EXPECT_TRUE(cv::HookImport({"", "no-such-module.dll"}, "KERNEL32.dll", "GetTickCount",
                             reinterpret_cast<void*>(&FakeTickCount), old));
  EXPECT_EQ(old, KernelGetTickCount());
  EXPECT_EQ(Ticks(), kFakeTicks);  // through the program's own import entry
  EXPECT_NE(reinterpret_cast<DWORD(WINAPI*)()>(old)(), kFakeTicks);

  // Nothing left to match: the entry holds the replacement now.
  void* again = nullptr;
  EXPECT_FALSE(cv::HookImport({""}, "kernel32.dll", "GetTickCount", reinterpret_cast<void*>(&FakeTickCount), again));

  cv::CVHookDone();
  EXPECT_NE(Ticks(), kFakeTicks);
  cv::CVHookInit();
}

TEST(Import, LibraryTheModuleDoesNotImportFrom) {
  void* old = nullptr;
  EXPECT_FALSE(cv::HookImport({""}, "ntdll.dll", "NtClose", reinterpret_cast<void*>(&FakeTickCount), old));
  EXPECT_NE(old, nullptr);
}

TEST(Import, MissingProcedureGivesEProcNull) {
  void* old = reinterpret_cast<void*>(1);
  try {
    cv::HookImport({""}, "kernel32.dll", "NoSuchProcedure", reinterpret_cast<void*>(&FakeTickCount), old);
    ADD_FAILURE() << "no error raised";
  } catch (const cv::EProcNull& e) {
    EXPECT_STREQ(e.what(), "Cannot hook a null procedure (\"kernel32.dll.NoSuchProcedure\").");
  }
  EXPECT_EQ(old, nullptr);
  EXPECT_THROW(cv::HookImport({""}, "not-loaded.dll", "X", reinterpret_cast<void*>(&FakeTickCount), old),
               cv::EProcNull);
}

// ---------------------------------------------------------------- lifecycle

TEST(Lifecycle, DoneUndoesEveryKindOfPatchAndLaterHooksDoNothing) {
  Shape* s = MakeShape();
  void** vt = VTableOf(s);
  void* const slot = vt[0];
  const auto longBytes = Snapshot(RoutineLong);
  const auto jccBytes = Snapshot(RoutineJcc);

  g_previousArea = reinterpret_cast<AreaFn>(slot);
  cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea));
  cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&OtherArea));
  g_trampoline = cv::HookProcedure(RoutineLong, reinterpret_cast<void*>(&ReplaceCdecl), "Long");
  cv::HookProcedure(RoutineJcc, reinterpret_cast<void*>(&ReplaceFast), "Jcc");
  void* old = nullptr;
  ASSERT_TRUE(cv::HookImport({""}, "kernel32.dll", "GetTickCount", reinterpret_cast<void*>(&FakeTickCount), old));
  ASSERT_EQ(Ticks(), kFakeTicks);
  ASSERT_EQ(CallCdecl(RoutineLong, 1), 1007 + kReplaced);

  cv::CVHookDone();
  EXPECT_EQ(vt[0], slot);
  EXPECT_EQ(Snapshot(RoutineLong), longBytes);
  EXPECT_EQ(Snapshot(RoutineJcc), jccBytes);
  EXPECT_NE(Ticks(), kFakeTicks);
  EXPECT_EQ(CallCdecl(RoutineLong, 1), 1007);

  // Once the lists are gone: virtual hooks do nothing, detours fail cleanly.
  EXPECT_EQ(cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea)), nullptr);
  EXPECT_EQ(vt[0], slot);
  EXPECT_FALSE(cv::UnhookVirtualMethod(vt, 0));
  EXPECT_THROW(cv::HookProcedure(RoutineLong, reinterpret_cast<void*>(&ReplaceCdecl), "Long"), cv::EHookingError);
  EXPECT_EQ(Snapshot(RoutineLong), longBytes);
  cv::CVHookDone();  // a second finalisation finds nothing to do

  cv::CVHookInit();
  EXPECT_EQ(cv::HookVirtualMethod(vt, 0, reinterpret_cast<void*>(&ReplaceArea)), slot);
  EXPECT_TRUE(cv::UnhookVirtualMethod(vt, 0));
}

}  // namespace
