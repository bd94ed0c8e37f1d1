// The leak tracker's bookkeeping over the C library's allocator: header and trailer,
// overruns, double frees told from the records (also after the address came back),
// blocks of another manager, reallocation with its failures, records that cannot
// grow, the stack table, grouping by allocating place, and the type probe over
// bytes laid out as the 32-bit runtime lays out a polymorphic object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/base/MemoryReader.h"
#include "tests/core/leaks/LeakFixture.h"

namespace {

using cv::TLeakCheck;
using cv::TLeakStack;
using cv::TLeakTracker;

constexpr std::uint8_t kChecks = 1u << cv::LeakOption::CheckFrees;

TLeakStack Stack(const std::vector<std::uintptr_t>& s) { return TLeakStack{s.data(), s.size()}; }

struct Tracker {
  explicit Tracker(std::uint8_t options = kChecks, cv::TLeakAllocator a = leaktest::HostAllocator()) {
    t.Start(a, options);
  }
  ~Tracker() {
    for (const cv::TLeakBlockInfo& b : t.LiveBlocks(SIZE_MAX)) t.Free(const_cast<void*>(b.Data));
  }
  void* Alloc(std::size_t n, const std::vector<std::uintptr_t>& frames = {0x1000}, bool lib = false) {
    return t.Allocate(n, Stack(frames), Stack({}), lib);
  }
  TLeakTracker t;
};

TEST(LeakTracker, BlockKeepsAlignmentSizeAndTrailer) {
  Tracker k;
  for (std::size_t size : {0u, 1u, 7u, 16u, 100u, 4096u}) {
    void* p = k.Alloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
    std::size_t user = 99;
    EXPECT_TRUE(k.t.UserSize(p, user));
    EXPECT_EQ(user, size);
    std::memset(p, 0xAB, size);  // the whole block is the caller's
    EXPECT_EQ(k.t.Free(p), TLeakCheck::Ok) << size;
    EXPECT_FALSE(k.t.IsLive(p));
  }
  EXPECT_EQ(k.t.LiveCount(), 0u);
}

TEST(LeakTracker, OverrunIsFoundAtTheFree) {
  struct Case {
    std::size_t size;
    std::ptrdiff_t write;  // offset written, from the block's start
    TLeakCheck expect;
  };
  const Case cases[] = {{10, 9, TLeakCheck::Ok}, {10, 10, TLeakCheck::Overrun}, {10, 13, TLeakCheck::Overrun},
                        {1, 1, TLeakCheck::Overrun}, {64, 63, TLeakCheck::Ok}};
  for (const Case& c : cases) {
    Tracker k;
    auto* p = static_cast<std::uint8_t*>(k.Alloc(c.size));
    p[c.write] = 0x5A;
    EXPECT_EQ(k.t.Free(p), c.expect) << c.size << "+" << c.write;
  }
}

TEST(LeakTracker, DoubleFreeIsJudgedFromTheRecords) {
  for (std::uint8_t options : {kChecks, std::uint8_t{0}}) {
    Tracker k(options);
    void* a = k.Alloc(100);
    ASSERT_EQ(k.t.Free(a), TLeakCheck::Ok);
    // Under ASan the freed memory is poisoned: the second free must not read it.
    EXPECT_EQ(k.t.Free(a), TLeakCheck::DoubleFree) << int(options);
    EXPECT_EQ(k.t.Free(a), TLeakCheck::DoubleFree) << int(options);
    // A 4 MB block too (Wine unmaps those at once).
    void* big = k.Alloc(4u << 20);
    ASSERT_EQ(k.t.Free(big), TLeakCheck::Ok);
    EXPECT_EQ(k.t.Free(big), TLeakCheck::DoubleFree);
  }
}

// A stale free after the address came back: the live block is not freed.
TEST(LeakTracker, StaleFreeAfterAddressReuseKeepsTheLiveBlock) {
  // An allocator that hands out the same block again once it was freed.
  static std::uint8_t arena[256];
  static bool taken = false;
  cv::TLeakAllocator a = leaktest::HostAllocator();
  a.Malloc = [](std::size_t n) -> void* {
    if (taken || n > sizeof arena) return nullptr;
    taken = true;
    return arena;
  };
  a.Free = [](void*) { taken = false; };
  {
    Tracker k(0, a);  // without the quarantine holding blocks, the address comes back
    void* first = k.Alloc(100);
    ASSERT_EQ(k.t.Free(first), TLeakCheck::Ok);
    void* second = k.Alloc(100);
    ASSERT_EQ(second, first);
    EXPECT_EQ(k.t.Free(first), TLeakCheck::Ok);  // the program's own second free: the live block goes
    EXPECT_EQ(k.t.Free(second), TLeakCheck::DoubleFree);
    EXPECT_TRUE(!taken);
  }
  {
    Tracker k(kChecks, a);  // the quarantine holds the freed block: the address stays away
    void* first = k.Alloc(100);
    ASSERT_EQ(k.t.Free(first), TLeakCheck::Ok);
    EXPECT_EQ(k.Alloc(100), nullptr);
    EXPECT_EQ(k.t.Free(first), TLeakCheck::DoubleFree);
  }
  taken = false;
}

TEST(LeakTracker, ForeignBlocksGoToThePreviousManager) {
  Tracker k;
  void* foreign = std::malloc(40);
  EXPECT_FALSE(k.t.IsLive(foreign));
  std::size_t size = 0;
  EXPECT_FALSE(k.t.UserSize(foreign, size));
  TLeakCheck check{};
  foreign = k.t.Reallocate(foreign, 4000, Stack({1}), Stack({}), false, check);
  EXPECT_EQ(check, TLeakCheck::Foreign);
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(k.t.IsLive(foreign));
  EXPECT_EQ(k.t.Free(foreign), TLeakCheck::Foreign);  // ASan: freed exactly once
  EXPECT_EQ(k.t.Free(nullptr), TLeakCheck::Ok);
}

TEST(LeakTracker, ReallocateKeepsDataAndRecords) {
  Tracker k;
  auto* p = static_cast<char*>(k.Alloc(8));
  std::memcpy(p, "abcdefgh", 8);
  TLeakCheck check{};
  auto* grown = static_cast<char*>(k.t.Reallocate(p, 100000, Stack({2}), Stack({}), false, check));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(check, TLeakCheck::Ok);
  EXPECT_EQ(std::string(grown, 8), "abcdefgh");
  // A free of the address the block had before it moved is a double free; under
  // ASan a free of it would fail at once.
  if (grown != p) {
    EXPECT_EQ(k.t.Free(p), TLeakCheck::DoubleFree);
  }
  grown[99999] = 1;
  auto* shrunk = static_cast<char*>(k.t.Reallocate(grown, 3, Stack({2}), Stack({}), false, check));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::string(shrunk, 3), "abc");
  std::size_t size = 0;
  EXPECT_TRUE(k.t.UserSize(shrunk, size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(k.t.LiveCount(), 1u);
  // A one-byte overrun is seen, and the block moved on with a fresh trailer.
  shrunk[3] = 'X';
  shrunk = static_cast<char*>(k.t.Reallocate(shrunk, 5, Stack({2}), Stack({}), false, check));
  EXPECT_EQ(check, TLeakCheck::Overrun);
  EXPECT_EQ(k.t.Free(shrunk), TLeakCheck::Ok);
  // Null allocates, size 0 frees.
  void* fresh = k.t.Reallocate(nullptr, 10, Stack({3}), Stack({}), false, check);
  EXPECT_TRUE(k.t.IsLive(fresh));
  EXPECT_EQ(k.t.Reallocate(fresh, 0, Stack({3}), Stack({}), false, check), nullptr);
  EXPECT_FALSE(k.t.IsLive(fresh));
  EXPECT_EQ(k.t.LiveCount(), 0u);
}

TEST(LeakTracker, FailedOrHugeRequestsChangeNothing) {
  cv::TLeakAllocator a = leaktest::HostAllocator();
  static bool failRealloc = false;
  a.Realloc = [](void* p, std::size_t n) { return failRealloc ? nullptr : std::realloc(p, n); };
  Tracker k(kChecks, a);
  auto* p = static_cast<char*>(k.Alloc(16));
  std::memcpy(p, "0123456789abcdef", 16);
  TLeakCheck check{};
  failRealloc = true;
  EXPECT_EQ(k.t.Reallocate(p, 64, Stack({1}), Stack({}), false, check), nullptr);
  failRealloc = false;
  EXPECT_EQ(k.t.Reallocate(p, SIZE_MAX - 3, Stack({1}), Stack({}), false, check), nullptr);
  EXPECT_TRUE(k.t.IsLive(p));
  EXPECT_EQ(std::string(p, 16), "0123456789abcdef");
  EXPECT_EQ(k.t.LiveCount(), 1u);
  EXPECT_EQ(k.t.Free(p), TLeakCheck::Ok);  // trailer still right

  EXPECT_EQ(k.Alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(k.Alloc(SIZE_MAX - 10), nullptr);
  EXPECT_EQ(k.t.AllocateZeroed(SIZE_MAX / 2, 3, Stack({1}), Stack({}), false), nullptr);
  auto* z = static_cast<std::uint8_t*>(k.t.AllocateZeroed(10, 10, Stack({1}), Stack({}), false));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
  EXPECT_EQ(k.t.Free(z), TLeakCheck::Ok);
  EXPECT_EQ(k.t.LiveCount(), 0u);
}

// Records that cannot grow: tracking stops, the program's allocations still work and
// the tracker says its picture is incomplete.
TEST(LeakTracker, RecordsThatCannotGrowStopTracking) {
  static int pagesLeft = 0;
  cv::TLeakAllocator a = leaktest::HostAllocator();
  a.PageAlloc = [](std::size_t n) -> void* { return pagesLeft-- > 0 ? std::calloc(1, n) : nullptr; };
  pagesLeft = 5;  // the quarantine and its index, the live table, the first stack pages and index
  Tracker k(kChecks, a);
  ASSERT_TRUE(k.t.Started());
  std::vector<void*> blocks;
  for (std::uintptr_t i = 0; i < 5000; ++i) {
    void* p = k.Alloc(8, {0x1000 + i});
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
  }
  EXPECT_TRUE(k.t.Incomplete());
  EXPECT_LT(k.t.LiveCount(), 5000u);
  for (void* p : blocks) EXPECT_NE(k.t.Free(p), TLeakCheck::DoubleFree);
  EXPECT_EQ(k.t.LiveCount(), 0u);
}

TEST(LeakTracker, StacksAreSharedAndCut) {
  Tracker k;
  const std::vector<std::uintptr_t> s1 = {1, 2, 3}, s2 = {1, 2, 4};
  std::vector<std::uintptr_t> deep(50);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = 100 + i;
  void* a = k.Alloc(1, s1);
  void* b = k.Alloc(1, s1);
  void* c = k.Alloc(1, s2);
  void* d = k.Alloc(1, deep);
  EXPECT_EQ(k.t.DistinctStacks(), 3u);
  const auto live = k.t.LiveBlocks(10);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0].Data, a);  // allocation order
  EXPECT_EQ(live[0].FrameStack, live[1].FrameStack);
  EXPECT_NE(live[0].FrameStack, live[2].FrameStack);
  EXPECT_EQ(k.t.StackOf(live[2].FrameStack), s2);
  EXPECT_EQ(k.t.StackOf(live[3].FrameStack).size(), cv::kLeakStackDepth);
  EXPECT_TRUE(k.t.StackOf(0).empty());
  (void)b, (void)c, (void)d;
}

// ---------------------------------------------------------------- grouping

// Code addresses 0x1000.. have lines (line = address / 16); 0x10.. are the allocator's
// own frames without a line.
cv::TLeakGrouping Grouping(std::uint8_t options = 0) {
  cv::TLeakGrouping g;
  g.LineOf = [](std::uintptr_t a) -> std::uint64_t { return a >= 0x1000 ? a / 16 : 0; };
  g.TypeOf = [](const void* data, std::size_t) {
    return std::memcmp(data, "OBJ", 3) == 0 ? std::string("Widget") : std::string();
  };
  g.Options = options;
  return g;
}

TEST(LeakGrouping, BlocksOfOnePlaceAndSizeFormOneGroup) {
  Tracker k;
  for (int i = 0; i < 10; ++i) k.Alloc(24, {0x10, 0x2000, 0x3000});  // ten at one line
  k.Alloc(24, {0x10, 0x2100, 0x3000});                               // same size, other line
  k.Alloc(32, {0x10, 0x2000, 0x3000});                               // same line, other size
  std::memcpy(k.Alloc(12, {0x10, 0x2200}), "OBJ", 3);                // an object
  k.Alloc(5, {0x10, 0x11});                                          // no line: not reported
  k.Alloc(6, {0x10, 0x2300}, true);                                  // the library's own
  k.t.Allocate(7, Stack({0x10}), Stack({0x12, 0x2400}), false);       // the scanned stack stands in
  const auto groups = cv::GroupLeaks(k.t.LiveBlocks(SIZE_MAX), k.t, Grouping());
  ASSERT_EQ(groups.size(), 5u);
  struct Expect {
    const char* type;
    std::size_t total, count, unit;
    std::uintptr_t place;
  };
  const Expect expect[] = {{"Data", 240, 10, 24, 0x2000},
                           {"Data", 24, 1, 24, 0x2100},
                           {"Data", 32, 1, 32, 0x2000},
                           {"Widget", 12, 1, 12, 0x2200},
                           {"Data", 7, 1, 7, 0x2400}};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].TypeName, expect[i].type) << i;
    EXPECT_EQ(groups[i].TotalSize, expect[i].total) << i;
    EXPECT_EQ(groups[i].Count, expect[i].count) << i;
    EXPECT_EQ(groups[i].UnitSize, expect[i].unit) << i;
    EXPECT_EQ(groups[i].Place, expect[i].place) << i;
    EXPECT_EQ(groups[i].Entries.front(), expect[i].place) << i;
  }
}

