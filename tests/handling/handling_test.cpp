// The exception manager at work in a real program: the test host (host/host_win32.cpp)
// runs one scenario per child process, with the options embedded by the build tool,
// and leaves its notifications, its own trace and the log file in a folder of the
// run. Real faults, real windows on the X display, real log files.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using namespace host_run;

TEST(Handling, AFaultInAClickHandlerIsReportedAndTheProgramGoesOn) {
  const TRun run = RunHost("default", "click_av");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(Starting(run.Trace, "library|"), std::vector<std::string>{"library|active"});
  const auto events = Starting(run.Events, "exception|");
  ASSERT_EQ(events.size(), 2u) << "the second fault is handled again";
  for (const std::string& e : events) {
    const auto f = Fields(e);
    ASSERT_GE(f.size(), 7u) << e;
    EXPECT_EQ(f[1], "EAccessViolation");
    EXPECT_NE(f[2].find("Access violation at address "), std::string::npos) << f[2];
    EXPECT_NE(f[2].find("Write of address 00000010"), std::string::npos) << f[2];
    EXPECT_EQ(f[3], "main");
    EXPECT_EQ(f[4], "1") << "the notification runs on the faulting thread";
  }
  EXPECT_TRUE(Starting(run.Trace, "toolkit|").empty()) << "the library handled it: the toolkit shows nothing";
  // One report, counted twice; the class, the message and the registers in it.
  ASSERT_TRUE(run.LogExists);
  EXPECT_EQ(Count(run.Log, "2.5 Type"), 1u);
  EXPECT_NE(run.Log.find("EAccessViolation"), std::string::npos);
  EXPECT_NE(run.Log.find("Write of address"), std::string::npos);
  EXPECT_NE(run.Log.find("2.8 Count         : 2"), std::string::npos) << run.Log;
  const auto f = Fields(events[0]);
  const unsigned long eip = std::stoul(f[6].substr(4));
  EXPECT_NE(run.Log.find("EIP: " + Hex8(eip)), std::string::npos) << "registers as at the fault";
  EXPECT_NE(run.Log.find("<-- EXCEPTION"), std::string::npos) << "the listing around the fault";
  EXPECT_NE(run.Log.find("4.1 Form Class   : THostForm"), std::string::npos) << "the active control";
  EXPECT_NE(run.Log.find("4.3 Control Class: Button"), std::string::npos);
}

TEST(Handling, AStackOverflowIsReportedAndTheProgramGoesOn) {
  const TRun run = RunHost("default", "stack_overflow");
  EXPECT_EQ(run.ExitCode, 0u);
  const auto events = Starting(run.Events, "exception|");
  ASSERT_EQ(events.size(), 2u) << "the guard page is back for the second overflow";
  EXPECT_EQ(Fields(events[0])[1], "EStackOverflow");
  EXPECT_EQ(Fields(events[1])[1], "EStackOverflow");
  EXPECT_NE(run.Log.find("EStackOverflow"), std::string::npos);
}

TEST(Handling, AbortIsNeverReported) {
  const TRun run = RunHost("default", "abort");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_TRUE(run.Events.empty());
  EXPECT_FALSE(run.LogExists);
}

TEST(Handling, AnExceptionOrAFaultOfANotificationHandlerStartsNoSecondReport) {
  for (const char* scenario : {"handler_throws", "handler_faults"}) {
    SCOPED_TRACE(scenario);
    const TRun run = RunHost("default", scenario);
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(Starting(run.Events, "exception|").size(), 1u);
    EXPECT_EQ(Count(run.Log, "2.5 Type"), 1u);
    EXPECT_EQ(Starting(run.Events, "action|"), (std::vector<std::string>{"action|2", "action|3"}))
        << "the handling went on to the log";
  }
}

