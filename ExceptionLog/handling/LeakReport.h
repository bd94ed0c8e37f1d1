// The library's side of the leak tracker: the report of the blocks never freed (one
// EMemoryLeak, its call stack made of the leak groups' allocation stacks), and the
// reports of overruns and double frees at the freeing call. Win32.
#pragma once

#include <optional>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/debug/stacks/StackTracer.h"
#include "ExceptionLog/report/log/ReportLayout.h"

namespace cv {

// A call stack made before the handling: the handling of Exception shows it instead
// of tracing the threads, with the leak facts of each entry, and leaves out the
// disassembly and the registers.
struct TPresetStack {
  const TCurrentException* Exception = nullptr;
  TCorvaneStackList Stack;
  std::vector<std::optional<TReportLeak>> Leaks;  // one per entry of Stack
};
// Implemented by the handling; null clears.
void SetPresetStack(const TPresetStack* preset);

// Hands the tracker its reporter (when tracking is on). Called at start-up.
void StartLeakReporting();

}  // namespace cv