TEST(LeakGrouping, OnlyTheFirst1024BlocksAndExcludedRoutines) {
  Tracker k;
  for (int i = 0; i < 1500; ++i) k.Alloc(8, {0x10, 0x2000});
  k.Alloc(8, {0x10, 0x2100});  // past the limit
  auto g = Grouping();
  auto groups = cv::GroupLeaks(k.t.LiveBlocks(SIZE_MAX), k.t, g);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Count, 1024u);
  g.IsExcludedRoutine = [](std::uintptr_t a) { return a == 0x10; };
  EXPECT_TRUE(cv::GroupLeaks(k.t.LiveBlocks(SIZE_MAX), k.t, g).empty());
}

TEST(LeakGrouping, FoldingIntoLeakedObjects) {
  for (bool fold : {false, true}) {
    Tracker k;
    std::memcpy(k.Alloc(16, {0x10, 0x5000, 0x6000}), "OBJ", 3);  // new Widget at line 0x500
    k.Alloc(100, {0x10, 0x7000, 0x5008, 0x6000});  // made in its constructor (same line, later call)
    k.Alloc(50, {0x10, 0x8000, 0x6000});           // elsewhere
    const auto groups = cv::GroupLeaks(k.t.LiveBlocks(SIZE_MAX), k.t,
                                       Grouping(fold ? 1u << cv::LeakOption::FoldIntoObjects : 0));
    ASSERT_EQ(groups.size(), fold ? 2u : 3u);
    EXPECT_EQ(groups[0].TotalSize, fold ? 116u : 16u);
    EXPECT_EQ(groups[0].Count, fold ? 2u : 1u);
  }
}

