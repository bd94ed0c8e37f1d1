// The processes running on the computer, as a report's processes table lists them:
// id, file, version facts, priority class, working set and thread count. Win32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

struct TCorvaneProcessInfo {
  std::uint32_t ProcessId = 0;
  std::string FileName;  // the full path, or the executable's name when the path is not readable
  std::string Description, Version;
  std::uint32_t Priority = 0;  // the priority class
  std::uint32_t Memory = 0;    // working set in bytes, 0 when not readable
  std::int32_t Threads = 0;
};

// Sorted by process id.
struct TCorvaneProcessesList {
  std::vector<TCorvaneProcessInfo> Items;
};

// Rebuilds list from the processes this process may open for query and read (others
// are left out), then counts each one's threads. The optional functions are looked
// up once.
void RefreshProcesses(TCorvaneProcessesList& list);

// The library's list (the handling refreshes it for a report).
TCorvaneProcessesList& RunningProcesses();

}  // namespace cv
