/*
 * Carries out hooking on the live process: it reads and writes code through memory protection,
 * allocates trampolines and keeps three registries (detours, import patches, virtual-method
 * records) that CVHookDone uses to put every patch back. HookProcedure resolves thunks and copies
 * up to 32 bytes of the target. It gets the layout and trampoline bytes from HookCode, writes the
 * trampoline and only then overwrites the routine with the jump. HookImport finds entries with
 * FindImportSlots over the loaded image and writes each one through WriteMem. CVHookInit must run
 * first: before it and after CVHookDone, detours and matching imports raise EHookingError and
 * method hooks return nullptr.
 */
#include "ExceptionLog/core/hooks/Hook.h"

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/PeHeaders.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/hooks/HookCode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

namespace cv {
namespace {

std::string Formatted(const char* before, const std::string& name, const char* after) {
  return std::string(before) + name + after;
}

// ---------------------------------------------------------------- memory facts

std::uint32_t AddressOf(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The wrap check rejects a range that would pass the top of the address space. The readable length
// must then cover every requested byte.
bool IsReadable(const void* p, std::size_t size) {
  if (p == nullptr) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a + size < a) return false;
  return ReadableLength(AddressOf(p), static_cast<std::uint32_t>(size)) == size;
}

// The module's reference count is not raised. nullptr means the address lies in no loaded module,
// and THookedMethodsList::Hook relies on that to leave such slots alone.
HMODULE ModuleOf(const void* p) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(p), &module))
    return nullptr;
  return module;
}

// The old non-NT platforms map system modules into a shared area above 2 GB that
// no process may patch.
bool IsNtPlatform() { return (GetVersion() & 0x80000000u) == 0; }
// GetVersion sets its top bit on the non-NT platforms. There, any address at or above 0x80000000
// counts as shared.
bool InSharedArea(const void* p) { return !IsNtPlatform() && reinterpret_cast<std::uintptr_t>(p) >= 0x80000000u; }

// Gives the bare file name, or empty when the address has no module; it is used in the ESharedArea
// message.
std::string ModuleFileName(const void* p) {
  char path[MAX_PATH] = {};
  HMODULE module = ModuleOf(p);
  if (module == nullptr || GetModuleFileNameA(module, path, sizeof path) == 0) return std::string();
  return std::string(FileNameOf(path));
}