TEST(Handling, AnExceptionEscapingAThreadIsReportedOnceFromItsRaise) {
  const TRun run = RunHost("default", "thread_escape");
  EXPECT_EQ(run.ExitCode, 0u);
  const auto events = Starting(run.Events, "exception|");
  ASSERT_EQ(events.size(), 1u);
  const auto f = Fields(events[0]);
  ASSERT_GE(f.size(), 7u) << events[0];
  EXPECT_EQ(f[1], "EThreadFailure");
  EXPECT_EQ(f[3], "other");
  // The saved stack position lies inside the throwing function's frame.
  const auto frame = Starting(run.Trace, "throw_frame|");
  ASSERT_EQ(frame.size(), 1u);
  const auto bounds = Fields(frame[0]);
  const unsigned long local = std::stoul(bounds[1]), framePointer = std::stoul(bounds[2]);
  const unsigned long esp = std::stoul(f[5].substr(4));
  EXPECT_LE(esp, local);
  EXPECT_LT(local, framePointer);
  EXPECT_LT(esp, framePointer);
  EXPECT_EQ(Starting(run.Trace, "thread_exit|"), std::vector<std::string>{"thread_exit|1"});
  EXPECT_EQ(Count(run.Log, "EThreadFailure"), 1u);
}

TEST(Handling, CaughtByTheProgramIsNotReportedUncaughtIsBeforeTheEnd) {
  const TRun caught = RunHost("default", "caught");
  EXPECT_EQ(caught.ExitCode, 0u);
  EXPECT_TRUE(caught.Events.empty());
  EXPECT_EQ(Starting(caught.Trace, "caught"), (std::vector<std::string>{"caught", "caught"}));
  EXPECT_FALSE(caught.LogExists);

  const TRun uncaught = RunHost("default", "uncaught");
  EXPECT_EQ(uncaught.ExitCode, 1u);
  const auto events = Starting(uncaught.Events, "exception|");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Fields(events[0])[1], "EBase");
  EXPECT_EQ(Fields(events[0])[2], "nothing catches this");
  EXPECT_EQ(Count(uncaught.Log, "nothing catches this"), 1u);
}

TEST(Handling, WithTheOptionACaughtExceptionIsReportedOncePerThreadAsHandled) {
  const TRun run = RunHost("caught", "caught");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(Starting(run.Trace, "caught"), (std::vector<std::string>{"caught", "caught"}));
  EXPECT_TRUE(Starting(run.Events, "exception|").empty()) << "only the handled-exception notification";
  EXPECT_EQ(Starting(run.Events, "handled|"), std::vector<std::string>{"handled|EBase|caught by the program|main"});
  EXPECT_EQ(Count(run.Log, "caught by the program"), 1u);
}

TEST(Handling, FiltersSwallowByBaseClassOrLeaveItToTheToolkit) {
  const TRun swallowed = RunHost("filters", "filter_swallow");
  EXPECT_EQ(swallowed.ExitCode, 0u);
  EXPECT_TRUE(swallowed.Events.empty());
  EXPECT_TRUE(Starting(swallowed.Trace, "toolkit|").empty());
  EXPECT_FALSE(swallowed.LogExists);

  const TRun passed = RunHost("filters", "filter_runtime");
  EXPECT_EQ(passed.ExitCode, 0u);
  EXPECT_TRUE(passed.Events.empty());
  EXPECT_EQ(Starting(passed.Trace, "toolkit|"), std::vector<std::string>{"toolkit|left to the toolkit"});
}

TEST(Handling, ANonClassThrowIsAnExceptionWithoutClass) {
  const TRun run = RunHost("default", "non_class");
  EXPECT_EQ(run.ExitCode, 0u);
  const auto events = Starting(run.Events, "exception|");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Fields(events[0])[1], "");
  EXPECT_TRUE(run.LogExists);
}

TEST(Handling, NotificationHandlersCancelTheReportOrTheDialog) {
  // Handle false: no log, no further step; the exception goes on to the toolkit.
  const TRun cancelled = RunHost("default", "handle_false");
  EXPECT_EQ(cancelled.ExitCode, 0u);
  EXPECT_EQ(Starting(cancelled.Events, "exception|").size(), 1u);
  EXPECT_TRUE(Starting(cancelled.Events, "action|").empty());
  EXPECT_FALSE(cancelled.LogExists);
  EXPECT_EQ(Starting(cancelled.Trace, "toolkit|").size(), 1u);

  // Execute false before the dialog: nothing is shown (the run ends on its own), the
  // report is still stored.
  const TRun noDialog = RunHost("dialog", "execute_false");
  EXPECT_EQ(noDialog.ExitCode, 0u);
  const auto actions = Starting(noDialog.Events, "action|");
  EXPECT_EQ(actions, (std::vector<std::string>{"action|0", "action|2", "action|3"}));
  EXPECT_EQ(Count(noDialog.Log, "2.5 Type"), 1u);
}

