// Not a test: prints what the call-stack tracer costs a report and how well its scan
// finds the true call chain. Under Wine:
//   tools/setup/wine-run.sh build/target/tests/handling/stacks_bench.exe [FIRSTRUNS]
// 1. The faulting thread's stack walked and resolved as the handling does it
//    (TraceThreadStacks over the live stack, from the innermost point of the straight
//    chain below): the first walk of a process, which makes the module records of
//    every module the stack touches (median over FIRSTRUNS, default 5, fresh runs of
//    this program), and repeated walks (median of 21). Baselines from the same run: the same walk unresolved
//    (the scan alone), and the unwinder (_Unwind_Backtrace) over the same stack, bare
//    and with each of its frames resolved. Run with --records instead, it prints what
//    making the record of each module on a usual stack costs in a fresh process.
// 2. The scan's quality, a heuristic: for three call chains (straight calls, calls
//    through function pointers, a frame with an 8 KB local array) the true chain is
//    taken with the unwinder at the innermost point and the scan of the same stack
//    range is compared with it. A true frame is found when the scan holds a call site
//    1 to 7 bytes before its return address (the length of a call instruction).
//    Extras are the scan's entries that match no true frame; a callee entry is one
//    the scan adds for the target of a direct call it found. With STACKS_BENCH_SHOW
//    set, every true frame and scan entry is listed.
#include <unwind.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/stacks/StackTracer.h"
#include "ExceptionLog/debug/stacks/ThreadStacks.h"
#include "ExceptionLog/handling/ExceptionLog.h"

