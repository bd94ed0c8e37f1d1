// The handling's steps over a fake of the live system: which steps run for a set of
// options, in what order, what the record holds after them, and what reaches the
// system (notifications, the dialog, the log, the delivery, the final action). The
// log is a real file in a folder of the test's own; everything else of the live
// system is a fake here, since no process faults in this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionLog/handling/Handling.h"

namespace {

using cv::THandling;
using cv::TReportAppKind;

// The same address is written in the exception's message in SetUp, and the notification test
// expects the record to carry it back as a pointer.
constexpr std::uint32_t kFaultAddress = 0x00401234;
// MainThreadId answers this id, so a fault that arrives with ThreadId 0 is handled as this
// thread's; the sequence cases expect "HoldThreads 77", and TraceStacks checks it.
constexpr std::uint32_t kThread = 77;
// Only the last entry of the fake stack is on this thread, so the report gets two thread rows, one
// per thread of the stack.
constexpr std::uint32_t kOtherThread = 78;

// Thrown by the fake's Terminate, which must not return.
struct TTerminated {
  // Keeps the action Terminate was given; throwing it is what lets RunOne's callers see that the
  // handling ended the program instead of returning.
  std::uint8_t Action;
};

// Saving succeeds, but PNG encoding fails and the captured area is empty: just enough for the
// capture and save steps to run with no screen.
class TFakeShot final : public cv::TScreenshot {
 public:
  bool EncodePNG(std::string&) const override { return false; }
  bool Save(const std::string&) const override { return true; }
  cv::TCapturedArea Area() const override { return {}; }
};

// Its destructor appends "ReleaseThreads" to the host's calls, so a test can see where the
// handling let go of the threads it held.
class THeld final : public cv::THeldResource {
 public:
  // Keeps a reference to the host's call list, which must stay valid for as long as this object is
  // held.
  explicit THeld(std::vector<std::string>& calls) : calls_(calls) {}
  ~THeld() override { calls_.push_back("ReleaseThreads"); }

 private:
  std::vector<std::string>& calls_;
};

// Every override either answers with fixed data or appends a short name to Calls (some do both),
// so a test can check the order of what reached the system and what never did.
class TFakeHost final : public cv::THandlingHost {
 public:
  // Points the log at a file in the test's own folder, shows no dialog and collects nothing extra,
  // so each case starts from the plainest handling.
  explicit TFakeHost(const std::string& folder) : folder_(folder) {
    Running.SetLogFolder(folder + "/prog.cvf");
    Running.SetDialogType(0);
    Running.SetLogOptions(0);  // each case names what it wants collected
    Running.SetSaveLogFile(true);
  }

  // The options the handling reads through RunningOptions; tests change them before RunOne, and a
  // handler's change through the record leaves them as they were.
  cv::TCorvaneModuleOptions Running{"C:\\prog\\prog.exe", false};
  // Outlives each handling, so the error count, the recent errors, the screenshot choice and the
  // user's address carry from one RunOne to the next.
  cv::TRunRecord RunRecord;
  TReportAppKind Kind = TReportAppKind::Desktop;
  // Answered by IsHandlingWorker.
  bool Worker = true;
  // NotifyException answers its negation, so setting it makes the exception handler cancel the
  // report.
  bool CancelReport = false;
  // What the user does in the dialog.
  std::function<void(cv::TPresentation&)> User;
  // A handler of the exception notification (before it answers).
  std::function<void(cv::TCorvaneExceptionRecord&)> OnException;

  std::vector<std::string> Calls;  // what reached the system, in order
  std::vector<std::string> Steps;  // the steps that ran
  // Each delivery job with whether it went to a send thread; kept so a test can read the job after
  // the handling is gone.
  std::vector<std::pair<std::unique_ptr<cv::TDeliveryJob>, bool>> Jobs;
  cv::TCorvaneExceptionRecord SeenRecord;  // the record as the notification saw it
  std::size_t SeenStackSize = 0, SeenModules = 0;
  std::string SeenFirstProc;