std::uint32_t Address32(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// ---------------------------------------------------------------- bookkeeping

struct TDetour {
  // The resolved routine address, which FindDetourRecord matches exactly.
  std::uint8_t* Procedure;
  // Allocated with VirtualAlloc, so FreeDetour releases it with MEM_RELEASE and size 0.
  std::uint8_t* Trampoline;
  std::size_t TrampolineSize;
  std::uint8_t* Saved;  // copy of the overwritten first bytes
  // Equals the layout's CopiedLength; FindDetour reports it as such.
  std::size_t SavedSize;
};

struct TImportPatch {
  HMODULE Module;
  std::string Procedure;
  std::string Library;
  void** Slot;
  // The entry's value before the write, which CVHookDone writes back.
  void* Unpatched;
  void* Replacement;
};

// Made and undone on the main thread during start-up and finalisation: no lock.
std::vector<TDetour*>* g_detours = nullptr;
std::vector<TImportPatch*>* g_imports = nullptr;
// Atomic because HookVirtualMethod and UnhookVirtualMethod read it without another lock, while the
// list itself serialises the patches.
std::atomic<THookedMethodsList*> g_methods{nullptr};

// Linear search by exact address. It finds nothing before CVHookInit and after CVHookDone, when
// the list is gone.
TDetour* FindDetourRecord(const void* target) {
  if (g_detours == nullptr) return nullptr;
  for (TDetour* d : *g_detours)
    if (d->Procedure == target) return d;
  return nullptr;
}

void FreeDetour(TDetour* d) {
  if (d->Trampoline != nullptr) VirtualFree(d->Trampoline, 0, MEM_RELEASE);
  delete[] d->Saved;
  delete d;
}

// Puts the routine's own bytes back; the record is freed whether or not that works,
// since a trampoline left behind could never be reached again.
bool UndoDetour(TDetour* d) {
  // The bytes are written back before the trampoline is released, so the routine no longer jumps
  // toward freed memory.
  const bool ok = WriteMem(d->Procedure, d->Saved, d->SavedSize);
  FreeDetour(d);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------- errors

EProcNull::EProcNull(const std::string& name)
    : EHookError(Formatted("Cannot hook a null procedure (\"", name, "\").")) {}

ESharedArea::ESharedArea(const std::string& moduleFileName)
    : EHookError(Formatted("Cannot hook the module \"", moduleFileName, "\" located into the shared-area.")) {}

EHookingError::EHookingError(const std::string& name)
    : EHookError(Formatted("Cannot hook the procedure \"", name, "\".")) {}

// ---------------------------------------------------------------- memory

bool WriteMem(void* address, const void* source, std::size_t size) {
  // A null address or zero size writes nothing and reports false.
  if (address == nullptr || size == 0) return false;
  DWORD previous = 0;
  if (!VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &previous)) return false;
  std::memcpy(address, source, size);
  DWORD ignored = 0;
  // A failure to restore the old protection does not change the result; the bytes were already
  // written.
  VirtualProtect(address, size, previous, &ignored);
  // Flushing makes the processor see the new bytes rather than stale instructions.
  FlushInstructionCache(GetCurrentProcess(), address, size);
  return true;
}

bool JumpToMem(void* address, const void* target) {
  // The jump is relative, so it must be encoded for the address it is written at.
  const auto jump = EncodeJump(Address32(address), Address32(target));
  return WriteMem(address, jump.data(), jump.size());
}

void* ResolveThunk(void* address) {
  // Follows one level only: FF 25 with pointer P gives the address stored at P, even if that is
  // itself another thunk.
  if (!IsReadable(address, 6)) return address;
  std::uint32_t pointer = 0;
  if (!IndirectJumpPointer(static_cast<const std::uint8_t*>(address), 6, pointer)) return address;
  void* const* slot = reinterpret_cast<void* const*>(static_cast<std::uintptr_t>(pointer));
  if (!IsReadable(slot, sizeof(void*))) return address;
  return *slot;
}

// ---------------------------------------------------------------- virtual methods

THookedMethodsList::THookedMethodsList() { InitializeCriticalSection(&lock_); }

// The lock is held until every record is gone. Example: if slot S was patched A to B and then B to
// C, the records hold A and then B; B is restored first, then A.
THookedMethodsList::~THookedMethodsList() {
  EnterCriticalSection(&lock_);
  // Always the first record's slot, newest patch of that slot first, until none is
  // left: a slot patched twice ends with its original method.
  while (!records_.empty()) {
    TRecord* first = records_.front();
    // The search always finds at least the first record itself.
    auto newest = std::find_if(records_.rbegin(), records_.rend(), [first](const TRecord* r) {
      return r->Table == first->Table && r->Index == first->Index;
    });
    TRecord* r = *newest;
    // A failed write is not retried, and the record is removed anyway.
    WriteMem(r->Table + r->Index, &r->Previous, sizeof(void*));
    // Converts the reverse iterator to the forward iterator of the same element.
    records_.erase(std::next(newest).base());
    delete r;
  }
  LeaveCriticalSection(&lock_);
  DeleteCriticalSection(&lock_);
}

void* THookedMethodsList::Hook(void* methodTable, int index, void* newMethod) {
  // A null table or negative index returns nullptr without taking the lock.
  if (methodTable == nullptr || index < 0) return nullptr;
  void** table = static_cast<void**>(methodTable);
  void** slot = table + index;
  EnterCriticalSection(&lock_);
  void* result = nullptr;
  if (IsReadable(slot, sizeof(void*))) {
    void* current = *slot;
    result = current;
    // Nothing is written here. The newest record for this slot supplies the method it replaced;
    // with no record, the current value is returned.
    if (current == newMethod) {
      // Patched already: the method it replaced is the one the caller wants.
      for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if ((*it)->Table == table && (*it)->Index == index) {
          result = (*it)->Previous;
          break;
        }
      }
    } else if (ModuleOf(slot) != nullptr && WriteMem(slot, &newMethod, sizeof(void*))) {
      records_.push_back(new TRecord{table, current, index});
    }
  }
  LeaveCriticalSection(&lock_);
  return result;
}

bool THookedMethodsList::Unhook(void* methodTable, int index) {
  void** table = static_cast<void**>(methodTable);
  EnterCriticalSection(&lock_);
  bool done = false;
  // Only the newest patch of the slot is undone; on a failed write the record stays and false is
  // returned.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    TRecord* r = *it;
    if (r->Table == table && r->Index == index) {
      done = WriteMem(r->Table + r->Index, &r->Previous, sizeof(void*));
      if (done) {
        records_.erase(std::next(it).base());
        delete r;
      }
      break;
    }
  }
  LeaveCriticalSection(&lock_);
  return done;
}

