// The leak tracker's bookkeeping, apart from how it is installed: the header and
// trailer around every block it hands out, the records of the live blocks, the
// quarantine of freed blocks that tells a double free from a block whose address was
// used again, the overrun check, the table of distinct allocation stacks and the
// grouping of leaks by allocating place. Portable: the memory manager it sits on, the
// pages for its records and the resolution of code addresses are handed to it.
//
// Its records never come from the memory manager it tracks: an allocation made while
// the records grow would come back into the tracker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv {

class IMemoryReader;

constexpr std::uint32_t kLeakMagic = 0x100FAB10;       // header of a live block, and its trailer
constexpr std::uint32_t kLeakFreedMagic = 0x100FAB1F;  // header of a block this tracker freed
constexpr std::size_t kLeakStackDepth = 35;            // entries kept of each stack
constexpr std::size_t kLeakReportLimit = 1024;         // blocks looked at by a report

// Routines of the C runtime and the thread library whose blocks are theirs, not the
// program's (the per-thread mutex objects, static objects of the runtime made without
// line information, the exit list): the build tool writes their places under these
// symbol ids of the data resource, and a block whose stack passes through one before
// its allocating statement is not reported.
struct TLeakRuntimeRoutine {
  std::uint8_t SymbolId;
  const char* Name;
};
inline constexpr TLeakRuntimeRoutine kLeakRuntimeRoutines[] = {
    {20, "mutex_impl_init"},    {21, "__do_global_ctors"},   {22, "atexit"},
    {23, "pthread_once"},       {24, "pthread_key_create"},  {25, "pthread_setspecific"},
    {26, "pop_pthread_mem"}};

// Bits of the second leak option byte.
namespace LeakOption {
constexpr unsigned FoldIntoObjects = 1;  // leaks made inside a leaked object's creation join it
constexpr unsigned FreeAfterReport = 3;  // leaked blocks are given back after the report
constexpr unsigned CheckFrees = 4;       // every free is checked for overruns and double frees
}  // namespace LeakOption

// Before the caller's data. A multiple of 16 bytes, so the data keeps the alignment
// the memory manager gave the block.
struct alignas(16) TLeakBlockHeader {
  TLeakBlockHeader* Previous;  // the live blocks in allocation order
  TLeakBlockHeader* Next;
  std::uint8_t State;          // 0 live, 1 freed, 2 counted or excluded during a report
  std::uint8_t BlockKind;      // 1 allocated while the library's own code ran (never reported)
  std::uint16_t Reserved;
  std::uint32_t FrameStack;    // ids in the stack table; 0: none
  std::uint32_t RawStack;
  std::size_t UserSize;
  std::uint32_t Magic;         // kLeakMagic while live
};
static_assert(sizeof(TLeakBlockHeader) % 16 == 0, "the header keeps the data's alignment");
constexpr std::size_t kLeakHeaderSize = sizeof(TLeakBlockHeader);
constexpr std::size_t kLeakTrailerSize = 4;

// What the tracker sits on.
struct TLeakAllocator {
  void* (*Malloc)(std::size_t size) = nullptr;
  void (*Free)(void* block) = nullptr;
  void* (*Realloc)(void* block, std::size_t size) = nullptr;
  // Zeroed, page-aligned memory for the records, and its release; null when none.
  void* (*PageAlloc)(std::size_t size) = nullptr;
  void (*PageFree)(void* pages, std::size_t size) = nullptr;
};

// One captured stack: up to kLeakStackDepth return addresses.
struct TLeakStack {
  const std::uintptr_t* Entries = nullptr;
  std::size_t Count = 0;
};

// What a free or a reallocation found.
enum class TLeakCheck : std::uint8_t {
  Ok,          // a block of the tracker, given back
  Foreign,     // not one of the tracker's blocks: handed to the previous manager
  DoubleFree,  // freed before: nothing given back
  Overrun,     // the trailer was overwritten (the block was given back)
};