  cv::TRunRecord& Run() override { return RunRecord; }
  const cv::TCorvaneModuleOptions& RunningOptions() override { return Running; }
  std::string ModuleFileName() override { return "C:\\prog\\prog.exe"; }
  // The local time is fixed; the job's ExceptionTime string is checked against these fields. Ticks
  // grow by 60000 for each error already counted: with counts 0, 1 and 2 they are 1000000, 1060000
  // and 1120000, which the error-rate test treats as a minute a report.
  cv::TMoment Now() override {
    cv::TMoment m;
    m.Local = cv::TLocalTime{2026, 12, 13, 0, 9, 4, 3};
    m.Ticks = 1000000 + 60000 * static_cast<std::uint64_t>(RunRecord.ErrorCount);
    return m;
  }
  std::uint32_t MainThreadId() override { return kThread; }
  TReportAppKind ProgramKind() override { return Kind; }
  bool IsHandlingWorker() override { return Worker; }
  cv::TPlatform& Files() override { return cv::SystemPlatform(); }
  void Warning(cv::TCorvaneErrorCode, const std::string& component, const std::string&) override {
    Calls.push_back("Warning " + component);
  }

  void DropChangedModules() override { Calls.push_back("DropChangedModules"); }
  // Records which thread the handling asks to hold; the returned THeld marks the release when the
  // handling destroys it.
  std::unique_ptr<cv::THeldResource> HoldThreads(std::uint16_t, std::uint32_t thread) override {
    Calls.push_back("HoldThreads " + std::to_string(thread));
    return std::make_unique<THeld>(Calls);
  }
  cv::TCorvaneStackList TraceStacks(const cv::TCurrentException& exception, std::uint8_t) override {
    Calls.push_back("TraceStacks");
    EXPECT_EQ(exception.ThreadId, kThread);
    cv::TCorvaneStackList stack;
    stack.push_back(cv::TCVLocationInfo::Entry(exception.Address, kThread, 1, 1, cv::dlLine));
    stack.back().UnitName = "main.cpp";
    stack.back().ProcName = "FaultHere";
    stack.back().Line = 42;
    stack.push_back(cv::TCVLocationInfo::Entry(0x00401500, kThread, 1, 0, cv::dlLine));
    stack.back().UnitName = "main.cpp";
    stack.back().ProcName = "WinMain";
    stack.back().Line = 60;
    stack.push_back(cv::TCVLocationInfo::Entry(0x00402000, kOtherThread, 0, 0));
    return stack;
  }
  std::unique_ptr<cv::TScreenshot> CaptureScreenshot(const cv::TScreenshotMoment&) override {
    Calls.push_back("CaptureScreenshot");
    return std::make_unique<TFakeShot>();
  }
  bool SaveScreenshot(const cv::TScreenshot* shot, const std::string&) override {
    // A null shot records the removal of a stale picture instead of a save; the answer is whether
    // a picture was written.
    Calls.push_back(shot != nullptr ? "SaveScreenshot" : "RemoveStaleScreenshot");
    return shot != nullptr;
  }
  void RefreshModulesAndProcesses() override { Calls.push_back("RefreshModulesAndProcesses"); }
  cv::TModuleFacts ProgramFacts() override { return {"C:\\prog\\prog.exe", "prog.exe", "1.2.3.4", "The program"}; }
  cv::TModuleFacts ModuleFactsAt(std::uint32_t) override { return ProgramFacts(); }
  void FillSystemFacts(cv::TReportGeneral& g, const cv::TModuleFacts&, const cv::TMoment&) override {
    g.ComputerName = "TESTBOX";
  }
  // The class goes into the report's FormClass, which the record test checks.
  std::pair<std::string, std::string> ForegroundForm() override { return {"TMainForm", "Kalo"}; }
  // Two modules, which is what SeenModules and the report's module list are expected to count.
  void FillModulesAndProcesses(cv::TReportData& data) override {
    cv::TReportModule m;
    m.Handle = 0x00400000;
    m.Name = "prog.exe";
    data.Modules.push_back(m);
    m.Handle = 0x7C800000;
    m.Name = "kernel32.dll";
    data.Modules.push_back(m);
  }
  // Only kThread is flagged as the main thread.
  cv::TReportThread ThreadRow(std::uint32_t threadId) override {
    cv::TReportThread row;
    row.ThreadId = threadId;
    row.IsMainThread = threadId == kThread;
    return row;
  }
  void FillMachineState(cv::TReportData&, const cv::TCurrentException&, const cv::TCorvaneModuleOptions&) override {
    Calls.push_back("FillMachineState");
  }
  void SetVariable(const char*, const std::string&) override {}

