// Leak tracking in a real process: the test host built with tracking on (leaks: every
// free checked; leaks_plain: no checks, folding, blocks freed after the report) and
// off (default), one scenario per run, read back from its log, its notifications and
// its own trace. A tracker that cannot start is made so through the records' budget
// of the environment, and its box answered here, in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using host_run::Fields;
using host_run::RunHost;
using host_run::Starting;
using host_run::TRun;

// The source line the host noted for what ("line|what|N").
std::string LineOf(const TRun& run, const std::string& what) {
  // Starting yields the trace lines that begin with "line|what|". The loop returns field 2 of the
  // first one, which is the noted line number. With no such line it records a non-fatal failure
  // and returns "?", so the caller's search for "|?[" fails as well.
  for (const std::string& l : Starting(run.Trace, "line|" + what + "|")) return Fields(l)[2];
  ADD_FAILURE() << "no line noted for " << what;
  return "?";
}

// Returns everything after "key|" in the first trace line that starts so; "tracking|off|0" gives
// "off|0". When the host wrote no such line it returns "(none)", which then shows in the failed
// expectation's message.
std::string TraceValue(const TRun& run, const std::string& key) {
  const auto lines = Starting(run.Trace, key + "|");
  return lines.empty() ? std::string("(none)") : lines.front().substr(key.size() + 1);
}

// The first stack row of the leak group whose header reads header: the allocating
// statement's row (in the source file named).
std::string FirstRowOf(const std::string& log, const std::string& header,
                       const std::string& file = "leak_scenarios.cpp") {
  // The search for the file name starts at the header, so the row found is the first stack row of
  // that group. An empty result when either search misses makes the caller's find fail.
  const std::size_t at = log.find(header);
  if (at == std::string::npos) return std::string();
  const std::size_t row = log.find(file, at);
  if (row == std::string::npos) return std::string();
  // With no newline before the row, rfind gives npos and npos + 1 wraps to 0, so the row starts at
  // the top of the log.
  const std::size_t start = log.rfind('\n', row) + 1;
  // With no newline after the row, find gives npos and the length npos - start takes the rest of
  // the log.
  return log.substr(start, log.find('\n', row) - start);
}

// Notification lines read "exception|class|message", so Fields(...)[2] of a result is the message.
std::vector<std::string> EventsOf(const TRun& run, const std::string& cls) {
  return Starting(run.Events, "exception|" + cls + "|");
}

// A window's text, asked of the process that owns it.
std::string TextOf(HWND wnd) {
  // WM_GETTEXT is given sizeof text as the buffer size, terminator included, so longer texts come
  // back cut at 511 characters.
  char text[512] = {};
  DWORD_PTR got = 0;
  // SMTO_ABORTIFHUNG and the 10-second limit keep a hung window from stalling the test. On failure
  // or timeout got stays 0 and the result is empty.
  SendMessageTimeoutA(wnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 10000, &got);
  return std::string(text, got);
}

// Answers the message boxes of other processes while it exists: notes each box's
// caption and text ("caption|text") and presses its OK button.
class TBoxAnswerer {
 public:
  // The polling thread starts in the initializer list. Because thread_ is declared last, stop_ and
  // boxes_ are already built when Run first reads them.
  TBoxAnswerer() : thread_([this] { Run(); }) {}
  // Boxes may already have joined the thread, hence the joinable check.
  ~TBoxAnswerer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // boxes_ is written by the polling thread without a lock, so it is read only after the join. No
  // box is answered after this call.
  std::vector<std::string> Boxes() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return boxes_;
  }

 private:
  // EnumWindows callback. It skips this process's windows, windows whose class is not the dialog
  // class "#32770", and hidden ones. Returning FALSE stops the enumeration at the first match,
  // which is stored through found.
  static BOOL CALLBACK Find(HWND wnd, LPARAM found) {
    char cls[32] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    GetClassNameA(wnd, cls, sizeof cls);
    if (pid == GetCurrentProcessId() || std::string(cls) != "#32770" || !IsWindowVisible(wnd)) return TRUE;
    *reinterpret_cast<HWND*>(found) = wnd;
    return FALSE;
  }
  // Gathers the text of every Static child, which is where a message box keeps its message.
  // Buttons are skipped.
  static BOOL CALLBACK Texts(HWND child, LPARAM out) {
    char cls[32] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") == 0) {
      const std::string t = TextOf(child);
      if (!t.empty()) *reinterpret_cast<std::string*>(out) += t;
    }
    return TRUE;
  }
  // Polls every 50 ms. After posting IDOK it waits up to 100 × 50 ms = 5 s for the box to close,
  // so the same box is not noted twice. A box still open after that is found and noted again.
  void Run() {
    while (!stop_) {
      HWND box = nullptr;
      EnumWindows(&Find, reinterpret_cast<LPARAM>(&box));
      if (box != nullptr) {
        std::string text;
        EnumChildWindows(box, &Texts, reinterpret_cast<LPARAM>(&text));
        boxes_.push_back(TextOf(box) + "|" + text);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep(50);
      }
      Sleep(50);
    }
  }
  // Set by the test thread, read by the polling thread.
  std::atomic<bool> stop_{false};
  std::vector<std::string> boxes_;
  std::thread thread_;
};

