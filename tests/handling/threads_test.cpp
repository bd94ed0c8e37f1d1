// The library's threads list in a real program: threads made by the system call, by
// std::thread and by the toolkit's Thread are tracked from their start to their end,
// a suspended thread's creator stack is copied when the program resumes it, an
// exception leaving Execute is reported once on its own thread, and a report with
// the suspension options stops busy threads while it runs. The test host runs each
// scenario as a child process under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using namespace host_run;

// The fields of the one trace line that starts with name.
std::vector<std::string> TraceLine(const TRun& run, const std::string& name) {
  const auto lines = Starting(run.Trace, name + "|");
  if (lines.size() != 1) {
    ADD_FAILURE() << "expected one \"" << name << "\" line, found " << lines.size();
    return std::vector<std::string>(8);
  }
  auto f = Fields(lines[0]);
  f.resize(std::max<std::size_t>(f.size(), 8));
  return f;
}

TEST(ThreadTracking, ThreadsAreTrackedFromTheirStartToTheirEnd) {
  const TRun run = RunHost("default", "threads_list");
  ASSERT_EQ(run.ExitCode, 0u);

  // The program's module and the C runtime DLL through which std::thread starts.
  const auto modules = Starting(run.Trace, "tracked_modules|");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0], "tracked_modules|program|msvcrt.dll");
  EXPECT_EQ(TraceLine(run, "main_record")[1], "handle") << "the main thread's record, with a handle";

  // Suspended by its creator: not running, not resumed, nothing copied; its start
  // routine is the program's.
  auto f = TraceLine(run, "before_resume");
  EXPECT_EQ(f[1], "0") << "a thread created suspended stays suspended";
  EXPECT_EQ(f[2], "0");
  EXPECT_EQ(f[3], "0");
  EXPECT_EQ(f[4], "corvane_host_default.exe");
  f = TraceLine(run, "after_resume");
  EXPECT_EQ(f[1], "1");
  EXPECT_EQ(f[2], "1");
  EXPECT_EQ(f[3], "caller_main");
  EXPECT_EQ(f[4], "marker") << "the resuming frame is in the copy of the creator's stack (" << f[5] << " bytes)";

  f = TraceLine(run, "exit_thread");
  EXPECT_EQ(f[1], "1");
  EXPECT_EQ(f[2], "0") << "ExitThread takes the record away";
  EXPECT_EQ(TraceLine(run, "returned")[1], "0") << "so does returning from the start routine";
  f = TraceLine(run, "ended_otherwise");
  EXPECT_EQ(f[1], "1") << "a terminated thread's record outlives it...";
  EXPECT_EQ(f[2], "0") << "...until a creation finds its object gone";

  f = TraceLine(run, "std_thread");
  EXPECT_EQ(f[1], "recorded");
  EXPECT_EQ(f[2], "msvcrt.dll") << "std::thread starts at the C runtime's routine";
  EXPECT_EQ(f[3], "stacktop_ok");
  EXPECT_EQ(f[4], "0") << "gone after join";

  f = TraceLine(run, "runtime_thread");
  EXPECT_EQ(f[1], "runtime_start");
  EXPECT_EQ(f[2], "object");
  EXPECT_EQ(f[3], "execute_wrapped");
  EXPECT_EQ(f[4], "stacktop_ok");
  EXPECT_EQ(f[5], "0");

  f = TraceLine(run, "exports");
  EXPECT_EQ(f[1], "added");
  EXPECT_EQ(f[2], "stack");
  EXPECT_EQ(f[3], "resumed");
  EXPECT_EQ(f[4], "exit_removes");
  EXPECT_TRUE(run.Events.empty()) << "nothing was reported";
}

TEST(ThreadTracking, AnExceptionLeavingExecuteIsReportedOnceOnItsThread) {
  // With and without the report of caught exceptions: the runtime's catch that keeps
  // the exception for the creator is no second report.
  for (const char* options : {"default", "caught"}) {
    SCOPED_TRACE(options);
    const TRun run = RunHost(options, "thread_execute");
    EXPECT_EQ(run.ExitCode, 0u);
    const auto events = Starting(run.Events, "exception|");
    ASSERT_EQ(events.size(), 1u);
    const auto e = Fields(events[0]);
    EXPECT_EQ(e[1], "EThreadFailure");
    EXPECT_EQ(e[2], "Execute gave up");
    EXPECT_EQ(e[3], "other");
    EXPECT_EQ(TraceLine(run, "exception_thread")[1], TraceLine(run, "thread_object_id")[1])
        << "the report names the Thread's own thread";
    const auto fatal = TraceLine(run, "fatal");
    EXPECT_EQ(fatal[1], "EThreadFailure") << "the creator still finds it in the object";
    EXPECT_EQ(fatal[2], "1");
    // The creator's own look at the exception is a catch of its own, which the
    // option reports from the main thread.
    const auto handled = Starting(run.Events, "handled|");
    for (const std::string& h : handled)
      EXPECT_EQ(Fields(h)[3], "main") << "no handled report from the failing thread: " << h;
    EXPECT_EQ(Count(run.Log, "Execute gave up"), 1u + handled.size());
  }
}

TEST(ThreadTracking, WithTheSuspensionOptionsBusyThreadsStandStillWhileAReportRuns) {
  struct TCase {
    const char* Options;
    bool Suspended;
  };
  for (const TCase c : {TCase{"suspend", true}, TCase{"default", false}}) {
    SCOPED_TRACE(c.Options);
    const TRun run = RunHost(c.Options, "suspend");
    EXPECT_EQ(run.ExitCode, 0u);
    ASSERT_EQ(Starting(run.Events, "exception|").size(), 1u);
    const auto before = TraceLine(run, "progress_before");
    const auto during = TraceLine(run, "progress_during");
    const auto after = TraceLine(run, "progress_after");
    for (int worker : {1, 2}) {  // 1 the Thread, 2 the std::thread
      SCOPED_TRACE(worker == 1 ? "Thread" : "std::thread");
      EXPECT_GT(std::stoul(before[worker]), 0u);
      if (c.Suspended)
        EXPECT_EQ(std::stoul(during[worker]), 0u) << "it stood still while the report ran";
      else
        EXPECT_GT(std::stoul(during[worker]), 0u);
      EXPECT_GT(std::stoul(after[worker]), 0u) << "and it goes on afterwards";
    }
  }
}

}  // namespace