TEST(Handling, TheErrorLimitRestartsTheProgram) {
  const TRun run = RunHost("restart", "restart");
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_EQ(Starting(run.Events, "exception|").size(), 3u);
  EXPECT_EQ(Count(run.Log, "2.5 Type"), 3u) << "without duplicate counting every report is stored";
  // The new process writes into the same folder; give it a moment to start.
  std::vector<std::string> trace;
  for (int i = 0; i < 300; ++i) {
    trace = ReadLines(run.Folder + "\\trace.txt");
    if (!Starting(trace, "restarted").empty()) break;
    Sleep(100);
  }
  EXPECT_EQ(Starting(trace, "restarted").size(), 1u);
  EXPECT_EQ(Starting(trace, "started|restart").size(), 2u);
}

TEST(Handling, WithoutActivationOrWithoutDataTheToolkitHandlesEverything) {
  const TRun inactive = RunHost("default", "inactive");
  EXPECT_EQ(inactive.ExitCode, 0u);
  EXPECT_TRUE(inactive.Events.empty());
  ASSERT_EQ(Starting(inactive.Trace, "toolkit|").size(), 1u);
  EXPECT_NE(Starting(inactive.Trace, "toolkit|")[0].find("Access violation"), std::string::npos);
  EXPECT_FALSE(inactive.LogExists);

  const TRun noData = RunHost("nodata", "click_av");
  EXPECT_EQ(noData.ExitCode, 0u);
  EXPECT_EQ(Starting(noData.Trace, "library|"), std::vector<std::string>{"library|inactive"});
  EXPECT_TRUE(noData.Events.empty());
  EXPECT_EQ(Starting(noData.Trace, "toolkit|").size(), 2u);
}

TEST(Handling, AnExceptionOfAStaticObjectBeforeMainIsReported) {
  // Before main the host has set no handler and no log folder: the report goes to the
  // log beside the program.
  const std::string log = WindowsPath(std::string(CV_HOST_DIR) + "/corvane_host_default.cvf");
  std::remove(log.c_str());
  SetEnvironmentVariableA("CV_HOST_THROW_BEFORE_MAIN", "1");
  const TRun run = RunHost("default", "caught");
  SetEnvironmentVariableA("CV_HOST_THROW_BEFORE_MAIN", nullptr);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Trace.empty()) << "main never ran";
  const std::string text = ReadText(log);
  EXPECT_EQ(Count(text, "2.5 Type"), 1u);
  EXPECT_NE(text.find("thrown by a static object before main"), std::string::npos);
  std::remove(log.c_str());
}

TEST(Handling, ADamagedLogIsKeptAsideAndTheReportStillWritten) {
  const std::string folder = RunFolder("default", "click_av_damaged_log");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::string garbage(3000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7 + 3);
  {
    std::ofstream out(folder + "\\corvane_host_default.cvf", std::ios::binary);
    out << garbage;
  }
  // The scenario name names the folder; the host runs the click scenario in it.
  const TRun run = RunHost("default", "click_av_damaged_log", true);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(Starting(run.Events, "exception|").size(), 2u);
  EXPECT_EQ(Count(run.Log, "2.5 Type"), 1u);
  EXPECT_EQ(ReadText(folder + "\\corvane_host_default.cvf.damaged"), garbage);
}

