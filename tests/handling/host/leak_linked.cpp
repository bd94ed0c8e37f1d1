// The leak hosts link the leak scenarios' DLL (CV_HOST_LINKS_LEAK_DLL); the other
// hosts do not, and see no exports.
#include "tests/handling/host/leak_dll.h"

#ifdef CV_HOST_LINKS_LEAK_DLL
extern "C" {
__declspec(dllimport) void CorvaneLeakInDll(int count, int size, int newCount, int* mallocLine, int* newLine);
__declspec(dllimport) void* CorvaneDllMalloc(int size);
__declspec(dllimport) void CorvaneDllFree(void* block);
__declspec(dllimport) int* CorvaneDllNew(int count);
__declspec(dllimport) void CorvaneDllDelete(int* block);
__declspec(dllimport) void* CorvaneDllRealloc(void* block, int size);
}

TLeakDll LinkedLeakDll() {
  TLeakDll d;
  d.LeakInDll = &CorvaneLeakInDll;
  d.Malloc = &CorvaneDllMalloc;
  d.Free = &CorvaneDllFree;
  d.New = &CorvaneDllNew;
  d.Delete = &CorvaneDllDelete;
  d.Realloc = &CorvaneDllRealloc;
  return d;
}
#else
TLeakDll LinkedLeakDll() { return TLeakDll(); }
#endif
