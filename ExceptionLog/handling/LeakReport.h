// The library's side of the leak tracker: the report of the blocks never freed (one
// EMemoryLeak, its call stack made of the leak groups' allocation stacks), and the
// reports of overruns and double frees at the freeing call. Win32.
#pragma once

namespace cv {

// Hands the tracker its reporter (when tracking is on). Called at start-up.
void StartLeakReporting();

}  // namespace cv