TEST(Handling, ADamagedDataResourceLeavesTheLibraryInactive) {
  // A copy of the host whose CVDATA cannot be inflated.
  const std::string dir = CV_HOST_DIR;
  std::string bytes = ReadText(WindowsPath(dir + "/corvane_host_default.exe"));
  const std::string magic("\x10\xAB\x0F\x10", 4);
  // The last one: the magic also stands in the code that checks it and in the DWARF.
  const std::size_t at = bytes.rfind(magic);
  ASSERT_NE(at, std::string::npos);
  // Past the header (magic, version, build time, two leak bytes: 16), the symbol table
  // (4 + 2 * 9) and the block length (4): the compressed options.
  for (std::size_t i = at + 42; i < at + 120 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  {
    std::ofstream out(WindowsPath(dir + "/corvane_host_damaged.exe"), std::ios::binary);
    out << bytes;
  }
  const TRun run = RunHost("damaged", "click_av");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(Starting(run.Trace, "library|"), std::vector<std::string>{"library|inactive"});
  EXPECT_TRUE(run.Events.empty());
  EXPECT_EQ(Starting(run.Trace, "toolkit|").size(), 2u) << "the program goes on, the toolkit shows the faults";
}

TEST(Handling, AFrozenMainWindowIsReportedOnceWithTheMainThreadsPlace) {
  const TRun run = RunHost("freeze", "freeze");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(Starting(run.Trace, "paints|").size(), 1u) << "the program went on after the freeze";
  const auto events = Starting(run.Events, "exception|");
  ASSERT_EQ(events.size(), 1u) << "blocked past the time-out: one report";
  const auto f = Fields(events[0]);
  ASSERT_GE(f.size(), 7u);
  EXPECT_EQ(f[1], "EFrozenApplication");
  EXPECT_EQ(f[2], "The application seems to be frozen.");
  EXPECT_EQ(f[3], "main");
  const auto spin = Starting(run.Trace, "spin_function|");
  ASSERT_EQ(spin.size(), 1u);
  const unsigned long start = std::stoul(Fields(spin[0])[1]);
  const unsigned long eip = std::stoul(f[6].substr(4));
  EXPECT_GE(eip, start) << "the main thread was inside the spinning function";
  EXPECT_LT(eip, start + 1024);
  EXPECT_NE(run.Log.find("EFrozenApplication"), std::string::npos);

  const TRun answering = RunHost("freeze", "answering");
  EXPECT_EQ(answering.ExitCode, 0u);
  EXPECT_EQ(Starting(answering.Trace, "closed").size(), 1u);
  EXPECT_TRUE(answering.Events.empty()) << "a window that answers is no freeze";
}

// The program ends while a report is made on another thread, and that report waits
// for the lock the runtime holds while the program ends: the end must not wait for it
// for good.
TEST(Handling, AProgramEndsWhileAReportWaitsForTheExitLock) {
  const TRun run = RunHost("default", "exit_while_handling");
  EXPECT_EQ(run.ExitCode, 0u) << "99: the host did not end";
  EXPECT_EQ(Starting(run.Trace, "handling").size(), 1u);
  EXPECT_EQ(Starting(run.Trace, "returning").size(), 1u);
  EXPECT_TRUE(Starting(run.Trace, "registered").empty()) << "the report was left to the end of the process";
}

TEST(Handling, TheWindowKeepsPaintingWhileASlowHandlerRuns) {
  const TRun run = RunHost("default", "paint");
  EXPECT_EQ(run.ExitCode, 0u);
  const auto paints = Starting(run.Trace, "paints_during|");
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_GT(std::stoi(Fields(paints[0])[1]), 0) << "WM_PAINT dispatched by the wait loop";
}

// Wine checks its heap as Windows does for a program whose GlobalFlag asks for it:
// freed blocks are filled with a pattern and a block's tail is checked when it is
// freed. A thread that ends (the report's worker, a thread whose exception escaped)
// must touch nothing already freed; without the checks such a use goes unseen until
// the heap hands the block out again, and then corrupts it.
class THeapCheckingFor {
 public:
  explicit THeapCheckingFor(const std::string& exeName)
      : key_("Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + exeName) {
    constexpr DWORD kTailAndFreeChecks = 0x10 | 0x20;
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot create " << key_;
        continue;
      }
      RegSetValueExA(key, "GlobalFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kTailAndFreeChecks),
                     sizeof kTailAndFreeChecks);
      RegCloseKey(key);
    }
  }
  ~THeapCheckingFor() {
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), view, 0);
  }

 private:
  std::string key_;
};

TEST(Handling, EndingThreadsTouchNothingFreedUnderHeapChecking) {
  const struct {
    const char* Options;
    const char* Scenario;
  } cases[] = {{"default", "click_av"}, {"default", "thread_escape"}, {"caught", "caught"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Options) + " " + c.Scenario);
    const std::string name = std::string("heapcheck_") + c.Options + "_" + c.Scenario;
    const std::string folder = RunFolder("heapcheck", std::string(c.Options) + "_" + c.Scenario);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    const std::string exe = folder + "\\" + name + ".exe";
    std::filesystem::copy_file(WindowsPath(std::string(CV_HOST_DIR) + "/corvane_host_" + c.Options + ".exe"), exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    THeapCheckingFor checks(name + ".exe");
    const TRun run = RunProgram(exe, c.Scenario, folder);
    EXPECT_EQ(run.ExitCode, 0u) << "0xC0000005 or a hang: freed memory was used";
    EXPECT_TRUE(run.LogExists);
  }
}

}  // namespace
