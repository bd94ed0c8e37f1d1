/*
 * Tracks heap blocks handed out through a previous memory manager so that leaks, double frees,
 * frees of unknown blocks and overruns past a block's end can be reported. Each tracked block gets
 * a header before and a magic trailer after the user bytes. Its user address goes into an
 * open-addressing live set, its header into a doubly linked list in allocation order, and its call
 * stacks are interned once each into a flat word array. Freed addresses go into a fixed ring with
 * its own hash index, and the ring may keep the block allocated so its address cannot be reused
 * while it is remembered. All records live in pages from PageAlloc under one spin lock, Start must
 * run before any block is allocated, and GroupLeaks and ProbeObjectType turn a LiveBlocks snapshot
 * into a report.
 */
#include "ExceptionLog/core/leaks/LeakTracker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "ExceptionLog/base/MemoryReader.h"

namespace cv {

namespace {

// Sentinels of the open-addressing tables: 0 marks a never-used slot and 1 a tombstone, so
// addresses 0 and 1 are never stored and lookups reject them up front.
constexpr std::uintptr_t kEmpty = 0, kDeleted = 1;
// Extra bytes asked of the previous manager for every tracked block: the header before the user
// bytes plus the trailer after them.
constexpr std::size_t kOverhead = kLeakHeaderSize + kLeakTrailerSize;

// The header sits directly before the user address; this holds only for blocks that Track laid
// out.
TLeakBlockHeader* HeaderOf(std::uintptr_t user) { return reinterpret_cast<TLeakBlockHeader*>(user - kLeakHeaderSize); }
std::uintptr_t UserOf(TLeakBlockHeader* h) { return reinterpret_cast<std::uintptr_t>(h) + kLeakHeaderSize; }

// Mixes the word with xor-shift and multiply so that aligned addresses spread over the table;
// callers mask the result with capacity - 1, which needs the power-of-two capacities that GrowLive
// and GrowStacks produce.
std::size_t HashWord(std::uintptr_t v) {
  std::uint64_t x = static_cast<std::uint64_t>(v);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

// The trailer starts right after UserSize user bytes and may be unaligned (e.g. UserSize 13),
// hence memcpy instead of a pointer read.
std::uint32_t ReadTrailer(const TLeakBlockHeader* h) {
  std::uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(h) + kLeakHeaderSize + h->UserSize, sizeof v);
  return v;
}

void WriteTrailer(TLeakBlockHeader* h) {
  const std::uint32_t v = kLeakMagic;
  std::memcpy(reinterpret_cast<std::uint8_t*>(h) + kLeakHeaderSize + h->UserSize, &v, sizeof v);
}

// The size asked of the previous manager; false when it wraps.
bool WithOverhead(std::size_t size, std::size_t& total) {
  // Without this check a size such as max - kOverhead + 1 would wrap to 0 and a tiny block would
  // be handed out for a huge request.
  if (size > std::numeric_limits<std::size_t>::max() - kOverhead) return false;
  total = size + kOverhead;
  return true;
}

}  // namespace

// Records came from PageAlloc and are given back with PageFree, while blocks still held by the
// quarantine came from the previous Malloc and go back through Free. A null PageFree means Start
// never ran and nothing was allocated.
TLeakTracker::~TLeakTracker() {
  // The records only: the blocks belong to the program.
  if (previous_.PageFree == nullptr) return;
  if (live_) previous_.PageFree(live_, liveCapacity_ * sizeof(std::uintptr_t));
  if (stackWords_) previous_.PageFree(stackWords_, stackWordsCapacity_ * sizeof(std::uintptr_t));
  if (stackIndex_) previous_.PageFree(stackIndex_, stackIndexCapacity_ * sizeof(std::uint32_t));
  if (freed_) {
    for (std::size_t i = 0; i < freedCount_; ++i)
      if (freed_[i].Held) previous_.Free(freed_[i].Held);
    previous_.PageFree(freed_, kQuarantineSlots * sizeof(TFreed));
  }
  if (freedIndex_) previous_.PageFree(freedIndex_, kQuarantineIndexSlots * sizeof(TFreedIndex));
}

// The quarantine ring needs no clearing: its slots are read only below freedCount_ or once it is
// full. Tracking is switched on only when the ring, its zeroed index and the first live table all
// exist.
void TLeakTracker::Start(const TLeakAllocator& previous, std::uint8_t options) {
  previous_ = previous;
  options_ = options;
  freed_ = static_cast<TFreed*>(NewPages(kQuarantineSlots * sizeof(TFreed)));
  freedIndex_ = static_cast<TFreedIndex*>(NewPages(kQuarantineIndexSlots * sizeof(TFreedIndex)));
  if (freedIndex_ != nullptr) std::memset(freedIndex_, 0, kQuarantineIndexSlots * sizeof(TFreedIndex));
  started_ = freed_ != nullptr && freedIndex_ != nullptr && GrowLive();
  tracking_.store(started_, std::memory_order_relaxed);
}

// Records come from the page allocator rather than from the previous Malloc; this yields null when
// no page allocator was given.
void* TLeakTracker::NewPages(std::size_t bytes) {
  return previous_.PageAlloc != nullptr ? previous_.PageAlloc(bytes) : nullptr;
}

// A busy-wait spin lock that is not reentrant: code holding it must not call a method that locks
// again, which is why Reallocate unlocks before calling Free.
void TLeakTracker::Lock() {
  while (lock_.test_and_set(std::memory_order_acquire)) {
  }
}

void TLeakTracker::Unlock() { lock_.clear(std::memory_order_release); }

// ---------------------------------------------------------------- live set

bool TLeakTracker::GrowLive() {
  // Starts at 4096 slots and doubles, keeping the capacity a power of two. The rehash copies only
  // live addresses and drops tombstones, so liveUsed_ falls back to the live count.
  const std::size_t capacity = liveCapacity_ == 0 ? 4096 : liveCapacity_ * 2;
  auto* table = static_cast<std::uintptr_t*>(NewPages(capacity * sizeof(std::uintptr_t)));
  if (table == nullptr) return false;
  std::memset(table, 0, capacity * sizeof(std::uintptr_t));
  std::size_t used = 0;
  for (std::size_t i = 0; i < liveCapacity_; ++i) {
    const std::uintptr_t v = live_[i];
    if (v == kEmpty || v == kDeleted) continue;
    std::size_t j = HashWord(v) & (capacity - 1);
    while (table[j] != kEmpty) j = (j + 1) & (capacity - 1);
    table[j] = v;
    ++used;
  }
  // The old table is released only after every live address has been copied out of it.
  if (live_ != nullptr) previous_.PageFree(live_, liveCapacity_ * sizeof(std::uintptr_t));
  live_ = table;
  liveCapacity_ = capacity;
  liveUsed_ = used;
  return true;
}

bool TLeakTracker::InsertLive(std::uintptr_t user) {
  // Deleted slots count as used, so the table is rebuilt before probes get long.
  if ((liveUsed_ + 1) * 4 > liveCapacity_ * 3 && !GrowLive()) return false;
  std::size_t j = HashWord(user) & (liveCapacity_ - 1);
  while (live_[j] != kEmpty && live_[j] != kDeleted) j = (j + 1) & (liveCapacity_ - 1);
  // Reusing a tombstone leaves liveUsed_ unchanged, since that slot was already counted.
  if (live_[j] == kEmpty) ++liveUsed_;
  live_[j] = user;
  return true;
}

// The probe stops at an empty slot or after one full cycle, so it also ends on a table that holds
// no empty slot.
bool TLeakTracker::FindLive(std::uintptr_t user) const {
  if (liveCapacity_ == 0 || user <= kDeleted) return false;
  std::size_t j = HashWord(user) & (liveCapacity_ - 1);
  for (std::size_t n = 0; n < liveCapacity_ && live_[j] != kEmpty; ++n, j = (j + 1) & (liveCapacity_ - 1))
    if (live_[j] == user) return true;
  return false;
}

bool TLeakTracker::EraseLive(std::uintptr_t user) {
  if (liveCapacity_ == 0 || user <= kDeleted) return false;
  std::size_t j = HashWord(user) & (liveCapacity_ - 1);
  for (std::size_t n = 0; n < liveCapacity_ && live_[j] != kEmpty; ++n, j = (j + 1) & (liveCapacity_ - 1)) {
    if (live_[j] == user) {
      // A tombstone rather than an empty slot keeps the probe chains of later addresses unbroken.
      live_[j] = kDeleted;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- stacks

bool TLeakTracker::GrowStacks(std::size_t words) {
  // Each stack is stored as its count followed by its entries, so an intern needs count + 1 words.
  if (stackWordsUsed_ + words > stackWordsCapacity_) {
    // Example: from 0 the array starts at 16384 words and keeps doubling until the used words plus
    // the new ones fit.
    std::size_t capacity = stackWordsCapacity_ == 0 ? 16384 : stackWordsCapacity_ * 2;
    while (capacity < stackWordsUsed_ + words) capacity *= 2;
    auto* table = static_cast<std::uintptr_t*>(NewPages(capacity * sizeof(std::uintptr_t)));
    if (table == nullptr) return false;
    if (stackWords_ != nullptr) {
      std::memcpy(table, stackWords_, stackWordsUsed_ * sizeof(std::uintptr_t));
      previous_.PageFree(stackWords_, stackWordsCapacity_ * sizeof(std::uintptr_t));
    }
    stackWords_ = table;
    stackWordsCapacity_ = capacity;
  }
  // The index is kept at most half full, which keeps the probe loops in InternStack short and
  // ensures they always meet a zero slot.
  if ((stackCount_ + 1) * 2 > stackIndexCapacity_) {
    const std::size_t capacity = stackIndexCapacity_ == 0 ? 4096 : stackIndexCapacity_ * 2;
    auto* index = static_cast<std::uint32_t*>(NewPages(capacity * sizeof(std::uint32_t)));
    if (index == nullptr) return false;
    std::memset(index, 0, capacity * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < stackIndexCapacity_; ++i) {
      const std::uint32_t id = stackIndex_[i];
      if (id == 0) continue;
      const std::uintptr_t* s = stackWords_ + (id - 1);
      std::size_t h = 0;
      // Gives the same hash InternStack computes: the k = 0 step yields HashWord(count), then each
      // entry folds in as h * 31 + HashWord(entry).
      for (std::size_t k = 0; k <= s[0]; ++k) h = h * 31 + HashWord(s[k]);
      std::size_t j = h & (capacity - 1);
      while (index[j] != 0) j = (j + 1) & (capacity - 1);
      index[j] = id;
    }
    if (stackIndex_ != nullptr) previous_.PageFree(stackIndex_, stackIndexCapacity_ * sizeof(std::uint32_t));
    stackIndex_ = index;
    stackIndexCapacity_ = capacity;
  }
  return true;
}

std::uint32_t TLeakTracker::InternStack(const TLeakStack& stack) {
  // Stacks deeper than kLeakStackDepth are cut; an empty stack gets id 0, which means no stack.
  const std::size_t count = std::min(stack.Count, kLeakStackDepth);
  if (count == 0) return 0;
  std::size_t h = HashWord(count);
  for (std::size_t k = 0; k < count; ++k) h = h * 31 + HashWord(stack.Entries[k]);
  if (stackIndexCapacity_ != 0) {
    // Identical stacks (same count, same entries) return the id stored before, so many blocks
    // share one copy.
    for (std::size_t j = h & (stackIndexCapacity_ - 1); stackIndex_[j] != 0; j = (j + 1) & (stackIndexCapacity_ - 1)) {
      const std::uintptr_t* s = stackWords_ + (stackIndex_[j] - 1);
      if (s[0] == count && std::equal(stack.Entries, stack.Entries + count, s + 1)) return stackIndex_[j];
    }
  }
  // Ids are word offsets plus one in a uint32, so the word array stays far below that range. On
  // failure the block keeps id 0 and the report is marked incomplete.
  if (stackWordsUsed_ + count + 1 >= std::numeric_limits<std::uint32_t>::max() / 2 || !GrowStacks(count + 1)) {
    incomplete_.store(true, std::memory_order_relaxed);
    return 0;
  }
  // The id is the offset of the count word plus one, so 0 never names a stack and StackOf reads
  // the entries from stackWords_ + id.
  const auto id = static_cast<std::uint32_t>(stackWordsUsed_ + 1);
  stackWords_[stackWordsUsed_] = count;
  std::copy(stack.Entries, stack.Entries + count, stackWords_ + stackWordsUsed_ + 1);
  stackWordsUsed_ += count + 1;
  std::size_t j = h & (stackIndexCapacity_ - 1);
  while (stackIndex_[j] != 0) j = (j + 1) & (stackIndexCapacity_ - 1);
  stackIndex_[j] = id;
  ++stackCount_;
  return id;
}

// Id 0 or an id past the used words gives an empty vector.
std::vector<std::uintptr_t> TLeakTracker::StackOf(std::uint32_t id) {
  std::vector<std::uintptr_t> out;
  if (id == 0) return out;
  // Copied out in two steps: the vector may come from the tracked manager.
  Lock();
  // The count is read under the lock; GrowStacks may move the array between the two locked steps,
  // but words are only appended and copied, so the stack at id is unchanged.
  const bool known = id - 1 < stackWordsUsed_;
  const std::size_t count = known ? stackWords_[id - 1] : 0;
  Unlock();
  out.resize(count);
  Lock();
  if (count != 0) std::copy(stackWords_ + id, stackWords_ + id + count, out.begin());
  Unlock();
  return out;
}

std::size_t TLeakTracker::DistinctStacks() {
  Lock();
  const std::size_t n = stackCount_;
  Unlock();
  return n;
}

// ---------------------------------------------------------------- quarantine

int TLeakTracker::FindQuarantine(std::uintptr_t user) const {
  // The scan stops at an empty slot or after a full cycle; the result is the ring slot, or -1 when
  // the address is not remembered.
  if (user <= kDeleted) return -1;
  const std::size_t mask = kQuarantineIndexSlots - 1;
  for (std::size_t j = HashWord(user) & mask, n = 0; n < kQuarantineIndexSlots && freedIndex_[j].User != kEmpty;
       ++n, j = (j + 1) & mask)
    if (freedIndex_[j].User == user) return static_cast<int>(freedIndex_[j].Slot);
  return -1;
}

void TLeakTracker::IndexQuarantine(std::uintptr_t user, std::uint32_t slot) {
  // Tombstones are cleared by a rebuild once they exceed a quarter of the index, before they make
  // probes long.
  if (freedIndexDeleted_ > kQuarantineIndexSlots / 4) RebuildQuarantineIndex();
  const std::size_t mask = kQuarantineIndexSlots - 1;
  std::size_t j = HashWord(user) & mask;
  while (freedIndex_[j].User != kEmpty && freedIndex_[j].User != kDeleted) j = (j + 1) & mask;
  // A reused tombstone no longer counts toward the rebuild threshold.
  if (freedIndex_[j].User == kDeleted) --freedIndexDeleted_;
  freedIndex_[j] = TFreedIndex{user, slot};
}

void TLeakTracker::UnindexQuarantine(std::uintptr_t user) {
  const std::size_t mask = kQuarantineIndexSlots - 1;
  for (std::size_t j = HashWord(user) & mask, n = 0; n < kQuarantineIndexSlots && freedIndex_[j].User != kEmpty;
       ++n, j = (j + 1) & mask) {
    if (freedIndex_[j].User == user) {
      freedIndex_[j].User = kDeleted;
      ++freedIndexDeleted_;
      return;
    }
  }
}

// Refills the index from the ring alone; slots whose address was forgotten (User 0) are left out.
void TLeakTracker::RebuildQuarantineIndex() {
  std::memset(freedIndex_, 0, kQuarantineIndexSlots * sizeof(TFreedIndex));
  freedIndexDeleted_ = 0;
  for (std::size_t i = 0; i < freedCount_; ++i)
    if (freed_[i].User > kDeleted) IndexQuarantine(freed_[i].User, static_cast<std::uint32_t>(i));
}

// Only the address is dropped: a held block stays held until its ring slot is overwritten.
void TLeakTracker::ForgetQuarantined(std::uintptr_t user) {
  // An address handed out again is no longer a freed one.
  const int slot = FindQuarantine(user);
  if (slot < 0) return;
  freed_[slot].User = 0;
  UnindexQuarantine(user);
}

// The ring writes at freedNext_, so once it is full each new entry evicts the oldest: its index
// entry is removed and any block it held is returned to the previous manager.
void TLeakTracker::Quarantine(std::uintptr_t user, TLeakBlockHeader* header) {
  TFreed& slot = freed_[freedNext_];
  if (freedCount_ == kQuarantineSlots) {
    if (slot.User > kDeleted) UnindexQuarantine(slot.User);
    if (slot.Held != nullptr) {
      freedBytes_ -= slot.Bytes;
      previous_.Free(slot.Held);
    }
  }
  // The address may still be indexed for an older slot (freed, handed out by another
  // manager, freed again): the newest slot is the one kept.
  ForgetQuarantined(user);
  // A block the previous manager already took back (moved by a reallocation): its
  // address only.
  const std::size_t bytes = header != nullptr ? header->UserSize + kOverhead : 0;
  // With the checks on, the block stays allocated (up to a budget) so that its
  // address cannot come back while it is remembered; otherwise only the address.
  const bool hold = header != nullptr && (options_ >> LeakOption::CheckFrees & 1) != 0 &&
                    freedBytes_ + bytes <= kQuarantineBytes;
  // A slot that holds nothing keeps Held null and Bytes 0, so eviction and the destructor free
  // nothing for it.
  slot = TFreed{user, hold ? header : nullptr, hold ? bytes : 0};
  IndexQuarantine(user, static_cast<std::uint32_t>(freedNext_));
  if (hold) freedBytes_ += bytes;
  // freedCount_ counts up to kQuarantineSlots and then stays there, which marks the ring as full.
  freedNext_ = (freedNext_ + 1) % kQuarantineSlots;
  freedCount_ = std::min(freedCount_ + 1, kQuarantineSlots);
  // A block that is not kept goes back to the previous manager right away.
  if (!hold && header != nullptr) previous_.Free(header);
}

// ---------------------------------------------------------------- entries

void* TLeakTracker::Track(void* block, std::size_t size, const TLeakStack& frames, const TLeakStack& raw,
                          bool inLibrary) {
  // block is the start of a previous-manager block of size + kOverhead bytes; the header fills its
  // front and the trailer follows the size user bytes.
  auto* h = static_cast<TLeakBlockHeader*>(block);
  h->State = 0;
  h->BlockKind = inLibrary ? 1 : 0;
  h->Reserved = 0;
  h->UserSize = size;
  h->Magic = kLeakMagic;
  h->Next = nullptr;
  WriteTrailer(h);
  const std::uintptr_t user = UserOf(h);
  Lock();
  // Stack interning is done under the lock because the stack tables are shared by all threads.
  h->FrameStack = InternStack(frames);
  h->RawStack = InternStack(raw);
  // A freed address coming back from the previous manager is a new block, so a later free of it
  // must not count as a double free.
  if (freedCount_ != 0) ForgetQuarantined(user);
  if (!InsertLive(user)) {
    Unlock();
    // The records cannot grow: this block and the next go untracked.
    incomplete_.store(true, std::memory_order_relaxed);
    tracking_.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  // Appending at the tail keeps the list in allocation order, which LiveBlocks walks from the
  // head.
  h->Previous = tail_;
  if (tail_ != nullptr) tail_->Next = h;
  else head_ = h;
  tail_ = h;
  liveCount_.fetch_add(1, std::memory_order_relaxed);
  Unlock();
  return reinterpret_cast<void*>(user);
}

// The caller holds the lock; the header's own links are left as they were.
void TLeakTracker::Unlink(TLeakBlockHeader* h) {
  if (h->Previous != nullptr) h->Previous->Next = h->Next;
  else head_ = h->Next;
  if (h->Next != nullptr) h->Next->Previous = h->Previous;
  else tail_ = h->Previous;
  liveCount_.fetch_sub(1, std::memory_order_relaxed);
}

void* TLeakTracker::Allocate(std::size_t size, const TLeakStack& frames, const TLeakStack& raw, bool inLibrary) {
  // Untracked blocks are still removed from the quarantine, so that freeing them later is reported
  // as Foreign and passed on instead of being taken for a double free.
  if (!TrackingNew()) {
    void* p = previous_.Malloc(size);
    if (p != nullptr) {
      Lock();
      if (freedCount_ != 0) ForgetQuarantined(reinterpret_cast<std::uintptr_t>(p));
      Unlock();
    }
    return p;
  }
  std::size_t total = 0;
  if (!WithOverhead(size, total)) return nullptr;
  void* block = previous_.Malloc(total);
  if (block == nullptr) return nullptr;
  if (void* user = Track(block, size, frames, raw, inLibrary)) return user;
  // Track clears tracking_ before failing; the block goes back first so that the retry does not
  // keep two blocks.
  previous_.Free(block);
  return Allocate(size, frames, raw, inLibrary);  // untracked now
}

void* TLeakTracker::AllocateZeroed(std::size_t count, std::size_t size, const TLeakStack& frames,
                                   const TLeakStack& raw, bool inLibrary) {
  // Rejects a count * size that would wrap; a size of 0 allocates 0 bytes.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = Allocate(count * size, frames, raw, inLibrary);
  // Only the user bytes are zeroed; the trailer written by Track stays in place.
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

bool TLeakTracker::IsLive(const void* data) {
  Lock();
  const bool live = FindLive(reinterpret_cast<std::uintptr_t>(data));
  Unlock();
  return live;
}

bool TLeakTracker::UserSize(const void* data, std::size_t& size) {
  const auto user = reinterpret_cast<std::uintptr_t>(data);
  Lock();
  const bool live = FindLive(user);
  // The size is read from the header while the lock still guards the block against a concurrent
  // free.
  if (live) size = HeaderOf(user)->UserSize;
  Unlock();
  return live;
}

TLeakCheck TLeakTracker::Free(void* data) {
  // Freeing null is allowed and is not recorded.
  if (data == nullptr) return TLeakCheck::Ok;
  const auto user = reinterpret_cast<std::uintptr_t>(data);
  Lock();
  if (!FindLive(user)) {
    // Judged from the records alone: the freed block's memory may be gone or reused.
    const bool freedBefore = freedCount_ != 0 && FindQuarantine(user) >= 0;
    Unlock();
    if (freedBefore) return TLeakCheck::DoubleFree;
    // An address that is neither live nor remembered belongs to the previous manager and is passed
    // to it unchanged; a double free is never passed on.
    previous_.Free(data);
    return TLeakCheck::Foreign;
  }
  EraseLive(user);
  TLeakBlockHeader* h = HeaderOf(user);
  Unlink(h);
  // The trailer is checked before the header is marked freed and the block may go back to the
  // previous manager.
  const bool overrun = ReadTrailer(h) != kLeakMagic;
  // The state and magic mark the header as freed; it stays readable as long as the quarantine
  // holds the block.
  h->State = 1;
  h->Magic = kLeakFreedMagic;
  Quarantine(user, h);
  Unlock();
  return overrun ? TLeakCheck::Overrun : TLeakCheck::Ok;
}

void* TLeakTracker::Reallocate(void* data, std::size_t size, const TLeakStack& frames, const TLeakStack& raw,
                               bool inLibrary, TLeakCheck& check) {
  check = TLeakCheck::Ok;
  if (data == nullptr) return Allocate(size, frames, raw, inLibrary);
  const auto user = reinterpret_cast<std::uintptr_t>(data);
  Lock();
  const bool live = FindLive(user);
  // The quarantine is consulted only for addresses that are not live, since a live address may
  // have been reused.
  const bool freedBefore = !live && freedCount_ != 0 && FindQuarantine(user) >= 0;
  Unlock();
  if (freedBefore) {
    check = TLeakCheck::DoubleFree;
    return nullptr;
  }
  if (!live) {
    check = TLeakCheck::Foreign;
    return previous_.Realloc(data, size);
  }
  // A size of 0 acts as a free, and its check result is passed back to the caller.
  if (size == 0) {
    check = Free(data);
    return nullptr;
  }
  std::size_t total = 0;
  if (!WithOverhead(size, total)) return nullptr;
  TLeakBlockHeader* h = HeaderOf(user);
  // An overrun is reported, but the reallocation still goes ahead.
  if (ReadTrailer(h) != kLeakMagic) check = TLeakCheck::Overrun;
  // Out of the list while the previous manager may move it; back in on failure.
  Lock();
  EraseLive(user);
  Unlink(h);
  Unlock();
  // The whole block, header included, is resized to the new size plus overhead; the lock is not
  // held across this call.
  void* moved = previous_.Realloc(h, total);
  // On failure the old block is still valid, so it is put back, now at the tail of the list, with
  // its old stacks.
  if (moved == nullptr) {
    Lock();
    const bool back = InsertLive(user);
    h->Previous = tail_;
    h->Next = nullptr;
    if (tail_ != nullptr) tail_->Next = h;
    else head_ = h;
    tail_ = h;
    liveCount_.fetch_add(1, std::memory_order_relaxed);
    Unlock();
    if (!back) incomplete_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  // The previous manager already released the old block, so only its address is remembered and
  // nothing is freed.
  if (moved != h) {
    // The old address is a freed one now: a later free of it is a double free.
    Lock();
    Quarantine(user, nullptr);
    Unlock();
  }
  // Track rewrites the header with this call's stacks and puts the trailer after the new size.
  if (void* out = Track(moved, size, frames, raw, inLibrary)) return out;
  // Untracked from now on: move the data to the front of the block.
  std::memmove(moved, static_cast<std::uint8_t*>(moved) + kLeakHeaderSize, size);
  return moved;
}

std::vector<TLeakBlockInfo> TLeakTracker::LiveBlocks(std::size_t max) {
  std::vector<TLeakBlockInfo> out;
  // The vector is reserved outside the lock, and the walk stops at that capacity so no allocation
  // happens while the lock is held; the 64 spare places absorb blocks made in between.
  out.reserve(std::min(max, LiveCount() + 64));
  const std::size_t room = out.capacity();
  Lock();
  for (TLeakBlockHeader* h = head_; h != nullptr && out.size() < room && out.size() < max; h = h->Next)
    out.push_back({reinterpret_cast<const void*>(UserOf(h)), h->UserSize, h->FrameStack, h->RawStack,
                   h->BlockKind == 1});
  Unlock();
  return out;
}

// Blocks made inside the library are left alone; every other block goes through Free with its
// checks.
void TLeakTracker::FreeBlocks(const std::vector<TLeakBlockInfo>& blocks) {
  for (const TLeakBlockInfo& b : blocks)
    if (!b.InLibrary) Free(const_cast<void*>(b.Data));
}

// ---------------------------------------------------------------- grouping

std::vector<TLeakGroup> GroupLeaks(const std::vector<TLeakBlockInfo>& blocks, TLeakTracker& tracker,
                                   const TLeakGrouping& grouping) {
  std::vector<TLeakGroup> groups;
  std::map<std::pair<std::uintptr_t, std::size_t>, std::size_t> byPlace;
  std::map<std::uint32_t, std::vector<std::uintptr_t>> stacks;
  // Each stack id is fetched from the tracker once and then served from the map.
  const auto stackOf = [&](std::uint32_t id) -> const std::vector<std::uintptr_t>& {
    auto it = stacks.find(id);
    if (it == stacks.end()) it = stacks.emplace(id, tracker.StackOf(id)).first;
    return it->second;
  };
  // The stack from its first entry with a source line on; empty when none has one.
  const auto fromStatement = [&](std::uint32_t id) {
    const std::vector<std::uintptr_t>& s = stackOf(id);
    for (std::size_t i = 0; i < s.size(); ++i) {
      // An excluded routine reached before any line-bearing entry drops the whole stack.
      if (grouping.IsExcludedRoutine && grouping.IsExcludedRoutine(s[i])) return std::vector<std::uintptr_t>{};
      if (grouping.LineOf && grouping.LineOf(s[i]) != 0) return std::vector<std::uintptr_t>(s.begin() + i, s.end());
    }
    return std::vector<std::uintptr_t>{};
  };
  std::size_t looked = 0;
  for (const TLeakBlockInfo& b : blocks) {
    if (b.InLibrary) continue;
    std::vector<std::uintptr_t> entries = fromStatement(b.FrameStack);
    std::uint32_t id = b.FrameStack;
    // When the frame stack gives nothing, the raw stack is tried instead.
    if (entries.empty()) {
      entries = fromStatement(b.RawStack);
      id = b.RawStack;
    }
    // Blocks with no usable stack are skipped and do not count toward the limit.
    if (entries.empty()) continue;
    // Only the first leaks are looked at: a program that leaks in a loop says so in
    // its first thousand as well.
    if (++looked > kLeakReportLimit) break;
    // By line, not address: an unrolled loop calls from several addresses of one line.
    const auto key = std::make_pair(static_cast<std::uintptr_t>(grouping.LineOf(entries.front())), b.Size);
    auto it = byPlace.find(key);
    if (it == byPlace.end()) {
      TLeakGroup g;
      // The type name is taken from the first block of the group and is "Data" when no type is
      // found.
      g.TypeName = grouping.TypeOf ? grouping.TypeOf(b.Data, b.Size) : std::string();
      if (g.TypeName.empty()) g.TypeName = "Data";
      g.UnitSize = b.Size;
      g.Stack = id;
      g.Place = entries.front();
      g.Entries = std::move(entries);
      it = byPlace.emplace(key, groups.size()).first;
      groups.push_back(std::move(g));
    }
    TLeakGroup& g = groups[it->second];
    g.TotalSize += b.Size;
    ++g.Count;
  }
  // Folding needs the option and LineOf; without them the groups are returned as they are.
  if ((grouping.Options >> LeakOption::FoldIntoObjects & 1) == 0 || !grouping.LineOf) return groups;

  // The lines where leaked objects were made; a group made deeper within one of them
  // (its stack passes through that line after its own statement) joins it.
  std::vector<bool> folded(groups.size(), false);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t o = 0; o < groups.size() && !folded[i]; ++o) {
      if (o == i || folded[o] || groups[o].TypeName == "Data") continue;
      const std::uint64_t line = grouping.LineOf(groups[o].Place);
      const std::vector<std::uintptr_t>& e = groups[i].Entries;
      for (std::size_t k = 1; k < e.size(); ++k) {
        if (grouping.LineOf(e[k]) == line) {
          groups[o].TotalSize += groups[i].TotalSize;
          groups[o].Count += groups[i].Count;
          folded[i] = true;
          break;
        }
      }
    }
  }
  // Unfolded groups keep their original order.
  std::vector<TLeakGroup> kept;
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (!folded[i]) kept.push_back(std::move(groups[i]));
  return kept;
}

// ---------------------------------------------------------------- type probe

std::string ProbeObjectType(const IMemoryReader& memory, std::uint32_t data, std::size_t size,
                            const std::function<bool(std::uint32_t address)>& inImage) {
  // A block smaller than one 4-byte pointer cannot start with a virtual table pointer.
  if (size < 4 || !inImage) return {};
  std::uint32_t table = 0, top = 0, type = 0, typeTable = 0, name = 0;
  // The first word is taken as a virtual table pointer; table >= 8 keeps table - 8 from wrapping.
  if (!memory.Read(data, &table, 4) || table < 8 || !inImage(table)) return {};
  // The word 8 bytes before the table is the offset to the top of the object, which is 0 only for
  // a complete object.
  if (!memory.Read(table - 8, &top, 4) || top != 0) return {};
  // The word 4 bytes before the table points to the type information, which must lie in the image.
  if (!memory.Read(table - 4, &type, 4) || type == 0 || !inImage(type)) return {};
  // The type information must itself start with a pointer into the image.
  if (!memory.Read(type, &typeTable, 4) || !inImage(typeTable)) return {};
  if (!memory.Read(type + 4, &name, 4) || name == 0 || !inImage(name)) return {};
  // A mangled class name: a length, then that many name characters (or a nested
  // name "N...E"); printable and short.
  std::string text;
  // Reads up to 256 bytes until a zero; any unreadable or non-printable byte, space included,
  // rejects the name.
  for (std::uint32_t i = 0; i < 256; ++i) {
    char c = 0;
    if (!memory.Read(name + i, &c, 1)) return {};
    if (c == 0) break;
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return {};
    text += c;
  }
  // A class of internal linkage has its name marked for comparison by text.
  if (!text.empty() && text[0] == '*') text.erase(0, 1);
  // A name that fills all 256 bytes without a zero is rejected.
  if (text.empty() || text.size() >= 256) return {};
  // Besides a length digit or N, the first character may also be S or Z, as the code accepts.
  if (!(text[0] >= '1' && text[0] <= '9') && text[0] != 'N' && text[0] != 'S' && text[0] != 'Z') return {};
  return text;
}

}  // namespace cv
