#include "ExceptionLog/core/leaks/Leaks.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/core/hooks/HookCode.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "runtime/SystemLibraries.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace cv {

namespace {

using TMalloc = void*(__cdecl*)(std::size_t);
using TFree = void(__cdecl*)(void*);
using TRealloc = void*(__cdecl*)(void*, std::size_t);
using TCalloc = void*(__cdecl*)(std::size_t, std::size_t);
using TMsize = std::size_t(__cdecl*)(void*);
using TExpand = void*(__cdecl*)(void*, std::size_t);

// Everything here is plain data made before any constructor runs and never
// destroyed: the tracker outlives every static object of the program.
alignas(TLeakTracker) unsigned char g_trackerStorage[sizeof(TLeakTracker)];
TLeakTracker* g_tracker = nullptr;
TMalloc g_malloc = nullptr;
TFree g_free = nullptr;
TRealloc g_realloc = nullptr;
TMsize g_msize = nullptr;
TExpand g_expand = nullptr;
DWORD g_tls = TLS_OUT_OF_INDEXES;
std::uint8_t g_options = 0;
std::atomic<std::size_t> g_patches{0};
TLeakReporter g_reporter;
void (*g_done)() = nullptr;
// Blocks of the runtime's start-up (argument copies, its own static objects) and of
// the program's end (made by destructors and the exit list) are the runtime's.
bool g_startup = false;
std::atomic<bool> g_exiting{false};
using TExit = void(__cdecl*)(int);
TExit g_exit = nullptr;

// The code sections of the patched modules: a stack slot holding an address inside
// one of them is taken as a return address.
struct TCodeRange {
  std::uint32_t Start, End;
};
constexpr std::size_t kMaxRanges = 128;
TCodeRange g_ranges[kMaxRanges];
std::atomic<std::size_t> g_rangeCount{0};

// The scan between two frames: slots looked at for the return addresses of callers
// that keep no frame (the runtime's operator new).
constexpr std::size_t kGapSlots = 24;
// A saved frame pointer further up than this is no frame pointer (code built without
// them keeps other values in that register).
constexpr std::size_t kChainGapSlots = 16384;
// The scan where the frame chain ends.
constexpr std::size_t kScanSlots = 64;

// The thread's "in the library" depth, read from the TEB's slot array directly:
// TlsGetValue would clear the thread's last error on every allocation.
constexpr std::size_t kTebTlsSlots = 0xE10;

// The thread's environment block, read from the FS segment (the system's inline
// reader trips the compiler's bounds check).
std::uint8_t* Teb() {
  std::uint8_t* teb;
  __asm__("movl %%fs:0x18, %0" : "=r"(teb));
  return teb;
}

std::uintptr_t LibraryDepth() {
  if (g_tls == TLS_OUT_OF_INDEXES) return 0;
  if (g_tls < 64) {
    auto* const slots = reinterpret_cast<void**>(Teb() + kTebTlsSlots);
    return reinterpret_cast<std::uintptr_t>(slots[g_tls]);
  }
  const DWORD error = GetLastError();
  const auto v = reinterpret_cast<std::uintptr_t>(TlsGetValue(g_tls));
  SetLastError(error);
  return v;
}

void SetLibraryDepth(std::uintptr_t depth) {
  if (g_tls == TLS_OUT_OF_INDEXES) return;
  const DWORD error = GetLastError();
  TlsSetValue(g_tls, reinterpret_cast<void*>(depth));
  SetLastError(error);
}

// Whether this thread holds the system loader's lock: it runs a module's
// initialisation or finalisation (a DLL's runtime start-up and static objects, its TLS
// callbacks, the thread library's per-thread records). Those blocks belong to the
// module and go when it detaches, after the report. Read from the thread environment
// block: no system call on the allocation path.
bool InLoader() {
  return LoaderLockOwner() == *reinterpret_cast<const std::uint32_t*>(Teb() + 0x24);
}

bool InLibrary() {
  return g_startup || g_exiting.load(std::memory_order_relaxed) || LibraryDepth() != 0 || InLoader();
}

// ---------------------------------------------------------------- stacks

struct TCapture {
  std::uintptr_t Entries[kLeakStackDepth];
  std::size_t Count = 0;
  TLeakStack Stack() const { return TLeakStack{Entries, Count}; }
};

// The frame chain from the hook's own frame, bounded by the thread's stack, with the
// slots between two frames scanned for return addresses into tracked code (callers
// that keep no frame, such as the runtime's operator new). Where the chain ends (code
// built without frame pointers), a bounded scan of the slots above goes on. No lock,
// no allocation, no system call.
__attribute__((noinline)) void Capture(TCapture& c, void* frame, void* returnAddress) {
  const auto* tib = reinterpret_cast<const NT_TIB*>(Teb());
  const auto low = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  const auto high = reinterpret_cast<std::uintptr_t>(tib->StackBase);
  c.Entries[c.Count++] = reinterpret_cast<std::uintptr_t>(returnAddress);
  auto fp = reinterpret_cast<std::uintptr_t>(frame);
  if (fp < low || fp + 8 > high || (fp & 3) != 0) return;
  const auto scan = [&c](std::uintptr_t from, std::uintptr_t to) {
    for (std::uintptr_t p = from; p + 4 <= to && c.Count < kLeakStackDepth; p += 4) {
      const std::uintptr_t v = *reinterpret_cast<const std::uintptr_t*>(p);
      if (InTrackedCode(static_cast<std::uint32_t>(v))) c.Entries[c.Count++] = v;
    }
  };
  while (c.Count < kLeakStackDepth) {
    const std::uintptr_t next = *reinterpret_cast<const std::uintptr_t*>(fp);
    if (next <= fp || next + 8 > high || (next & 3) != 0 || next - fp > 4 * kChainGapSlots) {
      scan(fp + 8, std::min<std::uintptr_t>(high, fp + 8 + 4 * kScanSlots));
      return;
    }
    scan(fp + 8, std::min<std::uintptr_t>(next, fp + 8 + 4 * kGapSlots));
    if (c.Count >= kLeakStackDepth) return;
    const std::uintptr_t ret = *reinterpret_cast<const std::uintptr_t*>(next + 4);
    if (ret == 0) return;
    c.Entries[c.Count++] = ret;
    fp = next;
  }
}

TLeakTracker& Tracker() { return *g_tracker; }

void ReportCheck(TLeakCheck check, void* returnAddress) {
  if ((g_options >> LeakOption::CheckFrees & 1) == 0) return;
  if (check != TLeakCheck::Overrun && check != TLeakCheck::DoubleFree) return;
  // The library's own code is not interrupted by a report (it may hold the handling).
  if (LibraryDepth() != 0) return;
  const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(returnAddress));
  TLeakLibraryScope scope;
  if (check == TLeakCheck::Overrun && g_reporter.Overrun != nullptr) g_reporter.Overrun(at);
  if (check == TLeakCheck::DoubleFree && g_reporter.MultiFree != nullptr) g_reporter.MultiFree(at);
}

