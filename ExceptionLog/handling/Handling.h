// The handling of one exception as a short sequence of named steps over one record.
//
// THandling is the record: what the handling was given (the exception, how to show it)
// and everything its steps learn (the options in force, the filter's outcome, the
// stacks, the error identifier, the report, the dialog's choices, the screenshot, the
// times, the duplicate state). It lives on the handling's worker for one handling; the
// delivery job is built from it, and nothing of it is kept process-wide.
//
// The steps reach the live system only through THandlingHost (LiveSystem_win32.cpp is
// the program's; the host build's tests run the steps over a fake), so the sequence,
// the decisions between the steps and what the record holds after each are tested
// without a process to fault. Portable.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/core/manager/ErrorCode.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/manager/NotifyEvents.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"
#include "ExceptionLog/debug/stacks/ThreadStacks.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "ExceptionLog/send/delivery/Delivery.h"
#include "ExceptionLog/send/screenshot/Screenshot.h"
#include "ExceptionLog/ui/ExceptionDialog.h"

namespace cv {

// A call stack made before the handling (the leak report's): the handling shows it
// instead of tracing the threads, with the leak facts of each entry, and leaves out
// the disassembly and the registers. TCurrentException::Preset points at it.
struct TPresetStack {
  TCorvaneStackList Stack;
  std::vector<std::optional<TReportLeak>> Leaks;  // one per entry of Stack
};

// What a report says of a module file: its path, name ("" without a module),
// description and version.
struct TModuleFacts {
  std::string Path, Name, Version, Description;
};
// "name - (description)", or the name alone.
std::string NameWithDescription(const TModuleFacts& facts);

// What outlives one handling: the run's count of reports, the times of the recent
// ones for the error rate, and what the user chose in an earlier dialog of the run.
struct TRunRecord {
  int ErrorCount = 0;
  std::deque<std::uint64_t> RecentErrors;  // tick counts of the recent reports
  // The screenshot box's last state seeds the next dialog's.
  bool ScreenshotChosen = true;
  // The e-mail address the user last gave in the classic dialog, for the reports of
  // the rest of the run.
  std::string UserEmail;
};

// Something a step holds until the handling ends (the threads it stopped).
class THeldResource {
 public:
  virtual ~THeldResource() = default;
};

// The delivery of one report: owned by it, for on a send thread it outlives the
// handling, and the next report's handling must not change or free what it sends.
// The delivery input is its seam with the send floor; the archive's inputs are read
// from it when the archive is made.
struct TDeliveryJob {
  std::unique_ptr<TCorvaneModuleOptions> Options;
  TCurrentException Exception;
  std::string ReportText;  // the report as the log holds it (the notifications' LogText)
  TCorvaneExceptionRecord Record;
  std::string Folder;      // the report's files; a folder of its own for a send thread
  std::string LogFileName;
  bool HasLastHtmlPage = false;
  bool ScreenshotKept = true;
  std::string DumpFile;    // the report's minidump; empty: none
  TDeliveryInput Input;    // its ReportText is what is sent (the report, or the whole log)
  std::uint8_t TerminateAfter = 0;  // a terminate or restart request that waits for the send
  bool OnFaultingThread = false;    // no worker: the progress window needs this thread's pumping
  bool OnSendThread = false;
  bool DesktopApplication = true;
  std::uint8_t DialogTypeInForce = 0;
};

// The live system as the steps use it.
class THandlingHost {
 public:
  virtual ~THandlingHost() = default;

  // ---- the run
  virtual TRunRecord& Run() = 0;
  // The running module's options and file name (the copy of a report starts from them).
  virtual const TCorvaneModuleOptions& RunningOptions() = 0;
  virtual std::string ModuleFileName() = 0;
  virtual TMoment Now() = 0;
  virtual std::uint32_t MainThreadId() = 0;
  // The kind of program, as the report and the presentation see it.
  virtual TReportAppKind ProgramKind() = 0;
  virtual bool IsHandlingWorker() = 0;
  // Files and folders (the log's steps read and write through it).
  virtual TPlatform& Files() = 0;
  virtual void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) = 0;

  // ---- gathering
  // Module records of changed files are dropped (no stack of this handling points at
  // one yet).
  virtual void DropChangedModules() = 0;
  // Holds the threads the behaviour options name until the handling ends.
  virtual std::unique_ptr<THeldResource> HoldThreads(std::uint16_t behaviourOptions, std::uint32_t faultingThread) = 0;
  // The stacks of the exception's thread and of the threads callStackOptions chooses.
  virtual TCorvaneStackList TraceStacks(const TCurrentException& exception, std::uint8_t callStackOptions) = 0;
  virtual std::unique_ptr<TScreenshot> CaptureScreenshot(const TScreenshotMoment& moment) = 0;
  // Writes the capture; without one, a stale picture at fileName goes.
  virtual bool SaveScreenshot(const TScreenshot* shot, const std::string& fileName) = 0;
  virtual void RefreshModulesAndProcesses() = 0;
  virtual TModuleFacts ProgramFacts() = 0;
  virtual TModuleFacts ModuleFactsAt(std::uint32_t address) = 0;
  // The general part's facts of the live system (the exception's own aside).
  virtual void FillSystemFacts(TReportGeneral& general, const TModuleFacts& program, const TMoment& time) = 0;
  // The foreground window's class and text; empty when there is none.
  virtual std::pair<std::string, std::string> ForegroundForm() = 0;
  virtual void FillModulesAndProcesses(TReportData& data) = 0;
  virtual TReportThread ThreadRow(std::uint32_t threadId) = 0;
  // The assembler listing and the CPU block around the exception's address.
  virtual void FillMachineState(TReportData& data, const TCurrentException& exception,
                                const TCorvaneModuleOptions& options) = 0;
  virtual void SetVariable(const char* name, const std::string& value) = 0;