TEST(LeakReport, LeaksGroupedByAllocatingLine) {
  // leak_table is run with tracking and every free checked.
  const TRun run = RunHost("leaks", "leak_table");
  ASSERT_EQ(run.ExitCode, 0u);
  // Only the first two characters are compared, because the tracking value carries more fields
  // after "on".
  EXPECT_EQ(TraceValue(run, "tracking").substr(0, 2), "on");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  // The five groups below give 8 + 12 + 240 + 40 + 100 = 400 bytes in 14 blocks. The second
  // 40-byte group from size_b adds 40 bytes and 1 block: 440 and 15.
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=440 - Count=15");
  struct Case {
    const char* what;
    const char* header;
  };
  const Case cases[] = {
      {"widget", "Memory Leak: Type=TLeakedWidget; Total size=8; Count=1"},
      {"plain", "Memory Leak: Type=Data; Total size=12; Count=1"},
      {"ten", "Memory Leak: Type=Data; Total size=240; Count=10"},
      {"size_a", "Memory Leak: Type=Data; Total size=40; Count=1"},
      {"chars", "Memory Leak: Type=Data; Total size=100; Count=1"},
  };
  for (const Case& c : cases) {
    const std::string row = FirstRowOf(run.Log, c.header);
    // A stack row holds its source line between '|' and '[', so "|N[" matches only the allocating
    // line N that the host noted.
    EXPECT_NE(row.find("|" + LineOf(run, c.what) + "["), std::string::npos) << c.what << ": " << row << "\n" << run.Log;
  }
  // One size from two lines: two groups.
  const std::string second = run.Log.substr(run.Log.find(cases[3].header) + 1);
  // The log is cut one character past the first size_a header, so FirstRowOf finds the second
  // group with the same header. That group must point at size_b's line: equal sizes from different
  // lines are kept apart.
  EXPECT_NE(FirstRowOf(second, cases[3].header).find("|" + LineOf(run, "size_b") + "["), std::string::npos)
      << run.Log;
}

TEST(LeakReport, OnlyTheFirst1024Blocks) {
  const TRun run = RunHost("leaks", "leak_many");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  // One group of 1024 blocks, 1024 × 8 = 8192 bytes.
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=8192 - Count=1024");
}

TEST(LeakReport, CleanProgramHasNoReport) {
  const TRun run = RunHost("leaks", "leak_clean");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(TraceValue(run, "clean"), "sum 1");
  EXPECT_TRUE(run.Events.empty()) << run.Log;
  // A clean run writes no log file at all, not an empty one.
  EXPECT_FALSE(run.LogExists) << run.Log;
}

TEST(LeakReport, TrackingOffPatchesNothing) {
  // With the default options the host traces "off|0" and raises no notifications.
  const TRun run = RunHost("default", "leak_clean");
  EXPECT_EQ(TraceValue(run, "tracking"), "off|0");
  EXPECT_TRUE(run.Events.empty());
}

TEST(LeakReport, TrackerThatCannotStartSaysSoAndTheProgramGoesOn) {
  // The test seam: no page at all for the tracker's records.
  SetEnvironmentVariableA("CV_LEAK_RECORD_BUDGET", "0");
  // The answerer is started before the host, so the box the host shows while starting is found and
  // pressed, and the host can go on.
  TBoxAnswerer answerer;
  const TRun run = RunHost("leaks", "leak_clean");
  // The variable is set only around this run, so the host inherits it. Passing nullptr removes it
  // again so later hosts start with a normal budget.
  SetEnvironmentVariableA("CV_LEAK_RECORD_BUDGET", nullptr);
  // Joining here means the box list is complete once the host has exited.
  const std::vector<std::string> boxes = answerer.Boxes();
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error|Error in CVLeaks Initialization.");
  // The tracker reports itself off, and the scenario still finished its work.
  EXPECT_EQ(TraceValue(run, "tracking"), "off|0");
  EXPECT_EQ(TraceValue(run, "clean"), "sum 1");
  EXPECT_TRUE(run.Events.empty()) << run.Log;
}