  // The handler runs first and the record is copied after it, so SeenRecord shows any change the
  // handler made; answering false cancels the report, and that case ends after the Notify step
  // with result 1.
  bool NotifyException(cv::TCorvaneExceptionRecord& record, bool) override {
    Calls.push_back("NotifyException");
    if (OnException) OnException(record);
    SeenRecord = record;
    if (record.CallStack != nullptr) {
      SeenStackSize = record.CallStack->size();
      if (!record.CallStack->empty()) SeenFirstProc = record.CallStack->front().ProcName;
    }
    if (record.ModulesList != nullptr) SeenModules = record.ModulesList->size();
    return !CancelReport;
  }
  // NotifyAction always lets the action go ahead; NotifyError always answers false.
  bool NotifyAction(cv::TCorvaneExceptionRecord&, std::uint8_t action) override {
    Calls.push_back("NotifyAction " + std::to_string(action));
    return true;
  }
  bool NotifyError(cv::TCorvaneExceptionRecord&, std::uint8_t action) override {
    Calls.push_back("NotifyError " + std::to_string(action));
    return false;
  }
  // This line is what the record test looks for as "Build" in the report text.
  void RequestCustomData(cv::TCorvaneExceptionRecord&, std::vector<std::string>& lines) override {
    lines.push_back("Build=nightly");
  }

  // Records the dialog type the presentation asked for and lets User make the choices; the type is
  // then set to none.
  void ShowReport(cv::TPresentation& presentation, cv::TCorvaneExceptionRecord&) override {
    Calls.push_back("ShowReport " + std::to_string(presentation.Choices->DialogType));
    if (User) User(presentation);
    presentation.Choices->DialogType = cv::DialogKind::None;
  }
  // The reproduce answer is fixed, so the record test can find "clicked twice" in both the report
  // text and the log.
  std::optional<std::string> AskReproduce(const cv::TCorvaneModuleOptions&) override {
    Calls.push_back("AskReproduce");
    return std::string("clicked twice");
  }
  void AnswerWithErrorPage(const cv::TCorvaneModuleOptions&, const std::string& message, const std::string&,
                           std::uint32_t) override {
    Calls.push_back("ErrorPage " + message);
  }
  void WriteToStandardOutput(const std::string&) override { Calls.push_back("StandardOutput"); }
  void CopyToClipboard(const std::string&) override { Calls.push_back("CopyToClipboard"); }

  // A report's own folder is the send1 subfolder of the test folder; otherwise the folder itself.
  std::string ReportFilesFolder(bool ownFolder) override { return folder_ + (ownFolder ? "/send1/" : "/"); }
  bool SaveLastHtmlPage(const std::string&, std::uint32_t) override {
    Calls.push_back("SaveLastHtmlPage");
    return true;
  }
  // No dump is ever written; the empty name stands for none.
  std::string WriteReportDump(const cv::TCurrentException&, const std::string&, cv::TCorvaneModuleOptions&) override {
    return std::string();
  }
  std::string ComputerName() override { return "TESTBOX"; }
  // Keeps the job itself so a test can inspect what the delivery would get.
  void Deliver(std::unique_ptr<cv::TDeliveryJob> job, bool separateThread) override {
    Calls.push_back(separateThread ? "Deliver on a send thread" : "Deliver");
    Jobs.emplace_back(std::move(job), separateThread);
  }
  // Throws instead of returning, so no step after the final action runs; a case with an empty
  // LastStep expects this.
  void Terminate(std::uint8_t action) override {
    Calls.push_back("Terminate " + std::to_string(action));
    throw TTerminated{action};
  }
  // Fills Steps with each step's name as it finishes; the sequence test compares them with a
  // prefix of the step table.
  void AfterStep(std::string_view step, const THandling&) override { Steps.emplace_back(step); }