  // ---- the notifications
  virtual bool NotifyException(TCorvaneExceptionRecord& record, bool caught) = 0;
  virtual bool NotifyAction(TCorvaneExceptionRecord& record, std::uint8_t action) = 0;
  virtual bool NotifyError(TCorvaneExceptionRecord& record, std::uint8_t action) = 0;
  virtual void RequestCustomData(TCorvaneExceptionRecord& record, std::vector<std::string>& lines) = 0;

  // ---- the presentation
  // Shows the presentation its choices' DialogType names, again while it asks for
  // another (the classic dialog's details link leads to the detailed dialog).
  virtual void ShowReport(TPresentation& presentation, TCorvaneExceptionRecord& record) = 0;
  virtual std::optional<std::string> AskReproduce(const TCorvaneModuleOptions& options) = 0;
  // The visitor's error page of a web program.
  virtual void AnswerWithErrorPage(const TCorvaneModuleOptions& options, const std::string& message,
                                   const std::string& reportText, std::uint32_t threadId) = 0;
  virtual void WriteToStandardOutput(const std::string& text) = 0;
  virtual void CopyToClipboard(const std::string& text) = 0;

  // ---- the files and the delivery
  // The folder of this report's files; for a send thread a folder of its own.
  virtual std::string ReportFilesFolder(bool ownFolder) = 0;
  virtual bool SaveLastHtmlPage(const std::string& fileName, std::uint32_t threadId) = 0;
  // The minidump of the report; its options' passwords are kept out of it.
  virtual std::string WriteReportDump(const TCurrentException& exception, const std::string& folder,
                                      TCorvaneModuleOptions& options) = 0;
  virtual std::string ComputerName() = 0;
  virtual void Deliver(std::unique_ptr<TDeliveryJob> job, bool separateThread) = 0;
  [[noreturn]] virtual void Terminate(std::uint8_t action) = 0;

  // ---- for the tests: called after each step that ran.
  virtual void AfterStep(std::string_view /*step*/, const struct THandling& /*handling*/) {}
};

// One handling of one exception.
struct THandling {
  THandling(TCurrentException& exception, std::uint8_t displayMode, std::uint8_t handlingMode)
      : Exception(exception), DisplayMode(displayMode), HandlingMode(handlingMode) {}
  THandling(const THandling&) = delete;
  THandling& operator=(const THandling&) = delete;

  // Given.
  TCurrentException& Exception;
  const std::uint8_t DisplayMode;
  const std::uint8_t HandlingMode;

  TMoment Time;  // when the handling took the exception over
  // The options of this report: a copy the handlers may change.
  std::unique_ptr<TCorvaneModuleOptions> Options;
  std::unique_ptr<THeldResource> HeldThreads;
  // The filter that matched, its action, and the message the report shows.
  const TExceptionFilter* Filter = nullptr;
  std::uint8_t FilterAction = TExceptionFilter::atHandle;
  std::string Message;
  std::uint8_t DialogType = 0;  // the presentation in force
  bool SendMode = false;        // a send mode is set

  TCorvaneStackList Stack;
  std::string ErrorId;
  std::unique_ptr<TScreenshot> Screenshot;

  TModuleFacts Program, Module;
  TReportData ReportData;
  TComposedReport Report;
  std::string LogFile;
  bool Duplicate = false;
  TCorvaneExceptionRecord Record;

  TDialogChoices Choices;
  bool WebPage = false;      // the visitor gets the error page
  bool DialogShown = false;  // the classic or the detailed dialog was shown

  bool Sending = false;
  bool SeparateThread = false;  // the report goes on a send thread of its own
  std::string SendFolder;
  bool LastPageSaved = false;
  std::string TextForSending;
  std::unique_ptr<TDeliveryJob> Job;  // until it is handed to the delivery
  std::uint8_t TerminateNow = 0;

  // The step running (or the last one run): its section names an internal error.
  const char* Section = "0";
  // How long each step run took, in milliseconds, in the order run.
  std::vector<std::pair<const char*, double>> StepTimes;
  std::uint8_t Result = 1;  // 0: handled; otherwise the exception goes on
};

// The steps in order, with the internal-error section each reports under.
struct THandlingStepInfo {
  const char* Name;
  const char* Section;
};
const std::vector<THandlingStepInfo>& HandlingStepTable();

// Runs the steps over the record until one ends the handling; returns the result
// (0: handled). An exception of a step escapes to the caller, with Section set.
std::uint8_t RunHandlingSteps(THandling& handling, THandlingHost& host);

// The error identifier: the class name, then unit, class, procedure and line of each
// entry of the faulting thread's stack that lies in the first module with line
// information, through CRC-16 as 4 upper-case hexadecimal digits. Without any line
// information the fault address stands in for the entries.
std::string ErrorIdentifier(const TCurrentException& exception, const TCorvaneStackList& stack);

}  // namespace cv