TEST(LeakChecks, OverrunAndDoubleFreesAtTheFreeingLine) {
  struct Case {
    const char* scenario;
    const char* cls;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"leak_overrun", "EMemoryOverrun", "Memory Overrun leak.", "overrun_free"},
      {"leak_double_small", "EMultiFree", "Multi Free memory leak.", "double_free"},
      {"leak_double_reuse", "EMultiFree", "Multi Free memory leak.", "double_free"},
      {"leak_double_big", "EMultiFree", "Multi Free memory leak.", "double_free"},
  };
  for (const Case& c : cases) {
    // Each scenario gets a fresh host run.
    const TRun run = RunHost("leaks", c.scenario);
    EXPECT_EQ(run.ExitCode, 0u) << c.scenario;
    const auto events = EventsOf(run, c.cls);
    ASSERT_EQ(events.size(), 1u) << c.scenario << "\n" << run.Log;
    EXPECT_EQ(Fields(events[0])[2], c.message);
    // A detected bad free produces only its own notification, not a leak report as well.
    EXPECT_TRUE(EventsOf(run, "EMemoryLeak").empty()) << c.scenario;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << c.scenario;
    // The report's fault row is the freeing line.
    EXPECT_NE(run.Log.find("leak_scenarios.cpp"), std::string::npos) << c.scenario;
    // The "|N[" row of the freeing line noted by the host must appear in the log.
    const std::string line = "|" + LineOf(run, c.line) + "[";
    EXPECT_NE(run.Log.find(line), std::string::npos) << c.scenario << "\n" << run.Log;
  }
  // A separate run checks that the double free in leak_double_reuse left the other block's content
  // intact.
  EXPECT_EQ(TraceValue(RunHost("leaks", "leak_double_reuse"), "other_block"), "intact");
}

TEST(LeakChecks, WithoutChecksNothingIsReportedAndNothingCrashes) {
  for (const char* scenario : {"leak_overrun", "leak_double_small", "leak_double_reuse", "leak_double_big"}) {
    // leaks_plain runs the same faulty frees with no checks; the host must finish with its heap
    // intact and nothing reported.
    const TRun run = RunHost("leaks_plain", scenario);
    EXPECT_EQ(run.ExitCode, 0u) << scenario;
    EXPECT_TRUE(run.Events.empty()) << scenario << "\n" << run.Log;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << scenario;
  }
}

TEST(LeakEntries, ReallocSizesAndFailures) {
  const TRun run = RunHost("leaks", "leak_realloc");
  EXPECT_EQ(run.ExitCode, 0u);
  // Each value is what the host read back in the scenario. A failing huge realloc yields null and
  // leaves the old block's "0123" in place, and the wrapping calloc yields null.
  EXPECT_EQ(TraceValue(run, "msize"), "16");
  EXPECT_EQ(TraceValue(run, "aligned"), "1");
  EXPECT_EQ(TraceValue(run, "grow"), "0123456789abcdef|100000");
  EXPECT_EQ(TraceValue(run, "shrink"), "0123|4");
  EXPECT_EQ(TraceValue(run, "realloc_huge"), "null|0123");
  EXPECT_EQ(TraceValue(run, "malloc_huge"), "null");
  EXPECT_EQ(TraceValue(run, "calloc_wrap"), "null");
  EXPECT_EQ(TraceValue(run, "calloc"), "zero");
  EXPECT_EQ(TraceValue(run, "strdup"), "copied text");
  EXPECT_EQ(TraceValue(run, "after"), "heap_ok");
  // None of these operations may raise a notification.
  EXPECT_TRUE(run.Events.empty()) << run.Log;
}

TEST(LeakReport, StrdupBlocksAreTracked) {
  const TRun run = RunHost("leaks", "leak_strdup");
  ASSERT_EQ(run.ExitCode, 0u);
  // The freed copies are the tracker's blocks (their caller's sizes) and leave nothing.
  EXPECT_EQ(TraceValue(run, "strdup_msize"), "11");
  EXPECT_EQ(TraceValue(run, "strdup_freed"), "freed text");
  EXPECT_EQ(TraceValue(run, "wcsdup_msize"), "12");
  EXPECT_EQ(TraceValue(run, "after"), "heap_ok");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  // The two leaked copies give 12 + 10 = 22 bytes in 2 blocks.
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=22 - Count=2");
  struct Case {
    const char* what;
    const char* header;
  };
  const Case cases[] = {
      {"strdup", "Memory Leak: Type=Data; Total size=12; Count=1"},
      {"wcsdup", "Memory Leak: Type=Data; Total size=10; Count=1"},
  };
  for (const Case& c : cases) {
    const std::string row = FirstRowOf(run.Log, c.header);
    EXPECT_NE(row.find("|" + LineOf(run, c.what) + "["), std::string::npos) << c.what << ": " << row << "\n" << run.Log;
  }
}