// ---------------------------------------------------------------- the replaced entries

#define CV_LEAK_ENTRY extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) __cdecl

CV_LEAK_ENTRY void* CvLeakMalloc(std::size_t size) {
  TCapture c;
  Capture(c, __builtin_frame_address(0), __builtin_return_address(0));
  return Tracker().Allocate(size, c.Stack(), {}, InLibrary());
}

CV_LEAK_ENTRY void* CvLeakCalloc(std::size_t count, std::size_t size) {
  TCapture c;
  Capture(c, __builtin_frame_address(0), __builtin_return_address(0));
  return Tracker().AllocateZeroed(count, size, c.Stack(), {}, InLibrary());
}

CV_LEAK_ENTRY void* CvLeakRealloc(void* block, std::size_t size) {
  TCapture c;
  Capture(c, __builtin_frame_address(0), __builtin_return_address(0));
  TLeakCheck check = TLeakCheck::Ok;
  void* out = Tracker().Reallocate(block, size, c.Stack(), {}, InLibrary(), check);
  ReportCheck(check, __builtin_return_address(0));
  return out;
}

CV_LEAK_ENTRY void CvLeakFree(void* block) {
  const TLeakCheck check = Tracker().Free(block);
  ReportCheck(check, __builtin_return_address(0));
}

// msvcrt's own _strdup and _wcsdup allocate inside msvcrt, where no import is
// patched: their blocks would be untracked and a leak of them missed. The copy is made
// here, in a tracked block, at the caller's place.
CV_LEAK_ENTRY char* CvLeakStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  TCapture c;
  Capture(c, __builtin_frame_address(0), __builtin_return_address(0));
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Tracker().Allocate(size, c.Stack(), {}, InLibrary()));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