std::size_t THookedMethodsList::Count() {
  EnterCriticalSection(&lock_);
  const std::size_t n = records_.size();
  LeaveCriticalSection(&lock_);
  return n;
}

void* HookVirtualMethod(void* methodTable, int index, void* newMethod) {
  THookedMethodsList* list = g_methods.load();
  // newMethod is resolved first, so the check for an already patched slot compares resolved
  // addresses; methodTable is used as given.
  return list != nullptr ? list->Hook(methodTable, index, ResolveThunk(newMethod)) : nullptr;
}

bool UnhookVirtualMethod(void* methodTable, int index) {
  THookedMethodsList* list = g_methods.load();
  return list != nullptr && list->Unhook(methodTable, index);
}

// ---------------------------------------------------------------- detours

void* HookProcedure(void* target, void* replacement, const std::string& name) {
  target = ResolveThunk(target);
  replacement = ResolveThunk(replacement);
  // These two errors are raised outside the try below, so they reach the caller unchanged.
  if (target == nullptr) throw EProcNull(name);
  if (InSharedArea(target)) throw ESharedArea(ModuleFileName(target));

  TDetour* made = nullptr;
  try {
    if (g_detours == nullptr) throw EHookError("the hooking lists do not exist");
    // Returns before anything is allocated, so a second request leaves the first detour as it is.
    if (TDetour* existing = FindDetourRecord(target)) return existing->Trampoline;
    if (replacement == nullptr) throw EHookError("null replacement");

    // The longest instruction is 15 bytes: 32 covers 5 bytes' worth of them.
    std::uint8_t code[32];
    // Copies only the readable part of the 32 bytes; PlanDetour refuses instructions that would
    // run past it.
    const std::size_t avail = ReadableLength(AddressOf(target), sizeof code);
    std::memcpy(code, target, avail);
    const TDetourLayout layout = PlanDetour(code, avail);
    if (!layout.Error.empty()) throw EHookError(layout.Error);

    // The record exists before the trampoline is allocated, so the catch below can free whatever
    // has been made.
    made = new TDetour{static_cast<std::uint8_t*>(target), nullptr, layout.TrampolineSize,
                       new std::uint8_t[layout.CopiedLength], layout.CopiedLength};
    std::memcpy(made->Saved, code, layout.CopiedLength);
    made->Trampoline = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, layout.TrampolineSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (made->Trampoline == nullptr) throw EHookError("no memory for the trampoline");
    // Relocation depends on the trampoline's final address, so the bytes are built only after
    // allocation.
    const std::vector<std::uint8_t> bytes =
        BuildTrampoline(code, Address32(target), Address32(made->Trampoline), layout);
    std::memcpy(made->Trampoline, bytes.data(), bytes.size());
    FlushInstructionCache(GetCurrentProcess(), made->Trampoline, bytes.size());

    // The routine is overwritten last; on any earlier failure it stays untouched.
    if (!JumpToMem(target, replacement)) throw EHookError("the routine cannot be written");
    g_detours->push_back(made);
    return made->Trampoline;
  } catch (...) {
    if (made != nullptr) FreeDetour(made);
    // Every failure inside the try, its detail message included, becomes EHookingError with the
    // request's name.
    throw EHookingError(name);
  }
}

bool UnhookProcedure(void* target) {
  target = ResolveThunk(target);
  TDetour* d = FindDetourRecord(target);
  if (d == nullptr) return false;
  // The record leaves the list even when the bytes cannot be written back; the result reports only
  // the write.
  g_detours->erase(std::find(g_detours->begin(), g_detours->end(), d));
  return UndoDetour(d);
}

bool FindDetour(void* target, TDetourInfo& info) {
  const TDetour* d = FindDetourRecord(ResolveThunk(target));
  if (d == nullptr) return false;
  info.Trampoline = d->Trampoline;
  info.TrampolineSize = d->TrampolineSize;
  info.CopiedLength = d->SavedSize;
  return true;
}

// ---------------------------------------------------------------- imports

