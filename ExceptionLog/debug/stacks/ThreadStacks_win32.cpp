/*
 * Builds the report's call stacks on Win32 by handing stack ranges to WalkStack with a
 * process-wide walk context. The faulting thread's walk comes first and covers its raise-time
 * stack copy joined to the live stack above it. Each chosen tracked thread's stack follows, copied
 * while that thread is suspended, and then the copy of its creator's stack. StackText and
 * StackEntryText use the same context to produce text for the calling thread.
 */
#include "ExceptionLog/debug/stacks/ThreadStacks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/debug/modules/ModuleList.h"

namespace cv {

namespace {

std::uint32_t Address32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Reads the stack base from the thread information block at fs:4, which is one byte past the
// calling thread's highest stack address.
std::uint32_t OwnStackTop() {
  std::uint32_t top;
  asm volatile("movl %%fs:4, %0" : "=r"(top));
  return top;
}

// The live stack of another thread, [stack pointer, top), copied while it stands.
bool CopyThreadStack(std::uint32_t threadId, std::uint32_t top, std::vector<std::uint8_t>& copy) {
  // Any failure (open, suspend, context, an empty readable range or a refused read) returns false,
  // and the caller then skips that thread.
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (thread == nullptr) return false;
  bool copied = false;
  // Reserving the largest possible size here means the resize below never allocates while the
  // thread is suspended.
  copy.reserve(kMaxStackScan);
  {
    // The heap locks are taken before suspending, so the suspended thread cannot be holding one of
    // them.
    const THeapsLocked heaps;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context = {};
      context.ContextFlags = CONTEXT_FULL;
      if (GetThreadContext(thread, &context) && context.Esp < top) {
        const std::uint32_t size =
            ReadableLength(context.Esp, std::min<std::uint32_t>(top - context.Esp, kMaxStackScan));
        copy.resize(size);  // within the reserve: no allocation while it stands
        copied = size != 0 && TProcessMemoryReader().Read(context.Esp, copy.data(), size);
      }
      // Runs whenever the suspend succeeded, even if the context or the read failed.
      ResumeThread(thread);
    }
  }
  CloseHandle(thread);
  return copied;
}

// Walks a stack held in this process's memory: a copy in the heap or a live stack.
void WalkRange(TCorvaneStackList& list, const std::uint8_t* data, std::size_t size, std::uint8_t kind,
               std::uint32_t threadId) {
  if (size < 4) return;
  TStackWalk walk;
  walk.List = &list;
  // The walk's addresses are those of the buffer, not of the thread's stack. StackTop is the last
  // whole 4-byte slot.
  walk.StackStart = Address32(data);
  walk.StackTop = Address32(data + size - 4);
  walk.StackKind = kind;
  walk.ThreadId = threadId;
  WalkStack(walk, ProcessWalkContext());
}

bool Chosen(const TThreadRecord& r, std::uint8_t options) {
  return HasBit(options, IsRuntimeThread(r) ? CallStackOption::RuntimeThreads : CallStackOption::SystemThreads);
}

std::string Hex8Text(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%8.8x", v);
  return buf;
}

}  // namespace

TStackWalkContext ProcessWalkContext() {
  // Created on first use and never destroyed; every context returned shares it.
  static const TProcessMemoryReader& memory = *new TProcessMemoryReader();
  TStackWalkContext context;
  context.Memory = &memory;
  context.Resolve = &GetLocationInfo;
  context.ModuleOnly = [](std::uint32_t address, std::uint32_t threadId, std::uint8_t primary, std::uint8_t fault) {
    // Builds an entry carrying only the module detail, with no symbol lookup.
    return TCVLocationInfo::Entry(address, threadId, primary, fault, dlModule);
  };
  context.ModuleHandle = &ModuleHandleOfEntry;
  return context;
}