// One live block as a report sees it.
struct TLeakBlockInfo {
  const void* Data = nullptr;
  std::size_t Size = 0;
  std::uint32_t FrameStack = 0, RawStack = 0;
  bool InLibrary = false;
};

class TLeakTracker {
 public:
  TLeakTracker() = default;
  ~TLeakTracker();
  TLeakTracker(const TLeakTracker&) = delete;
  TLeakTracker& operator=(const TLeakTracker&) = delete;

  // Starts tracking over the previous manager with the second option byte.
  void Start(const TLeakAllocator& previous, std::uint8_t options);
  bool Started() const { return started_; }
  std::uint8_t Options() const { return options_; }
  const TLeakAllocator& Previous() const { return previous_; }

  // New blocks are no longer tracked (they go straight to the previous manager);
  // blocks already tracked are still checked and freed.
  void StopTrackingNew() { tracking_.store(false, std::memory_order_relaxed); }
  bool TrackingNew() const { return tracking_.load(std::memory_order_relaxed); }
  // True when the records could not grow and some blocks were not tracked.
  bool Incomplete() const { return incomplete_.load(std::memory_order_relaxed); }

  // The replaced entries. Allocate gives null, changing nothing, when the size with
  // the header wraps or the previous manager fails.
  void* Allocate(std::size_t size, const TLeakStack& frames, const TLeakStack& raw, bool inLibrary);
  // calloc: the product wrapping gives null.
  void* AllocateZeroed(std::size_t count, std::size_t size, const TLeakStack& frames, const TLeakStack& raw,
                       bool inLibrary);
  TLeakCheck Free(void* data);
  // A failed reallocation leaves the old block tracked and intact (result null). A
  // block of another manager goes to the previous realloc unread. A null block
  // allocates; size 0 frees (result null). check tells what the old block showed.
  void* Reallocate(void* data, std::size_t size, const TLeakStack& frames, const TLeakStack& raw, bool inLibrary,
                   TLeakCheck& check);
  // The caller's size of a tracked live block; false for any other address.
  bool UserSize(const void* data, std::size_t& size);
  bool IsLive(const void* data);

  // The live blocks in allocation order, copied out under the lock. At most max.
  std::vector<TLeakBlockInfo> LiveBlocks(std::size_t max);
  std::size_t LiveCount() const { return liveCount_.load(std::memory_order_relaxed); }
  // A stack of the table by id (empty for 0 or an unknown id).
  std::vector<std::uintptr_t> StackOf(std::uint32_t id);
  std::size_t DistinctStacks();
  // Gives every live block that was not allocated by the library back to the
  // previous manager (after a report with FreeAfterReport).
  void FreeBlocks(const std::vector<TLeakBlockInfo>& blocks);

 private:
  struct TRecordPages;
  void Lock();
  void Unlock();
  bool InsertLive(std::uintptr_t user);
  bool EraseLive(std::uintptr_t user);
  bool FindLive(std::uintptr_t user) const;
  bool GrowLive();
  std::uint32_t InternStack(const TLeakStack& stack);
  bool GrowStacks(std::size_t words);
  int FindQuarantine(std::uintptr_t user) const;
  void IndexQuarantine(std::uintptr_t user, std::uint32_t slot);
  void UnindexQuarantine(std::uintptr_t user);
  void RebuildQuarantineIndex();
  // Remembers a freed block (header null: one the previous manager already took back).
  void Quarantine(std::uintptr_t user, TLeakBlockHeader* header);
  void ForgetQuarantined(std::uintptr_t user);
  void* Track(void* raw, std::size_t size, const TLeakStack& frames, const TLeakStack& raw2, bool inLibrary);
  void Unlink(TLeakBlockHeader* h);
  void* NewPages(std::size_t bytes);

  TLeakAllocator previous_;
  std::uint8_t options_ = 0;
  bool started_ = false;
  std::atomic<bool> tracking_{false};
  std::atomic<bool> incomplete_{false};
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::atomic<std::size_t> liveCount_{0};