namespace {

// SizeOfImage of a loaded module, 0 when its headers cannot be read.
std::size_t ImageSize(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  // Each read checks readability first, so a damaged header gives 0 rather than a fault.
  const TPeByteReader read = [base](std::uint32_t offset, void* out, std::size_t n) {
    if (!IsReadable(base + offset, n)) return false;
    std::memcpy(out, base + offset, n);
    return true;
  };
  TPeHeaders headers;
  std::string error;
  return ReadPeHeaders(read, headers, error) ? headers.SizeOfImage : 0;
}

bool SameStub(const void* entry, const void* procedure) {
  std::uint32_t a = 0, b = 0;
  // Matches two different addresses that are both push/jmp stubs pushing the same value; it is
  // only consulted off NT.
  return IsReadable(entry, 10) && IsReadable(procedure, 10) &&
         SystemStubValue(static_cast<const std::uint8_t*>(entry), 10, a) &&
         SystemStubValue(static_cast<const std::uint8_t*>(procedure), 10, b) && a == b;
}

}  // namespace

bool HookImport(const std::vector<std::string>& modules, const std::string& libraryName,
                const std::string& procedureName, void* newProcedure, void*& oldProcedure) {
  const std::string name = libraryName + "." + procedureName;
  oldProcedure = nullptr;
  // The library must already be loaded; it is not loaded here.
  HMODULE library = GetModuleHandleA(libraryName.c_str());
  void* procedure =
      library != nullptr ? reinterpret_cast<void*>(GetProcAddress(library, procedureName.c_str())) : nullptr;
  if (procedure == nullptr) throw EProcNull(name);
  // Set before any entry is examined, so it holds the export even when nothing is redirected.
  oldProcedure = procedure;
  newProcedure = ResolveThunk(newProcedure);
  // An entry may hold the export itself or the destination of its thunk; both count as a match
  // below.
  void* const resolved = ResolveThunk(procedure);
  const bool nt = IsNtPlatform();

  bool redirected = false;
  for (const std::string& moduleName : modules) {
    // An empty name gives the program's own module, and a module that is not loaded is skipped.
    HMODULE module = GetModuleHandleA(moduleName.empty() ? nullptr : moduleName.c_str());
    if (module == nullptr) continue;
    // Redirections already made in earlier modules stay recorded, so CVHookDone still restores
    // them.
    if (InSharedArea(module)) throw ESharedArea(ModuleFileName(module));
    const std::size_t size = ImageSize(module);
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    const TImageReader read = LoadedImageReader(AddressOf(base), static_cast<std::uint32_t>(size));
    std::vector<TImportSlot> slots;
    std::string error;
    // A module whose headers cannot be read has no entry to redirect.
    if (size == 0 || !FindImportSlots(read, libraryName, slots, error)) continue;

    for (const TImportSlot& s : slots) {
      void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.Value));
      const bool match = value == procedure || value == resolved || (!nt && SameStub(value, procedure));
      if (!match) continue;
      void** slot = reinterpret_cast<void**>(const_cast<std::uint8_t*>(base) + s.SlotRva);
      // The lists missing (before CVHookInit or after CVHookDone) are reported like a failed
      // write.
      if (g_imports == nullptr || !WriteMem(slot, &newProcedure, sizeof(void*))) throw EHookingError(name);
      g_imports->push_back(new TImportPatch{module, procedureName, libraryName, slot, value, newProcedure});
      redirected = true;
    }
  }
  return redirected;
}

// ---------------------------------------------------------------- lifecycle

void CVHookInit() {
  Guarded("CVHook.Init", [] {
    // Each list is created only when absent, so calling this twice keeps the existing records.
    if (g_detours == nullptr) g_detours = new std::vector<TDetour*>();
    if (g_imports == nullptr) g_imports = new std::vector<TImportPatch*>();
    if (g_methods.load() == nullptr) g_methods.store(new THookedMethodsList());
  });
}

void CVHookDone() {
  Guarded("CVHook.Done", [] {
    if (std::vector<TImportPatch*>* imports = g_imports) {
      // The global is cleared before the patches are restored, so HookImport calls from now on
      // find no list.
      g_imports = nullptr;
      for (TImportPatch* p : *imports) {
        WriteMem(p->Slot, &p->Unpatched, sizeof(void*));
        delete p;
      }
      delete imports;
    }
    // Deleting the list runs its destructor, which puts back every remaining method patch.
    delete g_methods.exchange(nullptr);
    if (std::vector<TDetour*>* detours = g_detours) {
      g_detours = nullptr;
      // Detours are undone from the newest to the oldest, and each record is freed whether or not
      // its bytes could be written back.
      for (auto it = detours->rbegin(); it != detours->rend(); ++it) UndoDetour(*it);
      delete detours;
    }
  });
}

}  // namespace cv
