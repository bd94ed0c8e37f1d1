// The test host's leak-tracking scenarios ("leak_..."): blocks left for the report at
// the end of the run, overruns and double frees at the freeing line, the
// reallocation and size entries, _strdup and _wcsdup blocks, leaks inside a linked
// and a later-loaded DLL and blocks freed across modules, one of four threads
// leaking, records that cannot grow, and a program that leaves nothing. Each writes the
// source lines the test looks for into trace.txt ("line|<what>|<number>"); the
// notifications go to events.txt ("exception|<class>|<message>").
#include <windows.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ExceptionLog/core/leaks/Leaks.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "tests/handling/host/leak_dll.h"

// The scenarios make the faults the tracker must catch on purpose: a free of a freed
// block, sizes no allocator can give. The compiler sees some of them.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="

// At global scope: the report names the class as the program does.
class TLeakedWidget {
 public:
  virtual ~TLeakedWidget() = default;
  virtual int Value() const { return value_; }

 private:
  int value_ = 7;
};

struct TPlainRecord {
  int A = 1, B = 2, C = 3;
};

namespace {

// Sizes and pointers the optimiser must not reason about.
volatile std::size_t g_hugeSize = static_cast<std::size_t>(-32);

// The run folder, kept for the report at the very end, after every static object of
// the program is gone.
char g_leakFolderText[MAX_PATH + 1];
const char* g_leakFolder = nullptr;

void AppendTo(const char* file, const std::string& line) {
  if (g_leakFolder == nullptr) return;
  if (FILE* f = std::fopen((std::string(g_leakFolder) + "\\" + file).c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
void Trace(const std::string& line) { AppendTo("trace.txt", line); }
void Line(const char* what, int line) { Trace(std::string("line|") + what + "|" + std::to_string(line)); }

void OnLeakException(cv::TCorvaneExceptionRecord& record, bool&) {
  const cv::TCurrentException& e = *record.ExceptionObject;
  AppendTo("events.txt", "exception|" + e.Description.ClassName + "|" + e.Description.Message);
}

// Kept from the optimiser: the blocks must really be asked for and freed.
void* volatile g_sink;

int LeakTable() {
  g_sink = new TLeakedWidget();
  Line("widget", __LINE__ - 1);
  g_sink = new TPlainRecord();
  Line("plain", __LINE__ - 1);
  for (int i = 0; i < 10; ++i) g_sink = std::malloc(24);
  Line("ten", __LINE__ - 1);
  g_sink = std::malloc(40);
  Line("size_a", __LINE__ - 1);
  g_sink = std::malloc(40);
  Line("size_b", __LINE__ - 1);
  g_sink = new char[100];
  Line("chars", __LINE__ - 1);
  return 0;
}

int LeakMany() {
  for (int i = 0; i < 1100; ++i) g_sink = std::malloc(8);
  Line("many", __LINE__ - 1);
  return 0;
}

bool HeapIntact() { return _heapchk() == _HEAPOK; }

int Overrun() {
  auto* p = static_cast<char*>(std::malloc(10));
  volatile char* write = p;
  for (int i = 0; i < 11; ++i) write[i] = 'x';  // one byte past the end
  std::free(p);
  Line("overrun_free", __LINE__ - 1);
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

int DoubleFree(std::size_t size, bool reuse) {
  auto* p = static_cast<char*>(std::malloc(size));
  char* volatile stale = p;
  std::free(p);
  char* other = nullptr;
  if (reuse) {
    other = static_cast<char*>(std::malloc(size));
    volatile char* write = other;
    for (std::size_t i = 0; i < size; ++i) write[i] = 'k';
    Trace(std::string("reused|") + (other == p ? "same" : "other"));
  }
  std::free(stale);
  Line("double_free", __LINE__ - 1);
  if (other != nullptr) {
    bool kept = true;
    const volatile char* read = other;
    for (std::size_t i = 0; i < size; ++i) kept = kept && read[i] == 'k';
    Trace(std::string("other_block|") + (kept ? "intact" : "changed"));
    std::free(other);
  }
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

// realloc, calloc, _msize and _strdup over tracked blocks; everything is freed.
int Reallocations() {
  auto* p = static_cast<char*>(std::malloc(16));
  std::memcpy(p, "0123456789abcdef", 16);
  Trace("msize|" + std::to_string(_msize(p)));
  Trace("aligned|" + std::to_string(reinterpret_cast<std::uintptr_t>(p) % 8 == 0));
  p = static_cast<char*>(std::realloc(p, 100000));
  Trace("grow|" + std::string(p, 16) + "|" + std::to_string(_msize(p)));
  p = static_cast<char*>(std::realloc(p, 4));
  Trace("shrink|" + std::string(p, 4) + "|" + std::to_string(_msize(p)));
  void* failed = std::realloc(p, g_hugeSize);
  Trace("realloc_huge|" + std::string(failed == nullptr ? "null" : "block") + "|" + std::string(p, 4));
  Trace(std::string("malloc_huge|") + (std::malloc(g_hugeSize - 68) == nullptr ? "null" : "block"));
  Trace(std::string("calloc_wrap|") + (std::calloc(g_hugeSize / 0x8000 + 0x10000, 0x10001) == nullptr ? "null" : "block"));
  auto* zeros = static_cast<unsigned char*>(std::calloc(50, 4));
  bool zero = true;
  for (int i = 0; i < 200; ++i) zero = zero && zeros[i] == 0;
  Trace(std::string("calloc|") + (zero ? "zero" : "dirty"));
  char* copy = _strdup("copied text");
  Trace(std::string("strdup|") + copy);
  std::free(copy);
  std::free(zeros);
  std::free(p);
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

// _strdup and _wcsdup blocks: one of each leaked, one of each freed.
int Duplicates() {
  g_sink = _strdup("leaked text");
  Line("strdup", __LINE__ - 1);
  g_sink = _wcsdup(L"wide");
  Line("wcsdup", __LINE__ - 1);
  char* copy = _strdup("freed text");
  Trace("strdup_msize|" + std::to_string(_msize(copy)));
  Trace(std::string("strdup_freed|") + copy);
  std::free(copy);
  wchar_t* wide = _wcsdup(L"freed");
  Trace("wcsdup_msize|" + std::to_string(_msize(wide)));
  std::free(wide);
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

// The DLL loaded later by name, beside the host.
TLeakDll LoadedLeakDll() {
  TLeakDll d;
  HMODULE dll = LoadLibraryA("corvane_fixture_leak_loaded.dll");
  Trace(std::string("loaded|") + (dll != nullptr ? "yes" : "no"));
  if (dll == nullptr) return d;
  const auto get = [dll](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  };
  get(d.LeakInDll, "CorvaneLeakInDll");
  get(d.Malloc, "CorvaneDllMalloc");
  get(d.Free, "CorvaneDllFree");
  get(d.New, "CorvaneDllNew");
  get(d.Delete, "CorvaneDllDelete");
  get(d.Realloc, "CorvaneDllRealloc");
  return d;
}

// Leaks inside the linked DLL and inside the one loaded now, each at lines of its own
// (the DLL stays loaded: the report reads its lines at the end).
int DllLeaks() {
  const TLeakDll linked = LinkedLeakDll(), loaded = LoadedLeakDll();
  if (!linked.Present() || !loaded.Present()) return 3;
  int mallocLine = 0, newLine = 0;
  linked.LeakInDll(3, 20, 5, &mallocLine, &newLine);
  Line("linked_malloc", mallocLine);
  Line("linked_new", newLine);
  loaded.LeakInDll(4, 28, 9, &mallocLine, &newLine);
  Line("loaded_malloc", mallocLine);
  Line("loaded_new", newLine);
  return 0;
}

// Blocks made in one module and freed in another, both ways, with both DLLs: malloc,
// new[], realloc. Nothing leaks, nothing is freed twice.
int CrossModuleFrees() {
  const TLeakDll dlls[] = {LinkedLeakDll(), LoadedLeakDll()};
  bool intact = true;
  for (const TLeakDll& dll : dlls) {
    if (!dll.Present()) return 3;
    // The DLL's block freed here, and this module's block freed there.
    auto* theirs = static_cast<char*>(dll.Malloc(64));
    intact = intact && theirs[0] == 'd' && theirs[63] == 'd';
    std::free(theirs);
    auto* ours = static_cast<char*>(std::malloc(64));
    std::memset(ours, 'h', 64);
    dll.Free(ours);
    // The C++ runtimes of the two modules.
    int* theirArray = dll.New(10);
    theirArray[9] = 9;
    delete[] theirArray;
    int* ourArray = new int[10];
    ourArray[9] = 9;
    dll.Delete(ourArray);
    // Grown on the other side, freed on the first.
    auto* grown = static_cast<char*>(std::malloc(16));
    std::memcpy(grown, "0123456789abcdef", 16);
    grown = static_cast<char*>(dll.Realloc(grown, 4096));
    intact = intact && std::memcmp(grown, "0123456789abcdef", 16) == 0;
    std::free(grown);
    auto* shrunk = static_cast<char*>(dll.Malloc(4096));
    shrunk = static_cast<char*>(std::realloc(shrunk, 8));
    intact = intact && shrunk[7] == 'd';
    dll.Free(shrunk);
  }
  Trace(std::string("cross|") + (intact ? "intact" : "changed"));
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

// Four threads allocate and free at once; one of them leaks seven blocks at one line.
int ThreadLeaks() {
  std::vector<std::thread> threads;
  std::atomic<int> line{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &line] {
      for (int i = 0; i < 2000; ++i) {
        void* p = std::malloc(static_cast<std::size_t>(16 + (i % 7) * 8));
        std::string text(40 + i % 13, 'x');
        std::free(p);
        if (t == 2 && i % 300 == 0 && i / 300 < 7) {
          g_sink = std::malloc(48);
          line = __LINE__ - 1;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  Line("thread_leak", line);
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

// The tracker's records cannot grow (the test seam): three blocks leaked before (or
// none), then more blocks than the records hold; the program goes on and frees them.
int RecordsFull(bool leak) {
  for (int i = 0; leak && i < 3; ++i) g_sink = std::malloc(36);
  Line("before_full", __LINE__ - 1);
  constexpr int kBlocks = 6000;
  std::vector<void*> blocks(kBlocks);
  cv::SetLeakRecordBudget(0);
  for (int i = 0; i < kBlocks; ++i) {
    blocks[static_cast<std::size_t>(i)] = std::malloc(16);
    std::memset(blocks[static_cast<std::size_t>(i)], i & 0xFF, 16);
  }
  bool kept = true;
  for (int i = 0; i < kBlocks; ++i) {
    auto* p = static_cast<unsigned char*>(blocks[static_cast<std::size_t>(i)]);
    kept = kept && p[0] == (i & 0xFF) && p[15] == (i & 0xFF);
    std::free(p);
  }
  Trace(std::string("went_on|") + (kept ? "kept" : "changed") + "|" + std::to_string(kBlocks));
  Trace(std::string("after|") + (HeapIntact() ? "heap_ok" : "heap_bad"));
  return 0;
}

thread_local std::string t_perThread;

// What an ordinary program does, leaving nothing behind.
int Clean() {
  for (int i = 0; i < 3; ++i) {
    try {
      throw std::runtime_error("caught at once " + std::to_string(i));
    } catch (const std::exception&) {
    }
  }
  t_perThread = "a text long enough to need a block of its own";
  std::mutex m;
  std::vector<std::thread> threads;
  int sum = 0;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&m, &sum, i] {
      t_perThread = "in the thread, long enough to need a block of its own";
      std::lock_guard<std::mutex> lock(m);
      sum += i;
    });
  for (std::thread& t : threads) t.join();
  std::ostringstream text;
  text << "sum " << sum;
  std::cout << text.str() << std::endl;
  std::vector<std::string> strings(100, "a string long enough to be on the heap");
  Trace("clean|" + text.str());
  return 0;
}

}  // namespace

int LeakScenario(const std::string& scenario, const std::string& folder) {
  std::snprintf(g_leakFolderText, sizeof g_leakFolderText, "%s", folder.c_str());
  g_leakFolder = g_leakFolderText;
  cv::TGlobalHandlers& handlers = cv::GlobalHandlers();
  handlers.ExceptionNotify = &OnLeakException;
  handlers.HandledExceptionNotify = nullptr;
  handlers.ExceptionActionNotify = nullptr;
  Trace(std::string("tracking|") + (cv::LeakTrackingActive() ? "on" : "off") + "|" +
        std::to_string(cv::LeakPatchCount()));
  if (scenario == "leak_table") return LeakTable();
  if (scenario == "leak_many") return LeakMany();
  if (scenario == "leak_overrun") return Overrun();
  if (scenario == "leak_double_small") return DoubleFree(100, false);
  if (scenario == "leak_double_reuse") return DoubleFree(100, true);
  if (scenario == "leak_double_big") return DoubleFree(4u << 20, false);
  if (scenario == "leak_realloc") return Reallocations();
  if (scenario == "leak_clean") return Clean();
  if (scenario == "leak_strdup") return Duplicates();
  if (scenario == "leak_dlls") return DllLeaks();
  if (scenario == "leak_cross") return CrossModuleFrees();
  if (scenario == "leak_threads") return ThreadLeaks();
  if (scenario == "leak_records_full") return RecordsFull(true);
  if (scenario == "leak_records_full_clean") return RecordsFull(false);
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
