#include "runtime/SystemLibraries.h"

#include <atomic>

namespace {

std::atomic<bool> g_loaded[static_cast<int>(TSystemLibrary::IpHelper) + 1];  // by TSystemLibrary

template <class TTable>
TTable Fill(TSystemLibrary library, const char* dll, void (*resolve)(TTable&, HMODULE)) {
  TTable table;
  // System DLLs only from the system folder: never one of the same name beside the
  // program or in the current folder.
  if (HMODULE module = LoadLibraryExA(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    resolve(table, module);
  } else if (HMODULE module = LoadLibraryA(dll)) {
    // Systems without the search flags (before the 2011 loader update) refuse it.
    resolve(table, module);
  }
  g_loaded[static_cast<int>(library)].store(true, std::memory_order_release);
  return table;
}

#define CV_RESOLVE(name) table.name = reinterpret_cast<decltype(table.name)>(reinterpret_cast<void*>(GetProcAddress(module, #name)));

// Each table is filled once, by the first thread that needs it, and never destroyed
// (its type has no destructor to run at the program's end).
#define CV_TABLE(Type, Accessor, Library, Dll, Procedures)                             \
  const Type& Accessor() {                                                            \
    static const Type table = Fill<Type>(TSystemLibrary::Library, Dll,                \
                                         [](Type& table, HMODULE module) { Procedures(CV_RESOLVE) }); \
    return table;                                                                     \
  }

}  // namespace

CV_TABLE(TUser32, User32, User32, "user32.dll", CV_USER32_PROCEDURES)
CV_TABLE(TGdi32, Gdi32, Gdi32, "gdi32.dll", CV_GDI32_PROCEDURES)
CV_TABLE(TComCtl32, ComCtl32, ComCtl32, "comctl32.dll", CV_COMCTL32_PROCEDURES)
CV_TABLE(TWinSpool, WinSpool, WinSpool, "winspool.drv", CV_WINSPOOL_PROCEDURES)
CV_TABLE(TAdvapi32, Advapi32, Advapi32, "advapi32.dll", CV_ADVAPI32_PROCEDURES)
CV_TABLE(TVersion, Version, Version, "version.dll", CV_VERSION_PROCEDURES)
CV_TABLE(TShell32, Shell32, Shell32, "shell32.dll", CV_SHELL32_PROCEDURES)
CV_TABLE(TWinSock, WinSock, WinSock, "ws2_32.dll", CV_WINSOCK_PROCEDURES)
CV_TABLE(TIpHelper, IpHelper, IpHelper, "iphlpapi.dll", CV_IPHELPER_PROCEDURES)

const TUser32* LoadedUser32() {
  if (SystemLibraryLoaded(TSystemLibrary::User32) || GetModuleHandleA("user32.dll") != nullptr) return &User32();
  return nullptr;
}

bool SystemLibraryLoaded(TSystemLibrary library) {
  return g_loaded[static_cast<int>(library)].load(std::memory_order_acquire);
}

std::uint32_t LoaderLockOwner() {
  const std::uint8_t* teb;
  __asm__("movl %%fs:0x18, %0" : "=r"(teb));
  const auto* const peb = *reinterpret_cast<const std::uint8_t* const*>(teb + 0x30);
  if (peb == nullptr) return 0;
  const auto* const lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(peb + 0xA0);
  if (lock == nullptr) return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(lock->OwningThread));
}
