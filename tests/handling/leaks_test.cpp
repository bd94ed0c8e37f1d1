// Leak tracking in a real process: the test host built with tracking on (leaks: every
// free checked; leaks_plain: no checks, folding, blocks freed after the report) and
// off (default), one scenario per run, read back from its log, its notifications and
// its own trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using host_run::Fields;
using host_run::RunHost;
using host_run::Starting;
using host_run::TRun;

// The source line the host noted for what ("line|what|N").
std::string LineOf(const TRun& run, const std::string& what) {
  for (const std::string& l : Starting(run.Trace, "line|" + what + "|")) return Fields(l)[2];
  ADD_FAILURE() << "no line noted for " << what;
  return "?";
}

std::string TraceValue(const TRun& run, const std::string& key) {
  const auto lines = Starting(run.Trace, key + "|");
  return lines.empty() ? std::string("(none)") : lines.front().substr(key.size() + 1);
}

// The first stack row of the leak group whose header reads header: the allocating
// statement's row.
std::string FirstRowOf(const std::string& log, const std::string& header) {
  const std::size_t at = log.find(header);
  if (at == std::string::npos) return std::string();
  const std::size_t row = log.find("leak_scenarios.cpp", at);
  if (row == std::string::npos) return std::string();
  const std::size_t start = log.rfind('\n', row) + 1;
  return log.substr(start, log.find('\n', row) - start);
}

std::vector<std::string> EventsOf(const TRun& run, const std::string& cls) {
  return Starting(run.Events, "exception|" + cls + "|");
}

TEST(LeakReport, LeaksGroupedByAllocatingLine) {
  const TRun run = RunHost("leaks", "leak_table");
  ASSERT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(TraceValue(run, "tracking").substr(0, 2), "on");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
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
    EXPECT_NE(row.find("|" + LineOf(run, c.what) + "["), std::string::npos) << c.what << ": " << row << "\n" << run.Log;
  }
  // One size from two lines: two groups.
  const std::string second = run.Log.substr(run.Log.find(cases[3].header) + 1);
  EXPECT_NE(FirstRowOf(second, cases[3].header).find("|" + LineOf(run, "size_b") + "["), std::string::npos)
      << run.Log;
}

TEST(LeakReport, OnlyTheFirst1024Blocks) {
  const TRun run = RunHost("leaks", "leak_many");
  const auto leaks = EventsOf(run, "EMemoryLeak");
  ASSERT_EQ(leaks.size(), 1u) << run.Log;
  EXPECT_EQ(Fields(leaks[0])[2], "Memory Leak: Total size=8192 - Count=1024");
}

TEST(LeakReport, CleanProgramHasNoReport) {
  const TRun run = RunHost("leaks", "leak_clean");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(TraceValue(run, "clean"), "sum 1");
  EXPECT_TRUE(run.Events.empty()) << run.Log;
  EXPECT_FALSE(run.LogExists) << run.Log;
}

TEST(LeakReport, TrackingOffPatchesNothing) {
  const TRun run = RunHost("default", "leak_clean");
  EXPECT_EQ(TraceValue(run, "tracking"), "off|0");
  EXPECT_TRUE(run.Events.empty());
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
    const TRun run = RunHost("leaks", c.scenario);
    EXPECT_EQ(run.ExitCode, 0u) << c.scenario;
    const auto events = EventsOf(run, c.cls);
    ASSERT_EQ(events.size(), 1u) << c.scenario << "\n" << run.Log;
    EXPECT_EQ(Fields(events[0])[2], c.message);
    EXPECT_TRUE(EventsOf(run, "EMemoryLeak").empty()) << c.scenario;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << c.scenario;
    // The report's fault row is the freeing line.
    EXPECT_NE(run.Log.find("leak_scenarios.cpp"), std::string::npos) << c.scenario;
    const std::string line = "|" + LineOf(run, c.line) + "[";
    EXPECT_NE(run.Log.find(line), std::string::npos) << c.scenario << "\n" << run.Log;
  }
  EXPECT_EQ(TraceValue(RunHost("leaks", "leak_double_reuse"), "other_block"), "intact");
}

TEST(LeakChecks, WithoutChecksNothingIsReportedAndNothingCrashes) {
  for (const char* scenario : {"leak_overrun", "leak_double_small", "leak_double_reuse", "leak_double_big"}) {
    const TRun run = RunHost("leaks_plain", scenario);
    EXPECT_EQ(run.ExitCode, 0u) << scenario;
    EXPECT_TRUE(run.Events.empty()) << scenario << "\n" << run.Log;
    EXPECT_EQ(TraceValue(run, "after"), "heap_ok") << scenario;
  }
}

TEST(LeakEntries, ReallocSizesAndFailures) {
  const TRun run = RunHost("leaks", "leak_realloc");
  EXPECT_EQ(run.ExitCode, 0u);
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
  EXPECT_TRUE(run.Events.empty()) << run.Log;
}

}  // namespace
