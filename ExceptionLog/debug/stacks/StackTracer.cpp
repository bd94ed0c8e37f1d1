#include "ExceptionLog/debug/stacks/StackTracer.h"

#include <algorithm>
#include <array>
#include <string>

#include "ExceptionLog/base/Bytes.h"

namespace cv {

namespace {

constexpr std::uint32_t kWindow = 400;  // bytes whose readability one test answers

std::uint32_t Le32(const std::uint8_t* p) { return ReadLE32(p); }

bool InRange(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

class TWalker {
 public:
  TWalker(const TStackWalk& walk, const TStackWalkContext& context) : walk_(walk), context_(context) {}

  void Run() {
    TCorvaneStackList& list = *walk_.List;
    const std::size_t first = list.size();
    if (walk_.FaultAddress) Add(*walk_.FaultAddress, 1);
    std::uint32_t top = walk_.StackTop;
    if (walk_.StackStart < top && top - walk_.StackStart > kMaxStackScan) top = walk_.StackStart + kMaxStackScan;
    std::int64_t readable = 0;  // bytes from the current slot on known to be readable
    for (std::uint64_t slot = walk_.StackStart; slot <= top; slot += 4, readable -= 4) {
      const auto s = static_cast<std::uint32_t>(slot);
      if (readable <= 0) readable = Readable(s, kWindow) ? kWindow : Readable(s, 4) ? 4 : 0;
      if (readable <= 0) continue;
      // A slot whose memory changed under the walk (a read refused, or a fault while
      // resolving) is skipped, and readability tested again at the next one.
      bool examined = false;
      try {
        examined = ExamineSlot(s);
      } catch (...) {
      }
      if (!examined) readable = 0;
    }
    PostProcess(first);
  }

 private:
  const IMemoryReader& Memory() const { return *context_.Memory; }

  // Readability through a few stretches found during this walk: the return addresses
  // on a stack point into a handful of code sections, and a test per value would ask
  // the system thousands of times.
  bool Readable(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t(address) + size;
    if (end > 0x100000000ull) return false;
    for (const TStretch& s : known_)
      if (address >= s.From && end <= s.To) return true;
    std::uint32_t run = Memory().ReadableRun(address, std::max(size, kStretchProbe));
    if (run < size) {  // a reader that answers only for whole ranges
      if (!Memory().IsReadable(address, size)) return false;
      run = size;
    }
    known_[nextKnown_] = TStretch{address, std::uint64_t(address) + run};
    nextKnown_ = (nextKnown_ + 1) % known_.size();
    return true;
  }

  bool Read(std::uint32_t address, void* out, std::uint32_t size) {
    if (!Readable(address, size)) return false;
    Memory().ReadKnownReadable(address, out, size);
    return true;
  }

  // False when the slot itself could not be read.
  bool ExamineSlot(std::uint32_t slot) {
    std::uint8_t word[4];
    if (!Read(slot, word, 4)) return false;
    const std::uint32_t v = Le32(word);
    std::uint8_t b[7];  // the seven bytes before v: b[7 - k] is the byte at v - k
    if (v < 7 || !Read(v - 7, b, 7)) return true;
    const auto at = [&b](int k) { return b[7 - k]; };
    // The call patterns, in the order in which the first that matches decides.
    if (at(5) == 0xE8)
      CallRel32(v, Le32(&b[3]));
    else if (at(2) == 0xFF && InRange(at(1), 0xD0, 0xD7))  // call reg
      Add(v - 2, 0);
    else if (at(2) == 0xFF && (InRange(at(1), 0x10, 0x13) || InRange(at(1), 0x16, 0x17)))  // call [reg]
      Add(v - 2, 0);
    else if (at(3) == 0xFF && (InRange(at(2), 0x50, 0x53) || InRange(at(2), 0x55, 0x57)))  // call [reg+d8]
      Add(v - 3, 0);
    else if (at(6) == 0xFF && (InRange(at(5), 0x90, 0x93) || InRange(at(5), 0x95, 0x97)))  // call [reg+d32]
      Add(v - 6, 0);
    else if (at(3) == 0xFF && at(2) == 0x14 && at(1) == 0x24)  // call [esp]
      Add(v - 3, 0);
    else if (at(4) == 0xFF && at(3) == 0x54 && at(2) == 0x24)  // call [esp+d8]
      Add(v - 4, 0);
    else if (at(7) == 0xFF && at(6) == 0x94 && at(5) == 0x24)  // call [esp+d32]
      Add(v - 7, 0);
    else if (at(6) == 0xFF && at(5) == 0x15 && Readable(Le32(&b[3]), 4))  // call [abs]
      Add(v - 6, 0);
    return true;
  }

  // A direct call: its target, followed once through an import jump, is the callee;
  // a target that cannot be read means the bytes were no call after all.
  void CallRel32(std::uint32_t v, std::uint32_t rel) {
    std::uint32_t target = v + rel;
    if (!Readable(target, 1)) return;
    if (walk_.AddCallTargets) {
      std::uint8_t jump[6];
      if (Read(target, jump, 6) && jump[0] == 0xFF && jump[1] == 0x25) {
        std::uint8_t pointed[4];
        if (Read(Le32(&jump[2]), pointed, 4)) target = Le32(pointed);
      }
      std::uint8_t head[5];
      if (Read(target, head, 5) && head[0] != 0xE8) Add(target, 0);
    }
    Add(v - 5, 0);
  }

  void Add(std::uint32_t address, std::uint8_t isFault) {
    TCVLocationInfo entry = walk_.Resolve ? context_.Resolve(address, walk_.ThreadId, walk_.StackKind, isFault)
                                          : context_.ModuleOnly(address, walk_.ThreadId, walk_.StackKind, isFault);
    if (entry.Detail > 7 || (walk_.Kinds & (1u << entry.Detail)) == 0) return;
    if (walk_.FirstEntry == -1 || (counted_ >= walk_.FirstEntry && added_ < walk_.MaxEntries)) {
      walk_.List->push_back(std::move(entry));
      ++added_;
    }
    ++counted_;
  }

  static bool Named(const TCVLocationInfo& e) { return e.Detail >= dlProcedure && e.Detail <= dlLine; }

  void PostProcess(std::size_t first) {
    TCorvaneStackList& list = *walk_.List;
    if (walk_.InsideDevelopmentEnvironment && walk_.Resolve) {
      std::size_t kept = first;
      for (std::size_t i = first; i < list.size(); ++i) {
        if (!Named(list[i]) || list[i].ProcName.find("HandleException") != std::string::npos) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
      list.resize(kept);
    }
    if (list.size() < first + 2) return;
    const auto nextNamed = [&](std::size_t from, std::uint32_t module) -> std::size_t {
      for (std::size_t j = from; j < list.size(); ++j)
        if (Named(list[j]) && context_.ModuleHandle(list[j]) == module) return j;
      return list.size();
    };
    for (std::size_t i = list.size() - 1; i-- > first;) {
      if (!Named(list[i])) continue;
      const std::uint32_t module = context_.ModuleHandle(list[i]);
      std::size_t j = nextNamed(i + 1, module);
      if (j == list.size()) continue;
      if (list[j].Address != list[i].Address) j = nextNamed(j + 1, module);
      if (j < list.size() && list[j].Address == list[i].Address) list[i].Detail = dlNone;
    }
  }

  struct TStretch {
    std::uint64_t From = 0, To = 0;  // [From, To) readable
  };
  static constexpr std::uint32_t kStretchProbe = 64 * 1024;

  const TStackWalk& walk_;
  const TStackWalkContext& context_;
  std::array<TStretch, 16> known_{};
  std::size_t nextKnown_ = 0;
  std::int32_t counted_ = 0;
  std::int32_t added_ = 0;
};

}  // namespace

void WalkStack(const TStackWalk& walk, const TStackWalkContext& context) {
  if (walk.List == nullptr || context.Memory == nullptr) return;
  TWalker(walk, context).Run();
}

TCorvaneStackList CreateStackList(TStackWalk walk, const TStackWalkContext& context) {
  TCorvaneStackList list;
  walk.List = &list;
  walk.Resolve = true;
  WalkStack(walk, context);
  return list;
}

}  // namespace cv