TEST(LeakModules, LinkedAndLoadedDllsLeakAtTheirLines) {
  // leak_dlls leaks from one linked and one loaded DLL.
  const TRun run = RunHost("leaks", "leak_dlls");
  ASSERT_EQ(run.ExitCode, 0u) << run.Log;
  EXPECT_EQ(TraceValue(run, "loaded"), "yes");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  // Totals of the four groups: 60 + 20 + 112 + 36 = 228 bytes and 3 + 1 + 4 + 1 = 9 blocks.
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=228 - Count=9") << run.Log;
  struct Case {
    const char* what;
    const char* header;
    const char* module;
  };
  const Case cases[] = {
      {"linked_malloc", "Memory Leak: Type=Data; Total size=60; Count=3", "corvane_fixture_leak_linked.dll"},
      {"linked_new", "Memory Leak: Type=Data; Total size=20; Count=1", "corvane_fixture_leak_linked.dll"},
      {"loaded_malloc", "Memory Leak: Type=Data; Total size=112; Count=4", "corvane_fixture_leak_loaded.dll"},
      {"loaded_new", "Memory Leak: Type=Data; Total size=36; Count=1", "corvane_fixture_leak_loaded.dll"},
  };
  for (const Case& c : cases) {
    // The search is for leak_dll.cpp, the DLLs' source, and the same row must also name the module
    // that allocated the block.
    const std::string row = FirstRowOf(run.Log, c.header, "leak_dll.cpp");
    EXPECT_NE(row.find("|" + LineOf(run, c.what) + "["), std::string::npos) << c.what << ": " << row << "\n" << run.Log;
    EXPECT_NE(row.find(c.module), std::string::npos) << c.what << ": " << row;
  }
}

TEST(LeakModules, BlocksFreedInAnotherModule) {
  // Both option sets must handle a block freed in a module other than its allocator's.
  for (const char* options : {"leaks", "leaks_plain"}) {
    const TRun run = RunHost(options, "leak_cross");
    EXPECT_EQ(run.ExitCode, 0u) << options;
    EXPECT_EQ(TraceValue(run, "cross"), "intact") << options;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << options;
    EXPECT_TRUE(run.Events.empty()) << options << "\n" << run.Log;
    // No log file may be written: a cross-module free is neither a leak nor a fault.
    EXPECT_FALSE(run.LogExists) << options << "\n" << run.Log;
  }
}

TEST(LeakThreads, OneOfFourThreadsLeaks) {
  const TRun run = RunHost("leaks", "leak_threads");
  ASSERT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(TraceValue(run, "after"), "heap_ok");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=336 - Count=7") << run.Log;
  // The single group equals the whole total, so all seven leaked blocks, 336 bytes in all, come
  // from the one thread_leak line.
  const std::string row = FirstRowOf(run.Log, "Memory Leak: Type=Data; Total size=336; Count=7");
  EXPECT_NE(row.find("|" + LineOf(run, "thread_leak") + "["), std::string::npos) << row << "\n" << run.Log;
}

TEST(LeakLimits, RecordsThatCannotGrowMakeAnIncompleteReport) {
  struct Case {
    const char* scenario;
    const char* message;
    const char* group;  // the leak group reported, or null
  };
  const Case cases[] = {
      // The blocks tracked before are reported; the report says some were not tracked.
      {"leak_records_full", "Memory Leak: Total size=108 - Count=3 (incomplete)",
       "Memory Leak: Type=Data; Total size=108; Count=3"},
      // Nothing tracked leaked, and still the run is not known clean.
      {"leak_records_full_clean", "Memory Leak: Total size=0 - Count=0 (incomplete)", nullptr},
  };
  for (const Case& c : cases) {
    const TRun run = RunHost("leaks", c.scenario);
    ASSERT_EQ(run.ExitCode, 0u) << c.scenario << "\n" << run.Log;
    // Both scenarios must go on past the full records, ending with the host's "kept|6000" trace.
    EXPECT_EQ(TraceValue(run, "went_on"), "kept|6000") << c.scenario;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << c.scenario;
    const auto leaks = EventsOf(run, "EMemoryLeak");
    ASSERT_EQ(leaks.size(), 1u) << c.scenario << "\n" << run.Log;
    EXPECT_EQ(Fields(leaks[0])[2], c.message) << run.Log;
    // Blocks freed after the records filled are unknown to the tracker, and must not be reported
    // as multi frees.
    EXPECT_TRUE(EventsOf(run, "EMultiFree").empty()) << c.scenario;
    // The clean case has no group, so it has no row to check.
    if (c.group == nullptr) continue;
    const std::string row = FirstRowOf(run.Log, c.group);
    EXPECT_NE(row.find("|" + LineOf(run, "before_full") + "["), std::string::npos) << row << "\n" << run.Log;
  }
}

}  // namespace
