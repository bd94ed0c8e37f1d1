// The call-stack tracer: turns a range of a thread's stack into the call sites it
// holds. It follows no frame pointers (code built without them has none): it looks at
// every 32-bit slot and keeps the value when the bytes just before it in memory are
// a call instruction, so that the value is a return address. Each call site found is
// resolved to a location by the caller's resolver. Portable: memory comes through a
// reader, locations through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/debug/symbols/LocationInfo.h"

namespace cv {

// The entries of one or more walks, from the lowest stack address (the most recent
// call) upwards.
using TCorvaneStackList = std::vector<TCVLocationInfo>;

// Resolves an address for one entry: the thread id, the primary-stack flag and the
// fault-address flag are stored in the result.
using TLocationResolver = std::function<TCVLocationInfo(std::uint32_t address, std::uint32_t threadId,
                                                        std::uint8_t isPrimaryStack, std::uint8_t isFaultAddress)>;

// The module handle of a resolved entry, for the duplicate test; 0 when none.
using TModuleHandleOf = std::function<std::uint32_t(const TCVLocationInfo& entry)>;

// The most of a stack that one walk scans.
constexpr std::uint32_t kMaxStackScan = 102400;

struct TStackWalk {
  TCorvaneStackList* List = nullptr;
  std::optional<std::uint32_t> FaultAddress;  // the first entry when given
  std::uint32_t StackStart = 0;               // first slot scanned
  std::uint32_t StackTop = 0;                 // last slot scanned (inclusive)
  std::uint8_t Kinds = 0x1F;                  // bit d set: entries of Detail d count
  std::int32_t MaxEntries = -1;
  std::int32_t FirstEntry = -1;               // -1: no skipping and no maximum
  bool AddCallTargets = true;                 // for a direct call, the callee too
  bool Resolve = true;                        // false: module-only entries
  std::uint8_t StackKind = 1;                 // IsPrimaryStack of the entries
  std::uint32_t ThreadId = 0;
  // Only inside the development environment: entries without a procedure and those
  // of the toolkit's exception handling are dropped.
  bool InsideDevelopmentEnvironment = false;
};

// What the walk needs of its surroundings. Resolve is called for every call site
// (and with Resolve false, ModuleOnly instead); ModuleHandle tells entries of one
// module apart.
struct TStackWalkContext {
  const IMemoryReader* Memory = nullptr;
  TLocationResolver Resolve;
  TLocationResolver ModuleOnly;
  TModuleHandleOf ModuleHandle;
};

// Appends the walk's entries to walk.List, then post-processes them: a call site
// found twice keeps its detail only on the entry higher up the stack. A read that
// fails while a slot is examined skips the slot.
void WalkStack(const TStackWalk& walk, const TStackWalkContext& context);

// A new list holding one resolved walk (walk.List and walk.Resolve are set here).
TCorvaneStackList CreateStackList(TStackWalk walk, const TStackWalkContext& context);

}  // namespace cv