CV_LEAK_ENTRY wchar_t* CvLeakWcsdup(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  TCapture c;
  Capture(c, __builtin_frame_address(0), __builtin_return_address(0));
  const std::size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(Tracker().Allocate(size, c.Stack(), {}, InLibrary()));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

CV_LEAK_ENTRY std::size_t CvLeakMsize(void* block) {
  std::size_t size = 0;
  if (Tracker().UserSize(block, size)) return size;
  return g_msize != nullptr ? g_msize(block) : static_cast<std::size_t>(-1);
}

CV_LEAK_ENTRY void* CvLeakExpand(void* block, std::size_t size) {
  // A tracked block cannot grow in place under its trailer: the caller reallocates.
  if (Tracker().IsLive(block)) return nullptr;
  return g_expand != nullptr ? g_expand(block, size) : nullptr;
}

CV_LEAK_ENTRY void CvLeakExit(int code) {
  g_exiting.store(true, std::memory_order_relaxed);
  g_exit(code);
  __builtin_unreachable();
}

// ---------------------------------------------------------------- installation

// The bytes of record pages still allowed (the test seam; unlimited by default).
std::atomic<std::size_t> g_recordBudget{static_cast<std::size_t>(-1)};

void* PageAlloc(std::size_t size) {
  for (std::size_t left = g_recordBudget.load(std::memory_order_relaxed);;) {
    if (left == static_cast<std::size_t>(-1)) break;
    if (left < size) return nullptr;
    if (g_recordBudget.compare_exchange_weak(left, left - size, std::memory_order_relaxed)) break;
  }
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void PageFree(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

// A DLL of the system (in the Windows folder) keeps the allocator it was given.
bool IsSystemModule(HMODULE module) {
  wchar_t windows[MAX_PATH + 1] = {}, file[MAX_PATH + 1] = {};
  const UINT w = GetWindowsDirectoryW(windows, MAX_PATH);
  const DWORD f = GetModuleFileNameW(module, file, MAX_PATH);
  if (w == 0 || w > MAX_PATH || f == 0 || f >= MAX_PATH) return true;
  return f > w && _wcsnicmp(file, windows, w) == 0 && (file[w] == L'\\' || file[w] == L'/');
}

void AddCodeRanges(HMODULE module) {
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return;
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
    if ((s->Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) continue;
    const std::size_t n = g_rangeCount.load(std::memory_order_relaxed);
    if (n >= kMaxRanges) return;
    g_ranges[n] = TCodeRange{static_cast<std::uint32_t>(base + s->VirtualAddress),
                             static_cast<std::uint32_t>(base + s->VirtualAddress + s->Misc.VirtualSize)};
    g_rangeCount.store(n + 1, std::memory_order_release);
  }
}

// Redirects the module's imports of the C runtime's allocator entries.
void PatchModule(HMODULE module) {
  if (module == nullptr || IsSystemModule(module)) return;
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  if (crt == nullptr) return;
  struct TEntry {
    const char* Name;
    void* Replacement;
  };
  const TEntry entries[] = {{"malloc", reinterpret_cast<void*>(&CvLeakMalloc)},
                            {"calloc", reinterpret_cast<void*>(&CvLeakCalloc)},
                            {"realloc", reinterpret_cast<void*>(&CvLeakRealloc)},
                            {"free", reinterpret_cast<void*>(&CvLeakFree)},
                            {"_msize", reinterpret_cast<void*>(&CvLeakMsize)},
                            {"_expand", reinterpret_cast<void*>(&CvLeakExpand)},
                            {"_strdup", reinterpret_cast<void*>(&CvLeakStrdup)},
                            {"_wcsdup", reinterpret_cast<void*>(&CvLeakWcsdup)},
                            {"exit", reinterpret_cast<void*>(&CvLeakExit)}};
  const auto base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const std::uint32_t size = nt->OptionalHeader.SizeOfImage;
  const TImageReader read = [base, size](std::uint32_t rva, void* out, std::size_t n) {
    if (rva > size || n > size - rva) return false;
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base + rva));
    if (ReadableLength(at, static_cast<std::uint32_t>(n)) != n) return false;
    std::memcpy(out, base + rva, n);
    return true;
  };
  std::vector<TImportSlot> slots;
  std::string error;
  if (!FindImportSlots(read, "msvcrt.dll", slots, error) || slots.empty()) return;
  bool patched = false;
  for (const TImportSlot& s : slots) {
    for (const TEntry& e : entries) {
      void* own = reinterpret_cast<void*>(GetProcAddress(crt, e.Name));
      if (own == nullptr || reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.Value)) != own) continue;
      void* slot = const_cast<std::uint8_t*>(base) + s.SlotRva;
      void* replacement = e.Replacement;
      if (WriteMem(slot, &replacement, sizeof replacement)) {
        g_patches.fetch_add(1, std::memory_order_relaxed);
        patched = true;
      }
    }
  }
  if (patched) AddCodeRanges(module);
}