namespace {

volatile int g_sink = 0;

std::uint32_t StackTop() {
  std::uint32_t top;
  asm volatile("movl %%fs:4, %0" : "=r"(top));
  return top;
}

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return 1e3 * double(c.QuadPart) / double(f.QuadPart);  // ms
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- the true chain, from the unwinder ----

struct TUnwound {
  std::vector<std::uint32_t> Ips;   // frame 0 is the function that asked
  // Each frame's stack pointer at its call (what the unwinder calls the CFA of the
  // frame it came from): frame i's return address is stored just below it.
  std::vector<std::uint32_t> Cfas;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* out) {
  auto* u = static_cast<TUnwound*>(out);
  u->Ips.push_back(static_cast<std::uint32_t>(_Unwind_GetIP(context)));
  u->Cfas.push_back(static_cast<std::uint32_t>(_Unwind_GetCFA(context)));
  return u->Ips.size() < 256 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// ---- what the innermost function of a chain does ----

enum class TProbeMode { Quality, Timing };

struct TChainResult {
  TUnwound Unwound;
  std::uint32_t Esp = 0;
  std::uint32_t Reach = 0;        // the last slot of the unwinder's range
  cv::TCorvaneStackList Scan;     // over [Esp, Reach]
  cv::TCorvaneStackList Beyond;   // from Reach up to the stack's top
};

TProbeMode g_mode = TProbeMode::Quality;
TChainResult* g_result = nullptr;  // where a quality probe puts the chain
int g_repeats = 21;                // walks of a timing probe

std::uint32_t g_timedEntries = 0, g_timedBytes = 0;
std::vector<double> g_walk, g_scanOnly, g_unwind, g_unwindResolved;

void TimeWalks(std::uint32_t esp, std::uint32_t fault, int repeats) {
  for (int i = 0; i < repeats; ++i) {
    cv::TCurrentException exception;
    exception.Address = fault;
    exception.ThreadId = GetCurrentThreadId();
    exception.StackPointer = esp;
    exception.StackTop = StackTop() - 4;
    const double t0 = Now();
    const cv::TCorvaneStackList list = cv::TraceThreadStacks(exception, 0, {});
    g_walk.push_back(Now() - t0);
    g_timedEntries = static_cast<std::uint32_t>(list.size());
    g_timedBytes = exception.StackTop + 4 - esp;

    cv::TCorvaneStackList bare;
    cv::TStackWalk walk;
    walk.List = &bare;
    walk.FaultAddress = fault;
    walk.StackStart = esp;
    walk.StackTop = StackTop() - 4;
    walk.Resolve = false;
    walk.ThreadId = exception.ThreadId;
    const double t1 = Now();
    cv::WalkStack(walk, cv::ProcessWalkContext());
    g_scanOnly.push_back(Now() - t1);

    TUnwound u;
    const double t2 = Now();
    _Unwind_Backtrace(&CollectFrame, &u);
    g_unwind.push_back(Now() - t2);

    cv::TCorvaneStackList resolved;
    const double t3 = Now();
    TUnwound v;
    _Unwind_Backtrace(&CollectFrame, &v);
    resolved.push_back(cv::GetLocationInfo(fault, exception.ThreadId, 1, 1));
    for (std::size_t k = 1; k < v.Ips.size(); ++k)
      resolved.push_back(cv::GetLocationInfo(v.Ips[k] - 1, exception.ThreadId, 1, 0));
    g_unwindResolved.push_back(Now() - t3);
  }
}

// The true chain and the scan, both from the same point. The scan covers the range
// the unwinder covered, up to the slot of the outermost frame's return address (the
// unwinder cannot say what called that frame), and separately the rest of the stack.
void ScanAgainstUnwinder(std::uint32_t esp, TChainResult& r) {
  r.Esp = esp;
  _Unwind_Backtrace(&CollectFrame, &r.Unwound);
  r.Reach = r.Unwound.Cfas.empty() ? esp : r.Unwound.Cfas.back() - 4;
  cv::TStackWalk walk;
  walk.StackStart = esp;
  walk.StackTop = r.Reach;
  walk.ThreadId = GetCurrentThreadId();
  r.Scan = cv::CreateStackList(walk, cv::ProcessWalkContext());
  walk.StackStart = r.Reach + 4;
  walk.StackTop = StackTop() - 4;
  r.Beyond = cv::CreateStackList(walk, cv::ProcessWalkContext());
}

// Called at the innermost point of each chain. The stack pointer is taken here, so
// the scan sees exactly the frames of the callers (not this function's callees).
__attribute__((noinline)) void Probe() {
  std::uint32_t esp;
  asm volatile("movl %%esp, %0" : "=r"(esp));
  const auto fault = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  if (g_mode == TProbeMode::Timing) {
    TimeWalks(esp, fault, g_repeats);
  } else {
    ScanAgainstUnwinder(esp, *g_result);
  }
  g_sink = g_sink + 1;
}

// ---- the three chains ----

__attribute__((noinline)) void StraightC(int d) {
  Probe();
  g_sink = g_sink + d;  // no tail call: the frame stays
}
__attribute__((noinline)) void StraightB(int d) {
  StraightC(d + 1);
  g_sink = g_sink + d;
}
__attribute__((noinline)) void StraightA(int d) {
  StraightB(d + 1);
  g_sink = g_sink + d;
}

void PointerC(int d);
void PointerB(int d);
void (*volatile g_pointerC)(int) = &PointerC;
void (*volatile g_pointerB)(int) = &PointerB;
__attribute__((noinline)) void PointerC(int d) {
  Probe();
  g_sink = g_sink - d;  // not StraightC's body: the two must not be folded into one
}
__attribute__((noinline)) void PointerB(int d) {
  g_pointerC(d + 1);
  g_sink = g_sink + d;
}
__attribute__((noinline)) void PointerA(int d) {
  g_pointerB(d + 1);
  g_sink = g_sink + d;
}

__attribute__((noinline)) void LargeC(const char* text) {
  Probe();
  g_sink = g_sink + text[0];
}
// Only the head of the array is written; the rest holds what earlier calls left on
// the stack, as a real buffer does.
__attribute__((noinline)) void LargeB(int d) {
  char buffer[8192];
  std::snprintf(buffer, sizeof buffer, "%d", d);
  LargeC(buffer);
  g_sink = g_sink + buffer[1];
}
__attribute__((noinline)) void LargeA(int d) {
  LargeB(d + 1);
  g_sink = g_sink + d;
}

// Leaves return addresses and code pointers behind on the stack below the caller, as
// the program's earlier work would.
__attribute__((noinline)) void Churn(int depth) {
  volatile char pad[1500];
  pad[0] = static_cast<char>(depth);
  if (depth > 0)
    Churn(depth - 1);
  else
    g_sink = g_sink + static_cast<int>(cv::StackText().size());
  g_sink = g_sink + pad[0];
}

// ---- comparison ----

// The entry's call site lies 1 to 7 bytes before the return address.
bool Matches(const cv::TCVLocationInfo& e, std::uint32_t returnAddress) {
  return e.Address < returnAddress && returnAddress - e.Address <= 7;
}

std::uint8_t ByteAt(std::uint32_t address) {
  std::uint8_t b = 0;
  cv::TProcessMemoryReader().Read(address, &b, 1);
  return b;
}

std::string Describe(const cv::TCVLocationInfo& e) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x d%u ", e.Address, e.Detail);
  return buf + cv::ModuleNameOfEntry(e) + " " + e.UnitName + " " + e.ClassName + " " + e.ProcName + " " +
         std::to_string(e.Line);
}

struct TQuality {
  std::size_t TrueFrames = 0, Found = 0, Extras = 0, ExtraCallees = 0, ExtrasShown = 0, ExtrasWithLine = 0,
              Beyond = 0, BeyondShown = 0;
};

TQuality Compare(const char* name, const TChainResult& r) {
  const bool show = std::getenv("STACKS_BENCH_SHOW") != nullptr;
  TQuality q;
  const TUnwound& u = r.Unwound;
  // The true frames: those whose return address lies in the scanned range (frame 0 is
  // the probe, whose own address no slot holds; any frame between it and the asking
  // code would have its return address below the range).
  std::vector<std::uint32_t> truth;
  for (std::size_t i = 1; i < u.Ips.size(); ++i)
    if (u.Cfas[i] - 4 >= r.Esp) truth.push_back(u.Ips[i]);
  q.TrueFrames = truth.size();
  const cv::TCorvaneStackList& scan = r.Scan;
  const cv::TCorvaneStackList& full = r.Beyond;
  std::vector<bool> matched(scan.size(), false);
  for (std::uint32_t ret : truth) {
    bool found = false;
    for (std::size_t i = 0; i < scan.size(); ++i)
      if (Matches(scan[i], ret)) found = matched[i] = true;
    q.Found += found;
  }
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (matched[i]) continue;
    ++q.Extras;
    // The walker adds a direct call's target just before the call site itself.
    const bool callee = i + 1 < scan.size() && matched[i + 1] && ByteAt(scan[i + 1].Address) == 0xE8;
    q.ExtraCallees += callee;
    q.ExtrasShown += scan[i].Detail >= cv::dlProcedure;
    q.ExtrasWithLine += scan[i].Detail == cv::dlLine;  // shown whatever the options say
  }
  q.Beyond = full.size();
  for (const auto& e : full) q.BeyondShown += e.Detail >= cv::dlProcedure;
  if (show) {
    std::printf("-- %s: stack %08x..%08x\n", name, r.Esp, r.Reach);
    for (std::size_t i = 0; i < u.Ips.size(); ++i) std::printf("   unwound ip %08x cfa %08x\n", u.Ips[i], u.Cfas[i]);
    for (std::uint32_t ret : truth) {
      const cv::TCVLocationInfo e = cv::GetLocationInfo(ret - 1, 0, 1, 0);
      std::printf("   true  ret %08x  %s\n", ret, Describe(e).c_str());
    }
    for (std::size_t i = 0; i < scan.size(); ++i)
      std::printf("   scan %s %s\n", matched[i] ? "ok   " : "extra", Describe(scan[i]).c_str());
    for (const auto& e : full) std::printf("   beyond %s\n", Describe(e).c_str());
  }
  return q;
}

