// The exports of the leak scenarios' DLLs (fixture/leak_dll.cpp), as the host reaches
// them: the DLL the leak hosts link, or the one a scenario loads.
#pragma once

struct TLeakDll {
  void (*LeakInDll)(int count, int size, int newCount, int* mallocLine, int* newLine) = nullptr;
  void* (*Malloc)(int size) = nullptr;
  void (*Free)(void* block) = nullptr;
  int* (*New)(int count) = nullptr;
  void (*Delete)(int* block) = nullptr;
  void* (*Realloc)(void* block, int size) = nullptr;
  bool Present() const { return LeakInDll != nullptr; }
};

// The linked DLL's exports; none in the hosts that do not link it.
TLeakDll LinkedLeakDll();