  TLeakBlockHeader* head_ = nullptr;
  TLeakBlockHeader* tail_ = nullptr;

  // Live addresses: open addressing, 0 empty, 1 deleted.
  std::uintptr_t* live_ = nullptr;
  std::size_t liveCapacity_ = 0, liveUsed_ = 0;

  // Distinct stacks: the words (count, then entries) one after another; an index by hash.
  std::uintptr_t* stackWords_ = nullptr;
  std::size_t stackWordsCapacity_ = 0, stackWordsUsed_ = 0;
  std::uint32_t* stackIndex_ = nullptr;  // offset + 1 into stackWords_, 0 empty
  std::size_t stackIndexCapacity_ = 0, stackCount_ = 0;

  // Freed blocks, oldest first overwritten. Held blocks stay allocated so their
  // address cannot be handed out again while they are here.
  struct TFreed {
    std::uintptr_t User;
    TLeakBlockHeader* Held;  // null: only the address is remembered
    std::size_t Bytes;
  };
  static constexpr std::size_t kQuarantineSlots = 1024;
  static constexpr std::size_t kQuarantineBytes = 64u << 20;
  TFreed* freed_ = nullptr;
  std::size_t freedNext_ = 0, freedCount_ = 0, freedBytes_ = 0;
  // Address to slot of the quarantine, so that neither a free nor an allocation scans
  // it: open addressing, User 0 empty, 1 deleted.
  struct TFreedIndex {
    std::uintptr_t User;
    std::uint32_t Slot;
  };
  static constexpr std::size_t kQuarantineIndexSlots = 4 * kQuarantineSlots;
  TFreedIndex* freedIndex_ = nullptr;
  std::size_t freedIndexDeleted_ = 0;
};

// ---------------------------------------------------------------- the report side

// One group of leaks: the blocks of one allocating place and size.
struct TLeakGroup {
  std::string TypeName;  // a class name, or "Data"
  std::size_t TotalSize = 0;
  std::size_t Count = 0;
  std::size_t UnitSize = 0;
  std::uint32_t Stack = 0;  // stack id; its entries start at the allocating statement
  std::uintptr_t Place = 0; // the allocating statement's return address
  std::vector<std::uintptr_t> Entries;  // the stack from the allocating statement on
};

// What grouping needs from the platform.
struct TLeakGrouping {
  // A key of the source line an address belongs to; 0 when it has no line.
  std::function<std::uint64_t(std::uintptr_t address)> LineOf;
  // The class name of an object whose first bytes are at data; "" when it is not one.
  std::function<std::string(const void* data, std::size_t size)> TypeOf;
  // Addresses of routines whose blocks are the runtime's own: a block whose stack
  // passes through one of them, before the allocating statement, is not reported.
  std::function<bool(std::uintptr_t address)> IsExcludedRoutine;
  std::uint8_t Options = 0;
};

// Groups live blocks into leaks (the first kLeakReportLimit that are reported):
// blocks of the library are dropped; each stack is cut
// to start at the first entry with a source line (the allocating statement; the raw
// scanned stack when the walked one has none; a block with neither is dropped); blocks
// of the same place and size form one group in allocation order. With FoldIntoObjects,
// a group whose stack passes through the line where a leaked object was allocated
// joins that object's group.
std::vector<TLeakGroup> GroupLeaks(const std::vector<TLeakBlockInfo>& blocks, TLeakTracker& tracker,
                                   const TLeakGrouping& grouping);

// ---------------------------------------------------------------- type probe

// The mangled name of the class whose object starts at data, when its first word
// is a virtual-method table pointer: the table lies in a module image (inImage), the
// word before it (offset to top) is 0, and the one before that points at a type
// description whose own first word is a table in an image too and whose name is a
// readable, printable mangled name. "" for anything else.
// Addresses are those of the 32-bit target, read through memory.
std::string ProbeObjectType(const IMemoryReader& memory, std::uint32_t data, std::size_t size,
                            const std::function<bool(std::uint32_t address)>& inImage);

}  // namespace cv
