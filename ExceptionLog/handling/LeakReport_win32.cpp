#include "ExceptionLog/handling/LeakReport.h"

#include <windows.h>

#include <cxxabi.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/core/manager/ExceptionClass.h"
#include "ExceptionLog/core/leaks/Leaks.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/handling/Handling.h"

// The emulated thread-local storage of the runtime: its per-thread blocks of the main
// thread live to the end. It has no line information, so its place is known by address.
extern "C" void* __emutls_get_address(void*);

namespace cv {

namespace {

// How far past the start of __emutls_get_address its calls of the allocator lie.
constexpr std::uint32_t kEmutlsReach = 0x200;

// Custom texts of the leak reports.

std::uint32_t Address32(std::uintptr_t a) { return static_cast<std::uint32_t>(a); }

// A return address of an allocation stack, resolved at its call instruction (the
// instruction after a call may belong to the next line).
TCVLocationInfo ResolveReturn(std::uintptr_t address, std::uint32_t thread) {
  TCVLocationInfo l = GetLocationInfo(Address32(address) - 1, thread, 1, 0);
  l.Address = Address32(address);
  return l;
}

bool Reporting() {
  return LibraryState() == TLibraryState::Active && RunningOptions() != nullptr;
}

// Whether an address lies in a loaded module's image (where tables and type
// descriptions of the program live).
bool InModuleImage(std::uint32_t address) {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(address)), &module) != 0;
}

// A source file of a program, not a header: its name ends in .c, .cc, .cpp or .cxx.
bool IsSourceFile(const std::string& unit) {
  const std::size_t dot = unit.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = unit.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == "c" || ext == "cc" || ext == "cpp" || ext == "cxx";
}

std::string Demangled(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              &std::free);
  return status == 0 && name ? std::string(name.get()) : mangled;
}

template <typename E>
void ReportAtFree(std::uint32_t returnAddress, TCustomText text) {
  if (!Reporting()) return;
  const std::string message = RunningOptions()->GetCustomText(text);
  TCurrentException e;
  e.Object = std::make_exception_ptr(E(message));
  e.Description = DescribeException(e.Object);
  // The freeing call's own address stands for it: the instruction before the return.
  e.Address = returnAddress != 0 ? returnAddress - 1 : 0;
  e.ThreadId = GetCurrentThreadId();
  HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
}

void ReportOverrun(std::uint32_t returnAddress) { ReportAtFree<EMemoryOverrun>(returnAddress, TCustomText::MemoryOverrunLeak); }
void ReportMultiFree(std::uint32_t returnAddress) { ReportAtFree<EMultiFree>(returnAddress, TCustomText::MultiFreeLeak); }

