// A DLL without CVDATA for the readers' Wine test. Its functions stay real frames
// (noinline) and each notes the line it is defined on; ReadersDllSamples hands the
// addresses and lines to the test, which describes them in a map, TD32 data and a
// JCL section of its own.
#include <cstdint>

namespace {
volatile int sink = 0;
}

// Each function and its line on one source line, so __LINE__ cannot drift from it.
#define READERS_SAMPLE(name, op) \
  extern "C" __declspec(dllexport) __attribute__((noinline)) int name(int x) { sink = x; return x op 7; } \
  constexpr int name##_line = __LINE__;

READERS_SAMPLE(ReadersAdd, +)
READERS_SAMPLE(ReadersMul, *)
READERS_SAMPLE(ReadersSub, -)
READERS_SAMPLE(ReadersXor, ^)

struct TReadersSample {
  const char* Name;
  const void* Address;
  int Line;
};

extern "C" __declspec(dllexport) int ReadersDllSamples(TReadersSample* out, int max) {
  const TReadersSample all[] = {
      {"ReadersAdd", reinterpret_cast<const void*>(&ReadersAdd), ReadersAdd_line},
      {"ReadersMul", reinterpret_cast<const void*>(&ReadersMul), ReadersMul_line},
      {"ReadersSub", reinterpret_cast<const void*>(&ReadersSub), ReadersSub_line},
      {"ReadersXor", reinterpret_cast<const void*>(&ReadersXor), ReadersXor_line},
  };
  const int n = static_cast<int>(sizeof all / sizeof all[0]);
  for (int i = 0; i < n && i < max; ++i) out[i] = all[i];
  return n;
}