// ---------------------------------------------------------------- type probe

struct ObjectImage {
  // The image: the type description's table at 0x401000, the type description at
  // 0x401100 (its table, its name at 0x401200), the object's table at 0x401308 with
  // offset to top and the type before it. The object at 0x403000.
  static constexpr std::uint32_t kBase = 0x400000;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x4000, 0);
  void Put(std::uint32_t at, std::uint32_t v) { std::memcpy(&bytes[at - kBase], &v, 4); }
  ObjectImage(const char* name, std::uint32_t top = 0) {
    Put(0x401100, 0x401000);
    Put(0x401104, 0x401200);
    std::memcpy(&bytes[0x401200 - kBase], name, std::strlen(name) + 1);
    Put(0x401300, top);
    Put(0x401304, 0x401100);
    Put(0x403000, 0x401308);
  }
  std::string Probe(std::uint32_t at = 0x403000, std::size_t size = 16) const {
    const cv::TBufferMemoryReader memory(kBase, bytes);
    return cv::ProbeObjectType(memory, at, size, [](std::uint32_t a) { return a >= 0x401000 && a < 0x402000; });
  }
};

TEST(LeakTypeProbe, PolymorphicObjectsOnly) {
  EXPECT_EQ(ObjectImage("6Widget").Probe(), "6Widget");
  EXPECT_EQ(ObjectImage("N2ns6WidgetE").Probe(), "N2ns6WidgetE");
  EXPECT_EQ(ObjectImage("*N12_GLOBAL__N_16WidgetE").Probe(), "N12_GLOBAL__N_16WidgetE");
  EXPECT_EQ(ObjectImage("6Widget", 8).Probe(), "");  // a secondary base's table
  EXPECT_EQ(ObjectImage("bad name").Probe(), "");
  EXPECT_EQ(ObjectImage("").Probe(), "");
  EXPECT_EQ(ObjectImage("6Widget").Probe(0x403000, 3), "");  // too small to hold a pointer
  ObjectImage data("6Widget");
  data.Put(0x403000, 0x12345678);  // plain data
  EXPECT_EQ(data.Probe(), "");
  EXPECT_EQ(data.Probe(0x403ffe), "");  // runs off the readable memory
}

}  // namespace