void ReportLeaks(TLeakTracker& tracker, const std::vector<TLeakBlockInfo>& blocks, bool incomplete) {
  // A run whose records could not grow is reported even when the blocks tracked
  // show no leak: the blocks left untracked may hold some.
  if (!Reporting() || (blocks.empty() && !incomplete)) return;
  const std::uint32_t thread = GetCurrentThreadId();
  std::unordered_map<std::uintptr_t, std::uint64_t> lines;
  TLeakGrouping grouping;
  grouping.Options = LeakOptions();
  grouping.LineOf = [&lines, thread](std::uintptr_t address) -> std::uint64_t {
    auto it = lines.find(address);
    if (it != lines.end()) return it->second;
    const TCVLocationInfo l = ResolveReturn(address, thread);
    std::uint64_t key = 0;
    // The standard library's templates, inlined into the program with lines of their
    // headers, are not the program's statement: the caller's line is.
    // A line of the program's own source inside one (a lambda inlined into the
    // thread's start routine) is the statement.
    const bool standard = (l.ClassName == "std" || l.ClassName.rfind("std::", 0) == 0 ||
                           l.ClassName.rfind("__gnu_cxx", 0) == 0) &&
                          !IsSourceFile(l.UnitName);
    if (l.Detail == dlLine && l.Line > 0 && !standard) {
      key = std::hash<std::string>()(l.UnitName) * 1000003u ^ reinterpret_cast<std::uintptr_t>(l.Module);
      key = (key << 20) ^ static_cast<std::uint64_t>(l.Line) ^ 1u;
    }
    return lines.emplace(address, key).first->second;
  };
  // Blocks made by the library's code for the program (its never-destroyed objects
  // first used by a program thread) are the library's, not the program's leaks.
  // So are the blocks of the runtime routines the data resource names.
  std::vector<std::pair<const TCVModuleRecord*, std::string>> runtime;
  for (const TLeakRuntimeRoutine& r : kLeakRuntimeRoutines) {
    if (const auto at = FindSymbol(r.SymbolId)) {
      const TCVLocationInfo l = GetLocationInfo(Address32(*at), thread, 1, 1);
      if (l.Detail >= dlProcedure) runtime.emplace_back(l.Module, l.ProcName);
    }
  }
  std::unordered_map<std::uintptr_t, bool> excluded;
  grouping.IsExcludedRoutine = [&excluded, &runtime, thread](std::uintptr_t address) {
    auto it = excluded.find(address);
    if (it != excluded.end()) return it->second;
    SetShowOwnUnits(true);
    const TCVLocationInfo l = ResolveReturn(address, thread);
    SetShowOwnUnits(false);
    const auto emutls = Address32(reinterpret_cast<std::uintptr_t>(&__emutls_get_address));
    // The library's units, and the standard templates inlined into its classes.
    bool out = (l.Detail >= dlUnit && (IsOwnUnit(l.UnitName) || l.ClassName == "cv" || l.ClassName.rfind("cv::", 0) == 0)) ||
               Address32(address) - emutls < kEmutlsReach;
    for (const auto& [module, name] : runtime) out = out || (l.Module == module && l.ProcName == name);
    return excluded.emplace(address, out).first->second;
  };
  const TProcessMemoryReader memory;
  grouping.TypeOf = [&memory](const void* data, std::size_t size) {
    const std::string mangled =
        ProbeObjectType(memory, Address32(reinterpret_cast<std::uintptr_t>(data)), size, &InModuleImage);
    return mangled.empty() ? std::string() : Demangled(mangled);
  };
  std::vector<TLeakGroup> groups;
  try {
    groups = GroupLeaks(blocks, tracker, grouping);
  } catch (...) {
    LeakReportError("CountAllLeaks");
    return;
  }
  if (groups.empty() && !incomplete) return;

  TCurrentException e;
  TPresetStack preset;
  std::int64_t total = 0, count = 0;
  for (const TLeakGroup& g : groups) {
    total += static_cast<std::int64_t>(g.TotalSize);
    count += static_cast<std::int64_t>(g.Count);
    const TReportLeak leak{g.TypeName, static_cast<std::int32_t>(g.TotalSize), static_cast<std::int32_t>(g.Count)};
    bool first = true;
    for (std::uintptr_t address : g.Entries) {
      // The program's own modules only: the system's frames tell nothing of the leak.
      if (!first && !InTrackedCode(Address32(address))) continue;
      // Resolved as the return address it is; the first entry of each group then
      // opens a block of its own in the call stack.
      preset.Stack.push_back(ResolveReturn(address, thread));
      if (first) preset.Stack.back().IsFaultAddress = 1;
      preset.Leaks.push_back(leak);
      first = false;
    }
  }
  const TCorvaneModuleOptionsEx& options = *RunningOptions();
  std::string message = options.GetCustomText(TCustomText::LeakCaption) + ": " + options.GetCustomText(TCustomText::LeakSize) + "=" +
                        std::to_string(total) + " - " + options.GetCustomText(TCustomText::LeakCount) + "=" + std::to_string(count);
  // Some blocks were never tracked (the records could not grow): the list is short.
  if (incomplete) message += " (incomplete)";
  e.Object = std::make_exception_ptr(EMemoryLeak(message));
  e.Description = DescribeException(e.Object);
  e.Address = groups.empty() ? 0 : Address32(groups.front().Place);
  e.ThreadId = thread;
  e.Preset = &preset;
  HandlerEntry(e, DisplayMode::Automatic, HandlingMode::Ordinary);
}

}  // namespace

void StartLeakReporting() {
  if (!LeakTrackingActive()) return;
  TLeakReporter reporter;
  reporter.Leaks = &ReportLeaks;
  reporter.Overrun = &ReportOverrun;
  reporter.MultiFree = &ReportMultiFree;
  SetLeakReporter(reporter);
}

}  // namespace cv