TCorvaneStackList TraceThreadStacks(const TCurrentException& e, std::uint8_t callStackOptions,
                                    const std::vector<std::uint32_t>& exceptedThreads) {
  TCorvaneStackList list;
  TStackWalk walk;
  walk.List = &list;
  walk.FaultAddress = e.Address;
  walk.ThreadId = e.ThreadId;
  std::vector<std::uint8_t> joined;
  if (!e.RaiseStack.empty()) {
    // The raise-time copy, then the live stack above it.
    joined = e.RaiseStack;
    // For example, a 1000-byte copy taken at A joins the live stack from A+1000, capped at
    // min(StackTop-(A+1000), 102400-1000) readable bytes.
    const std::uint32_t liveFrom = e.RaiseStackAddress + static_cast<std::uint32_t>(joined.size());
    if (liveFrom < e.StackTop && joined.size() < kMaxStackScan) {
      const std::uint32_t want = std::min<std::uint32_t>(e.StackTop - liveFrom,
                                                         kMaxStackScan - static_cast<std::uint32_t>(joined.size()));
      const std::uint32_t size = ReadableLength(liveFrom, want);
      joined.resize(joined.size() + size);
      // If the read fails, the live part is dropped and only the raise-time copy is walked.
      if (!TProcessMemoryReader().Read(liveFrom, joined.data() + joined.size() - size, size))
        joined.resize(joined.size() - size);
    }
    walk.StackStart = Address32(joined.data());
    walk.StackTop = Address32(joined.data() + joined.size() - 4);
  } else {
    walk.StackStart = e.StackPointer;
    walk.StackTop = e.StackTop;
  }
  WalkStack(walk, ProcessWalkContext());

  // When neither thread option bit is set, the list holds only the faulting thread's entries.
  if (!HasBit(callStackOptions, CallStackOption::RuntimeThreads) &&
      !HasBit(callStackOptions, CallStackOption::SystemThreads))
    return list;
  const DWORD self = GetCurrentThreadId();
  for (const TThreadRecord& r : TrackedThreads().Snapshot()) {
    // Skips entries without an id or a known stack top, the faulting thread (already walked) and
    // the calling thread.
    if (r.ThreadId == 0 || r.ThreadId == e.ThreadId || r.ThreadId == self || r.StackTop == 0) continue;
    if (!Chosen(r, callStackOptions)) continue;
    bool excepted = false;
    for (std::uint32_t id : exceptedThreads) excepted = excepted || id == r.ThreadId;
    if (excepted) continue;
    std::vector<std::uint8_t> stack;
    if (!CopyThreadStack(r.ThreadId, r.StackTop, stack)) continue;
    WalkRange(list, stack.data(), stack.size(), 1, r.ThreadId);
    // The creator's stack is marked as non-primary (kind 0) and carries the creator's thread id.
    if (!r.CallerStack.empty()) WalkRange(list, r.CallerStack.data(), r.CallerStack.size(), 0, r.CallerThreadId);
  }
  return list;
}

std::string StackEntryText(std::uint32_t address) {
  const TCVLocationInfo e = GetLocationInfo(address, GetCurrentThreadId(), 1, 1);
  return "$" + Hex8Text(address) + " - [" + Hex8Text(ModuleHandleOfEntry(e)) + "] " + ModuleNameOfEntry(e) + " - " +
         e.UnitName + " - " + e.ClassName + " - " + e.ProcName + " - " + std::to_string(e.Line) + "[" +
         std::to_string(e.LineOffset) + "]";
}

std::string StackText() {
  volatile std::uint8_t here = 0;
  TCorvaneStackList list;
  TStackWalk walk;
  walk.List = &list;
  // Starts at this frame's local variable, rounded down to a 4-byte boundary so that every slot
  // read is aligned.
  walk.StackStart = Address32(const_cast<std::uint8_t*>(&here)) & ~3u;
  walk.StackTop = OwnStackTop() - 4;
  walk.ThreadId = GetCurrentThreadId();
  try {
    WalkStack(walk, ProcessWalkContext());
  } catch (...) {
    list.clear();
    walk.Resolve = false;
    WalkStack(walk, ProcessWalkContext());
  }
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TCVLocationInfo& e = list[i];
    // The first line carries no indent; each later line is indented by 12 spaces.
    if (i > 0) text += std::string(12, ' ');
    text += HexText(static_cast<std::uint32_t>(i), 2) + " $" + Hex8Text(e.Address) + " - [" +
            Hex8Text(ModuleHandleOfEntry(e)) + "] " + ModuleNameOfEntry(e) + " ";
    // Unit, class, procedure and line are appended only when the entry has a line number.
    if (e.Line != 0)
      text += "- " + e.UnitName + " - " + e.ClassName + " - " + e.ProcName + " - " + std::to_string(e.Line) + "[" +
              std::to_string(e.LineOffset) + "]";
    text += "\r\n";
  }
  return text;
}

}  // namespace cv