void PrintQuality(const char* name, const TQuality& q) {
  std::printf("%-24s true frames %2zu, found %2zu (%3.0f%%), extras %2zu (%zu callees of found calls, %zu others), "
              "extras with detail >= 2: %2zu (detail 4: %zu); beyond the unwinder's reach %zu entries (%zu with detail "
              ">= 2)\n",
              name, q.TrueFrames, q.Found, q.TrueFrames ? 100.0 * q.Found / q.TrueFrames : 0.0, q.Extras,
              q.ExtraCallees, q.Extras - q.ExtraCallees, q.ExtrasShown, q.ExtrasWithLine, q.Beyond, q.BeyondShown);
}

// The first walk of a fresh process, in microseconds as the exit code (the parent
// reads it from there).
int FirstWalkChild() {
  g_mode = TProbeMode::Timing;
  g_repeats = 1;
  StraightA(1);
  return static_cast<int>(g_walk.front() * 1000.0);
}

double FirstWalkInChildProcess() {
  char self[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" --first-walk";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code < 0x10000000 ? code / 1000.0 : -1;  // an exception code: the run failed
}

// The first walk's cost split by module: each record made on its own, in the order
// a walk of the main thread meets them.
int TimeModuleRecords() {
  const char* const names[] = {nullptr, "msvcrt.dll", "ntdll.dll", "kernelbase.dll", "kernel32.dll"};
  for (const char* name : names) {
    const auto module = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(name));
    if (module == 0) continue;
    const double t = Now();
    const cv::TCVModuleRecord* record = cv::FindModuleRecord(static_cast<std::uint32_t>(module) + 0x1000);
    std::printf("record of %-16s %9.3f ms, %zu exports listed, debug block %s, other debug source %s\n",
                name ? name : "the program", Now() - t, record ? record->Functions.size() : 0,
                record && record->HasDebugBlock ? "yes" : "no", record && record->DebugSource ? "yes" : "no");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (cv::LibraryState() != cv::TLibraryState::Active) {
    std::printf("the library is not active: the program carries no CVDATA\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--first-walk") == 0) return FirstWalkChild();
  if (argc > 1 && std::strcmp(argv[1], "--records") == 0) return TimeModuleRecords();
  const int firstRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // 2. Quality first, on a stack that earlier work has left garbage on.
  Churn(6);
  TChainResult straight, pointer, large;
  g_mode = TProbeMode::Quality;
  g_result = &straight;
  StraightA(1);
  g_result = &pointer;
  PointerA(1);
  Churn(6);
  g_result = &large;
  LargeA(1);
  g_result = nullptr;
  const TQuality qs = Compare("straight calls", straight);
  const TQuality qp = Compare("function pointers", pointer);
  const TQuality ql = Compare("8 KB local array", large);

  // 1. Timing: the first walk in fresh processes, then repeated walks here.
  std::vector<double> first;
  for (int i = 0; i < firstRuns; ++i) {
    const double ms = FirstWalkInChildProcess();
    if (ms >= 0)
      first.push_back(ms);
    else
      std::printf("a first-walk run failed\n");
  }
  if (first.empty()) return 1;
  g_mode = TProbeMode::Timing;
  StraightA(1);

  const double walk = Median(g_walk), scanOnly = Median(g_scanOnly), unwind = Median(g_unwind),
               unwindResolved = Median(g_unwindResolved), firstWalk = Median(first);
  std::printf("walk and resolve of the faulting thread's stack (TraceThreadStacks, %u entries, %u bytes of stack):\n",
              g_timedEntries, g_timedBytes);
  std::printf("  first walk of a process (module records made): median %.3f ms over %d runs (min %.3f, max %.3f)\n",
              firstWalk, static_cast<int>(first.size()), *std::min_element(first.begin(), first.end()),
              *std::max_element(first.begin(), first.end()));
  std::printf("  repeated walks:                                median %.3f ms of %zu\n", walk, g_walk.size());
  std::printf("  baseline, the scan alone (unresolved):          median %.3f ms; repeated walk / scan alone %.1f, "
              "first / scan alone %.1f\n",
              scanOnly, walk / scanOnly, firstWalk / scanOnly);
  std::printf("  baseline, _Unwind_Backtrace bare:              median %.3f ms; repeated walk / unwinder %.1f\n",
              unwind, walk / unwind);
  std::printf("  baseline, _Unwind_Backtrace + each frame resolved: median %.3f ms; repeated walk / that %.2f\n",
              unwindResolved, walk / unwindResolved);
  std::printf("scan against the unwinder's true chain (scan over the unwinder's stack range):\n");
  PrintQuality("straight calls", qs);
  PrintQuality("function pointers", qp);
  PrintQuality("8 KB local array", ql);
  return 0;
}
