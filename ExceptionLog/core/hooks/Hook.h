// Code hooking in the running process: replacing a slot of a class's virtual-method
// table, diverting a procedure through a 5-byte jump with a trampoline that still
// reaches the unpatched code, and redirecting entries of modules' import address
// tables. Every patch is recorded and undone by CVHookDone. Win32 only; the byte
// work itself is in HookCode.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "runtime/Exception.h"

namespace cv {

// Base of the hooking errors: the runtime's base exception class, so the library's
// guards and the program see them as any other runtime exception.
class EHookError : public ::Exception {
 public:
  using ::Exception::Exception;
};

// "Cannot hook a null procedure (\"%s\")."
class EProcNull : public EHookError {
 public:
  explicit EProcNull(const std::string& name);
};

// "Cannot hook the module \"%s\" located into the shared-area."
class ESharedArea : public EHookError {
 public:
  explicit ESharedArea(const std::string& moduleFileName);
};

// "Cannot hook the procedure \"%s\"."
class EHookingError : public EHookError {
 public:
  explicit EHookingError(const std::string& name);
};

// Makes [Address, Address + Size) writable and executable, copies Source there,
// restores the previous protection and flushes the instruction cache for the range.
// False (nothing written) when the range cannot be made writable.
bool WriteMem(void* address, const void* source, std::size_t size);

// Writes the near jump 0xE9 rel32 from Address to Target through WriteMem.
bool JumpToMem(void* address, const void* target);

// The destination of an indirect jump through a pointer (0xFF 0x25 and the
// pointer's address) at Address, when both reads are allowed; otherwise Address.
void* ResolveThunk(void* address);

// The list of patched virtual-method slots, with its own lock. Its destructor undoes
// every remaining patch.
class THookedMethodsList {
 public:
  THookedMethodsList();
  ~THookedMethodsList();
  THookedMethodsList(const THookedMethodsList&) = delete;
  THookedMethodsList& operator=(const THookedMethodsList&) = delete;

  void* Hook(void* methodTable, int index, void* newMethod);
  bool Unhook(void* methodTable, int index);
  std::size_t Count();

 private:
  struct TRecord {  // 12 bytes, one per patch
    void** Table;
    void* Previous;
    int Index;
  };
  CRITICAL_SECTION lock_;
  std::vector<TRecord*> records_;
};

// Puts NewMethod into slot Index of MethodTable and returns the method it held.
// When the slot already holds NewMethod, returns the method recorded as its
// previous one (the slot's value when none is recorded). A slot outside every
// loaded module is left unchanged (and its value returned). Nothing happens, and
// nullptr is returned, before CVHookInit and after CVHookDone.
void* HookVirtualMethod(void* methodTable, int index, void* newMethod);
// Writes the recorded previous method back; false when no patch was recorded.
bool UnhookVirtualMethod(void* methodTable, int index);

// Diverts Target to Replacement (both passed through ResolveThunk first) and
// returns the trampoline that runs the unpatched routine. Hooking a diverted
// routine again returns its trampoline and writes nothing. Raises EProcNull for a
// null target, ESharedArea for a target in the shared area of a non-NT platform and
// EHookingError for every other failure (the routine is then left as it was). Name
// names the request in the messages.
void* HookProcedure(void* target, void* replacement, const std::string& name);
// Writes the saved bytes back over Target and frees the trampoline; false when
// Target is not diverted.
bool UnhookProcedure(void* target);

// Redirects to NewProcedure every import address table entry of the loaded modules
// named in Modules (an empty name is the program itself) that imports Procedure from
// Library. OldProcedure receives the procedure's own address as Library exports it.
// Returns whether any entry was redirected. Raises EProcNull when Library does not
// export Procedure, ESharedArea for a module in the shared area of a non-NT platform
// and EHookingError when an entry cannot be written, each named "Library.Procedure".
bool HookImport(const std::vector<std::string>& modules, const std::string& libraryName,
                const std::string& procedureName, void* newProcedure, void*& oldProcedure);

// A view of one detour, for diagnostics: false when Target is not diverted.
struct TDetourInfo {
  void* Trampoline = nullptr;
  std::size_t TrampolineSize = 0;
  std::size_t CopiedLength = 0;
};
bool FindDetour(void* target, TDetourInfo& info);

// Start-up ("CVHook.Init"): creates the detour list, the import-patch list and the
// virtual-method list. Finalisation ("CVHook.Done"): restores every import patch,
// frees the virtual-method list (undoing its patches), then undoes the detours from
// the last made to the first. Each step runs inside a guard: an error is written to
// the debugger output with the step's name and does not escape.
void CVHookInit();
void CVHookDone();

}  // namespace cv