 private:
  std::string folder_;
};

class HandlingSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and test name make the folder the test's own; removing it first clears
    // anything an earlier run left.
    folder_ = (std::filesystem::temp_directory_path() /
               ("cv_steps_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    host_ = std::make_unique<TFakeHost>(folder_);
    exception_.Description.ClassName = "EAccessViolation";
    exception_.Description.Message = "Access violation at address 00401234. Write of address 00000010.";
    exception_.Address = kFaultAddress;
    exception_.ThreadId = 0;  // the main thread's, as the handler entry leaves a fault of start-up
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs one handling; the record stays for the checks.
  std::uint8_t RunOne(std::uint8_t displayMode = cv::DisplayMode::Automatic,
                      std::uint8_t handlingMode = cv::HandlingMode::Ordinary) {
    // Each run gets a fresh THandling, while the host and its RunRecord stay, which is how the
    // tests across handlings see duplicates, the error rate and remembered choices.
    handling_ = std::make_unique<THandling>(exception_, displayMode, handlingMode);
    return cv::RunHandlingSteps(*handling_, *host_);
  }
  // Reads the whole log byte for byte; a missing file gives an empty string, which the handler
  // test reads as no log written.
  std::string LogText() const {
    std::FILE* f = std::fopen(LogFile().c_str(), "rb");
    if (f == nullptr) return std::string();
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
  }
  // Empty until a handling has run.
  std::string LogFile() const { return handling_ ? handling_->LogFile : std::string(); }
  cv::TCorvaneModuleOptions& Options() { return host_->Running; }
  bool Called(const std::string& what) const {
    return std::find(host_->Calls.begin(), host_->Calls.end(), what) != host_->Calls.end();
  }

  std::string folder_;
  std::unique_ptr<TFakeHost> host_;
  cv::TCurrentException exception_;
  std::unique_ptr<THandling> handling_;
};

std::vector<std::string> AllSteps() {
  std::vector<std::string> names;
  for (const cv::THandlingStepInfo& s : cv::HandlingStepTable()) names.emplace_back(s.Name);
  return names;
}

// The table's names from the first up to and including last; a name not in the table gives them
// all. With "ApplyFilters" it ends at that step.
std::vector<std::string> StepsUpTo(const std::string& last) {
  std::vector<std::string> names;
  for (const std::string& s : AllSteps()) {
    names.push_back(s);
    if (s == last) break;
  }
  return names;
}

// ---------------------------------------------------------------- the sequence

TEST(HandlingStepTable, NamesEveryStepOnceWithItsSection) {
  const std::vector<cv::THandlingStepInfo>& table = cv::HandlingStepTable();
  // Fifteen steps, starting with Begin in section 1 and ending with FinalAction in section 18.
  ASSERT_EQ(table.size(), 15u);
  EXPECT_STREQ(table.front().Name, "Begin");
  EXPECT_STREQ(table.front().Section, "1");
  EXPECT_STREQ(table.back().Name, "FinalAction");
  EXPECT_STREQ(table.back().Section, "18");
  std::vector<std::string> names = AllSteps();
  // After sorting, any repeated name would sit next to its twin, so adjacent_find reaching the end
  // proves each name is unique.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Each option set: the steps that run, the host calls that must (and must not) come,
// and the result.
struct TSequenceCase {
  const char* Name;
  std::function<void(TFakeHost&)> Setup;
  // An empty LastStep means the case must end through the fake's Terminate, and then neither the
  // result nor the steps are checked.
  std::string LastStep;  // the handling ends after it
  std::uint8_t Result;
  std::vector<std::string> Calls;     // in this order, among the others
  std::vector<std::string> NotCalls;  // never
};

// Joins with " | " between items: {"a","b"} gives "a | b"; used only in failure messages.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

TEST_F(HandlingSteps, OptionSetsRunTheirStepsInOrder) {
  // The action notifications the cases expect, built with the same text NotifyAction records.
  const std::string SaveBefore = "NotifyAction " + std::to_string(cv::ExceptionAction::SaveLogBefore);
  const std::string SaveAfter = "NotifyAction " + std::to_string(cv::ExceptionAction::SaveLogAfter);
  const std::string DialogBefore = "NotifyAction " + std::to_string(cv::ExceptionAction::ShowDialogBefore);
  const std::string DialogAfter = "NotifyAction " + std::to_string(cv::ExceptionAction::ShowDialogAfter);
  const std::string TerminateBefore = "NotifyAction " + std::to_string(cv::ExceptionAction::TerminateBefore);
  // Makes a setup that adds a filter for EAccessViolation with the given action and turns filters
  // on.
  const auto ignoreFilter = [](std::uint8_t action) {
    return [action](TFakeHost& h) {
      cv::TExceptionFilter f;
      f.ExceptionClassName = "EAccessViolation";
      f.ActionType = action;
      h.Running.Filters().Add(f);
      h.Running.SetUseFilters(true);
    };
  };
  const TSequenceCase cases[] = {
      {"no dialog, log only", [](TFakeHost&) {}, "FinalAction", 0,
       {"DropChangedModules", "HoldThreads 77", "TraceStacks", "NotifyException", SaveBefore, SaveAfter,
        "ReleaseThreads"},
       {"CaptureScreenshot", "ShowReport 3", "Deliver", "RefreshModulesAndProcesses", "FillMachineState"}},
      {"a filter that ignores ends after the filters", ignoreFilter(cv::TExceptionFilter::atIgnore), "ApplyFilters", 0,
       {"HoldThreads 77", "ReleaseThreads"}, {"TraceStacks", "NotifyException", SaveBefore}},
      {"a filter that hands it to the runtime ends there too", ignoreFilter(cv::TExceptionFilter::atRuntime),
       "ApplyFilters", 1, {}, {"TraceStacks", "NotifyException"}},
      {"a handler that cancels ends after the notification",
       [](TFakeHost& h) { h.CancelReport = true; }, "Notify", 1, {"TraceStacks", "NotifyException"},
       {SaveBefore, "Deliver"}},
      {"the detailed dialog, modules and the CPU",
       [](TFakeHost& h) {
         h.Running.SetDialogType(3);
         h.Running.SetLogOptions(static_cast<std::uint8_t>((1u << cv::LogOption::ModulesAndProcesses) |
                                                           (1u << cv::LogOption::AssemblerAndCpu)));
       },
       "FinalAction", 0,
       {"TraceStacks", "CaptureScreenshot", "RefreshModulesAndProcesses", "FillMachineState", "NotifyException",
        DialogBefore, "ShowReport 3", DialogAfter, SaveBefore},
       {"Deliver", "ErrorPage"}},
      {"no log file", [](TFakeHost& h) { h.Running.SetSaveLogFile(false); }, "FinalAction", 0, {"NotifyException"},
       {SaveBefore, SaveAfter}},
      {"a web server answers with the page, never a dialog",
       [](TFakeHost& h) {
         h.Kind = TReportAppKind::WebServer;
         h.Running.SetDialogType(3);
       },
       "FinalAction", 0, {DialogBefore, "ErrorPage Access violation at address 00401234. Write of address 00000010.",
                          DialogAfter},
       {"ShowReport 3"}},
      {"a console program writes the report out",
       [](TFakeHost& h) {
         h.Kind = TReportAppKind::Console;
         h.Running.SetDialogType(1);
       },
       "FinalAction", 0, {DialogBefore, "StandardOutput", DialogAfter}, {"ShowReport 1"}},
      {"sending inline", [](TFakeHost& h) { h.Running.SetEmailSendMode(1); }, "FinalAction", 0,
       {"NotifyException", SaveAfter, "Deliver"}, {"Deliver on a send thread"}},
      {"sending on a send thread waits for the final action",
       [](TFakeHost& h) {
         h.Running.SetEmailSendMode(1);
         h.Running.SetSendOptions(static_cast<std::uint16_t>(1u << cv::SendOption::SeparateThread));
       },
       "FinalAction", 0, {SaveAfter, "Deliver on a send thread"}, {"Deliver"}},
      {"a filter's terminate, confirmed, ends the program",
       [](TFakeHost& h) {
         cv::TExceptionFilter f;
         // Filters on the base class; it matches because each case gives the exception the
         // ancestor "Exception".
         f.ExceptionClassName = "Exception";
         f.TerminateAction = cv::TExceptionFilter::taRestart;
         h.Running.Filters().Add(f);
         h.Running.SetUseFilters(true);
       },
       "", 0, {SaveAfter, TerminateBefore, "Terminate 2"}, {}},
  };
  // Each case gets a fresh host and an emptied folder, so no count, choice or log carries from one
  // case to the next.
  for (const TSequenceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    host_ = std::make_unique<TFakeHost>(folder_);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    exception_.Description.Ancestors = {"Exception"};
    c.Setup(*host_);
    // 0xFF only marks that nothing was returned; it is compared only when the case did not
    // terminate.
    std::uint8_t result = 0xFF;
    bool terminated = false;
    try {
      result = RunOne();
    } catch (const TTerminated&) {
      terminated = true;
    }
    if (c.LastStep.empty()) {
      EXPECT_TRUE(terminated);
    } else {
      EXPECT_FALSE(terminated);
      EXPECT_EQ(result, c.Result);
      EXPECT_EQ(host_->Steps, StepsUpTo(c.LastStep));
    }
    // The expected calls in their order.
    auto at = host_->Calls.begin();
    // Each search starts where the last match was, so the expected calls must appear in this
    // relative order, while other calls may come between them.
    for (const std::string& call : c.Calls) {
      at = std::find(at, host_->Calls.end(), call);
      EXPECT_NE(at, host_->Calls.end()) << "no " << call << " in order in: " << Joined(host_->Calls);
      if (at == host_->Calls.end()) break;
    }
    // A call listed here must not appear anywhere in the list, whatever its position.
    for (const std::string& call : c.NotCalls) EXPECT_FALSE(Called(call)) << call << " in: " << Joined(host_->Calls);
  }
}

// Even with an ignoring filter and an error limit of one, a capture-only handling runs every step,
// holds no thread, never terminates and still writes the log.
TEST_F(HandlingSteps, CaptureOnlyHoldsNoThreadsAppliesNoFilterAndNeverTerminates) {
  cv::TExceptionFilter f;
  f.ExceptionClassName = "EAccessViolation";
  f.ActionType = cv::TExceptionFilter::atIgnore;
  Options().Filters().Add(f);
  Options().SetUseFilters(true);
  Options().SetErrorsAction(1);
  Options().SetErrorsLimit(1);
  EXPECT_EQ(RunOne(cv::DisplayMode::Automatic, cv::HandlingMode::CaptureOnly), 0);
  EXPECT_EQ(host_->Steps, AllSteps());
  EXPECT_FALSE(Called("HoldThreads 77"));
  EXPECT_FALSE(Called("Terminate 1"));
  EXPECT_NE(LogText().find("EAccessViolation"), std::string::npos);
}

// ---------------------------------------------------------------- the record

TEST_F(HandlingSteps, TheRecordHoldsWhatTheStepsLearnt) {
  Options().SetLogOptions(static_cast<std::uint8_t>((1u << cv::LogOption::ModulesAndProcesses) |
                                                    (1u << cv::LogOption::AskReproduce)));
  Options().SetDialogType(3);
  Options().SetEmailSendMode(1);
  // The user chooses to send and opens the details, so the report has a job and the dialog counts
  // as shown.
  host_->User = [](cv::TPresentation& p) {
    p.Choices->SendChosen = true;
    p.DetailedShown = true;
  };
  ASSERT_EQ(RunOne(), 0);
  const THandling& h = *handling_;
  EXPECT_EQ(h.Exception.ThreadId, kThread);  // the main thread stands in for none
  EXPECT_EQ(h.Time.Local.Year, 2026);
  ASSERT_NE(h.Options, nullptr);
  EXPECT_EQ(h.Options->ModuleFileName(), "C:\\prog\\prog.exe");
  EXPECT_EQ(h.Filter, nullptr);
  EXPECT_EQ(h.Message, exception_.Description.Message);
  EXPECT_EQ(h.DialogType, 3);
  ASSERT_EQ(h.Stack.size(), 3u);
  // Four characters, and the same as the identifier computed again from the finished exception and
  // stack.
  EXPECT_EQ(h.ErrorId.size(), 4u);
  EXPECT_EQ(h.ErrorId, cv::ErrorIdentifier(h.Exception, h.Stack));
  EXPECT_EQ(h.ReportData.Threads.size(), 2u);  // one row per thread of the stack
  EXPECT_EQ(h.ReportData.Modules.size(), 2u);
  EXPECT_EQ(h.ReportData.General.FormClass, "TMainForm");
  EXPECT_NE(h.Report.Text.find("EAccessViolation"), std::string::npos);
  EXPECT_NE(h.Report.Text.find("Build"), std::string::npos);  // the custom data
  EXPECT_NE(h.Report.Text.find("clicked twice"), std::string::npos);  // the reproduce text
  EXPECT_TRUE(h.DialogShown);
  EXPECT_TRUE(h.Sending);
  EXPECT_FALSE(h.Screenshot);  // freed before the log is written
  EXPECT_FALSE(h.HeldThreads);
  EXPECT_TRUE(Called("SaveScreenshot"));
  EXPECT_EQ(host_->RunRecord.ErrorCount, 1);
  EXPECT_EQ(LogText().find("clicked twice") != std::string::npos, true);

  // The job is the record's envelope: its own copies, nothing that ends with the
  // handling.
  ASSERT_EQ(host_->Jobs.size(), 1u);
  const cv::TDeliveryJob& job = *host_->Jobs[0].first;
  // The job owns a separate options object, not the handling's.
  EXPECT_NE(job.Options.get(), h.Options.get());
  // The job's record points into the job's own copies of the exception and the report text; the
  // stack and module list are left null.
  EXPECT_EQ(job.Record.ExceptionObject, &job.Exception);
  EXPECT_EQ(job.Record.LogText, &job.ReportText);
  EXPECT_EQ(job.Record.CallStack, nullptr);
  EXPECT_EQ(job.Record.ModulesList, nullptr);
  EXPECT_EQ(job.Input.ReportText, h.Report.Text);
  EXPECT_EQ(job.Input.Tracker.BugId, h.ErrorId);
  // Built from the fake clock's fixed local time.
  EXPECT_EQ(job.Input.ExceptionTime, "20261213090403");
  EXPECT_EQ(job.LogFileName, h.LogFile);
}

TEST_F(HandlingSteps, TheExceptionNotificationSeesTheFaultingFrameAndTheModules) {
  Options().SetLogOptions(static_cast<std::uint8_t>(1u << cv::LogOption::ModulesAndProcesses));
  RunOne();
  const cv::TCorvaneExceptionRecord& r = host_->SeenRecord;
  EXPECT_EQ(r.ExceptionAddress, reinterpret_cast<void*>(static_cast<std::uintptr_t>(kFaultAddress)));
  EXPECT_EQ(r.ExceptionThreadId, kThread);
  // The notification already sees all three traced entries, with the faulting frame first.
  EXPECT_EQ(host_->SeenStackSize, 3u);
  EXPECT_EQ(host_->SeenFirstProc, "FaultHere");
  EXPECT_EQ(host_->SeenModules, 2u);
  ASSERT_NE(r.LogText, nullptr);
  ASSERT_NE(r.ModuleOptions, nullptr);
  EXPECT_NE(r.DialogChoices, nullptr);
}

TEST_F(HandlingSteps, AHandlerMayChangeTheReportsOptions) {
  // A handler that turns the log off for this report only.
  host_->OnException = [](cv::TCorvaneExceptionRecord& r) { r.ModuleOptions->SetSaveLogFile(false); };
  RunOne();
  EXPECT_EQ(LogText(), "");
  EXPECT_TRUE(Options().SaveLogFile());  // the running options are untouched
}

// ---------------------------------------------------------------- across handlings

TEST_F(HandlingSteps, ADuplicateIsNeitherSentNorShownAsNew) {
  // With duplicates counted and sending on, the first report sends one job; the same fault again
  // is marked a duplicate, is not sent, and the job count stays one.
  Options().SetLogOptions(static_cast<std::uint8_t>(1u << cv::LogOption::CountDuplicates));
  Options().SetEmailSendMode(1);
  RunOne();
  EXPECT_FALSE(handling_->Duplicate);
  EXPECT_EQ(host_->Jobs.size(), 1u);
  RunOne();
  EXPECT_TRUE(handling_->Duplicate);
  EXPECT_FALSE(handling_->Sending);
  EXPECT_EQ(host_->Jobs.size(), 1u);
}

TEST_F(HandlingSteps, AHandlerThatEmptiesTheLogMakesTheReportNewAgain) {
  Options().SetLogOptions(static_cast<std::uint8_t>(1u << cv::LogOption::CountDuplicates));
  RunOne();
  const std::string log = LogFile();
  // The handler deletes the first report's log before the second one is judged, and the second
  // report is then expected to count as new.
  host_->OnException = [log](cv::TCorvaneExceptionRecord&) { std::filesystem::remove(log); };
  RunOne();
  EXPECT_FALSE(handling_->Duplicate);
}

TEST_F(HandlingSteps, TheErrorRateTerminatesOnceTheLimitIsReachedInItsMinutes) {
  // A limit of three errors in five minutes: with the clock a minute apart per report, the first
  // two return and the third throws TTerminated; RecentErrors then holds three entries.
  Options().SetErrorsAction(1);
  Options().SetErrorsLimit(3);
  Options().SetErrorsMinutes(5);  // the fake's clock moves a minute a report
  EXPECT_EQ(RunOne(), 0);
  EXPECT_EQ(RunOne(), 0);
  EXPECT_THROW(RunOne(), TTerminated);
  EXPECT_EQ(host_->RunRecord.RecentErrors.size(), 3u);
}

TEST_F(HandlingSteps, TheDialogsChoicesSeedTheNextDialogAndTheAddressStaysForTheRun) {
  Options().SetDialogType(2);
  Options().SetEmailSendMode(1);
  host_->User = [](cv::TPresentation& p) {
    p.Choices->ScreenshotChosen = false;
    // The user drops the screenshot and gives an address; the run record must keep both, so the
    // next dialog is seeded with them.
    p.Choices->ScreenshotDropped = true;
    p.Choices->SendChosen = true;
    p.UserEmail = "a@b.c";
  };
  RunOne();
  // The user dropped the picture: it is neither written nor sent.
  EXPECT_FALSE(Called("SaveScreenshot"));
  ASSERT_EQ(host_->Jobs.size(), 1u);
  EXPECT_FALSE(host_->Jobs[0].first->ScreenshotKept);
  EXPECT_NE(handling_->Report.Text.find("a@b.c"), std::string::npos);
  EXPECT_FALSE(host_->RunRecord.ScreenshotChosen);
  EXPECT_EQ(host_->RunRecord.UserEmail, "a@b.c");

  // Starts true, so reading false afterwards proves the second dialog was seeded from the dropped
  // screenshot.
  bool seeded = true;
  host_->User = [&seeded](cv::TPresentation& p) { seeded = p.Choices->ScreenshotChosen; };
  host_->Calls.clear();
  RunOne();
  EXPECT_FALSE(seeded);
  EXPECT_EQ(handling_->ReportData.General.UserEmail, "a@b.c");
}

TEST_F(HandlingSteps, TheUsersTerminateRequestWaitsForTheSendThread) {
  Options().SetDialogType(3);
  Options().SetEmailSendMode(1);
  // Sending on a send thread, with the user asking to terminate in the dialog.
  Options().SetSendOptions(static_cast<std::uint16_t>(1u << cv::SendOption::SeparateThread));
  host_->User = [](cv::TPresentation& p) {
    p.Choices->SendChosen = true;
    p.Choices->TerminateRequest = 1;
  };
  EXPECT_EQ(RunOne(), 0);
  ASSERT_EQ(host_->Jobs.size(), 1u);
  EXPECT_TRUE(host_->Jobs[0].second);
  // The request travels with the job as TerminateAfter; the handling returns 0 without calling
  // Terminate itself.
  EXPECT_EQ(host_->Jobs[0].first->TerminateAfter, 1);
  EXPECT_FALSE(Called("Terminate 1"));
}

TEST_F(HandlingSteps, ALeakReportShowsItsOwnStackAndNoMachineState) {
  cv::TPresetStack preset;
  // A preset stack with a single entry and one leak row takes the place of tracing.
  preset.Stack.push_back(cv::TCVLocationInfo::Entry(0x00401777, kThread, 1, 1, cv::dlLine));
  preset.Stack.back().ProcName = "Leaker";
  preset.Leaks.push_back(cv::TReportLeak{"Data", 48, 1});
  exception_.Preset = &preset;
  Options().SetLogOptions(static_cast<std::uint8_t>(1u << cv::LogOption::AssemblerAndCpu));
  RunOne();
  // Neither tracing nor machine state is expected, even though the CPU option is on; the report's
  // stack is the preset's one entry, marked as a leak.
  EXPECT_FALSE(Called("TraceStacks"));
  EXPECT_FALSE(Called("FillMachineState"));
  ASSERT_EQ(handling_->ReportData.Stack.size(), 1u);
  EXPECT_TRUE(handling_->ReportData.Stack[0].Leak.has_value());
}

}  // namespace