// The loader's notification of DLLs loaded later.
struct TDllNotificationData {
  ULONG Flags;
  const void* FullDllName;
  const void* BaseDllName;
  void* DllBase;
  ULONG SizeOfImage;
};
using TDllNotification = VOID(NTAPI*)(ULONG reason, const TDllNotificationData* data, PVOID context);
using TRegisterDllNotification = LONG(NTAPI*)(ULONG flags, TDllNotification callback, PVOID context, PVOID* cookie);

VOID NTAPI OnDllNotification(ULONG reason, const TDllNotificationData* data, PVOID) {
  constexpr ULONG kLoaded = 1;
  if (reason != kLoaded || data == nullptr) return;
  TLeakLibraryScope scope;
  PatchModule(static_cast<HMODULE>(data->DllBase));
}

void PatchLoadedModules() {
  using TEnum = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
  const auto enumModules =
      reinterpret_cast<TEnum>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32EnumProcessModules")));
  HMODULE modules[1024];
  DWORD needed = 0;
  if (enumModules == nullptr || !enumModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
    PatchModule(GetModuleHandleA(nullptr));
    return;
  }
  const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), sizeof modules / sizeof(HMODULE));
  for (DWORD i = 0; i < count; ++i) PatchModule(modules[i]);
}

void ReportAtExit();

// The box of a tracker error, captioned "Error"; the program goes on.
void ErrorBox(const std::string& text) {
  User32().MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

// The test seam's budget from the environment, for the start-up: CV_LEAK_RECORD_BUDGET
// (bytes) limits the record pages from the first one on.
void ReadRecordBudget() {
  char text[32] = {};
  const DWORD n = GetEnvironmentVariableA("CV_LEAK_RECORD_BUDGET", text, sizeof text);
  if (n == 0 || n >= sizeof text) return;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end != text && *end == 0) SetLeakRecordBudget(static_cast<std::size_t>(v));
}

// Installs the tracker when the data asks for it; false when it was asked for and
// cannot be (the runtime's entries missing, no pages for the records).
bool Install() {
  // Not inside a library: a DLL's blocks are the program's tracker's business.
  if (GetModuleHandleA(nullptr) != reinterpret_cast<HMODULE>(&__ImageBase)) return true;
  const auto bytes = ReadLeakOptions();
  if (!bytes || (bytes->first & 1) == 0) return true;
  ReadRecordBudget();
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  if (crt == nullptr) return false;
  g_malloc = reinterpret_cast<TMalloc>(reinterpret_cast<void*>(GetProcAddress(crt, "malloc")));
  g_free = reinterpret_cast<TFree>(reinterpret_cast<void*>(GetProcAddress(crt, "free")));
  g_realloc = reinterpret_cast<TRealloc>(reinterpret_cast<void*>(GetProcAddress(crt, "realloc")));
  g_msize = reinterpret_cast<TMsize>(reinterpret_cast<void*>(GetProcAddress(crt, "_msize")));
  g_expand = reinterpret_cast<TExpand>(reinterpret_cast<void*>(GetProcAddress(crt, "_expand")));
  g_exit = reinterpret_cast<TExit>(reinterpret_cast<void*>(GetProcAddress(crt, "exit")));
  if (g_malloc == nullptr || g_free == nullptr || g_realloc == nullptr || g_exit == nullptr) return false;
  g_tls = TlsAlloc();
  // Without the slot the library's own blocks could not be told from the program's.
  if (g_tls == TLS_OUT_OF_INDEXES) return false;
  TLeakAllocator previous;
  previous.Malloc = [](std::size_t n) { return g_malloc(n); };
  previous.Free = [](void* p) { g_free(p); };
  previous.Realloc = [](void* p, std::size_t n) { return g_realloc(p, n); };
  previous.PageAlloc = &PageAlloc;
  previous.PageFree = &PageFree;
  auto* tracker = new (g_trackerStorage) TLeakTracker();
  tracker->Start(previous, bytes->second);
  if (!tracker->Started()) {
    tracker->~TLeakTracker();
    TlsFree(g_tls);
    g_tls = TLS_OUT_OF_INDEXES;
    return false;
  }
  g_options = bytes->second;
  g_tracker = tracker;
  g_startup = true;
  PatchLoadedModules();
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
    if (auto reg = reinterpret_cast<TRegisterDllNotification>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")))) {
      PVOID cookie = nullptr;
      reg(0, &OnDllNotification, nullptr, &cookie);
    }
  }
  return true;
}

// Runs from the C runtime's initializer table, before any constructor.
int InstallLeakTracking() {
  if (g_tracker != nullptr) return 0;
  if (!Install()) ErrorBox("Error in CVLeaks Initialization.");
  return 0;
}

// One step of the report: an error in it shows the box naming the step, and
// the report goes on with the next.
template <typename Step>
void ReportStep(const char* name, Step&& step) {
  try {
    step();
  } catch (...) {
    LeakReportError(name);
  }
}

void ReportAtExit() {
  TLeakTracker& t = Tracker();
  {
    TLeakLibraryScope scope;
    // The blocks of the report itself pass through untracked; the hooks stay, so
    // tracked blocks freed later (other threads, DLLs detaching) still find their
    // records.
    t.StopTrackingNew();
    std::vector<TLeakBlockInfo> blocks;
    ReportStep("CollectLeaks", [&] { blocks = t.LiveBlocks(static_cast<std::size_t>(-1)); });
    ReportStep("HandleAnyLeak", [&] {
      if (g_reporter.Leaks != nullptr) g_reporter.Leaks(t, blocks, t.Incomplete());
    });
    ReportStep("FreeAllLeaks", [&] {
      if ((g_options >> LeakOption::FreeAfterReport & 1) != 0) t.FreeBlocks(blocks);
    });
  }
  if (void (*done)() = g_done) {
    g_done = nullptr;
    done();
  }
}

}  // namespace

// The report's place in the exit list: registered by the first constructor of
// priority 101, after the one that registers the program's unwind tables (whose
// removal, registered before it, runs after it: the report may throw and catch) and
// before every other static object (whose destructors run before it).
struct TLeakReportRegistration {
  TLeakReportRegistration() {
    if (g_tracker != nullptr) std::atexit(&ReportAtExit);
  }
};
TLeakReportRegistration g_reportRegistration __attribute__((init_priority(101)));

extern "C" {
// The C runtime calls the entries of this table before any constructor.
__attribute__((section(".CRT$XIB"), used)) int (*cv_leaks_initializer)() = &InstallLeakTracking;
}

void SetLeakReporter(const TLeakReporter& reporter) {
  g_reporter = reporter;
  g_startup = false;
}

bool LeakTrackingActive() { return g_tracker != nullptr; }

void SetLeakRecordBudget(std::size_t bytes) { g_recordBudget.store(bytes, std::memory_order_relaxed); }

void LeakReportError(const char* step) {
  ErrorBox(std::string("Error in CVLeaks \"") + step + "\" section.");
}

std::uint8_t LeakOptions() { return g_options; }

std::size_t LeakPatchCount() { return g_patches.load(std::memory_order_relaxed); }

bool DeferFinalisationToLeakReport(void (*done)()) {
  if (g_tracker == nullptr) return false;
  g_done = done;
  return true;
}

TLeakLibraryScope::TLeakLibraryScope() { SetLibraryDepth(LibraryDepth() + 1); }
TLeakLibraryScope::~TLeakLibraryScope() { SetLibraryDepth(LibraryDepth() - 1); }

bool InTrackedCode(std::uint32_t address) {
  const std::size_t n = g_rangeCount.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (address >= g_ranges[i].Start && address < g_ranges[i].End) return true;
  return false;
}

}  // namespace cv
