/*
 * Handles one exception by running a fixed table of steps over one THandling record. Each step
 * reads what earlier steps filled in and reaches the system only through THandlingHost. The order
 * matters: the options copy comes first because every later step reads it; the filters may end the
 * handling; the stacks give the error id; the screenshot is taken before any dialog covers the
 * screen; the report is composed before the handlers see it; it is presented before the files, the
 * log and the delivery. RunHandlingSteps times each step, stops after the first one that returns
 * false, and then frees the screenshot and the held threads. The delivery job goes out inline from
 * Deliver, or from FinalAction for a send thread, carrying any terminate request with it.
 */
#include "ExceptionLog/handling/Handling.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/modules/ModuleRecord.h"
#include "ExceptionLog/report/archive/ArchiveList.h"
#include "ExceptionLog/report/log/ReportOptions.h"

namespace cv {

namespace {

// With no filter, or a filter that defers to the options, the options' type is used. dtNone gives
// 0, meaning no presentation. Any other filter value gives that value minus one, so a filter value
// of 3 gives 2.
std::uint8_t DialogInForce(std::uint8_t optionsType, const TExceptionFilter* filter) {
  if (filter == nullptr || filter->DialogType == TExceptionFilter::dtOptions) return optionsType;
  return filter->DialogType == TExceptionFilter::dtNone ? 0 : static_cast<std::uint8_t>(filter->DialogType - 1);
}

// In capture-only mode no threads are held, no filter is looked up and no terminate action is
// taken.
bool CapturingOnly(const THandling& h) { return h.HandlingMode == HandlingMode::CaptureOnly; }

// A linear search; FillStack uses it to add each thread's row only once.
const TReportThread* FindThreadRow(const TReportData& data, std::uint32_t threadId) {
  for (const TReportThread& t : data.Threads)
    if (t.ThreadId == threadId) return &t;
  return nullptr;
}

// ---------------------------------------------------------------- the steps
// Each returns false when the handling ends there (Result says how).

bool Begin(THandling& h, THandlingHost& host) {
  // Later steps stamp the report, the error rate and the delivery with this time.
  h.Time = host.Now();
  // A thread id of 0 is taken to mean the main thread.
  if (h.Exception.ThreadId == 0) h.Exception.ThreadId = host.MainThreadId();
  host.DropChangedModules();
  return true;
}

bool TakeOptions(THandling& h, THandlingHost& host) {
  const TCorvaneModuleOptions& running = host.RunningOptions();
  // A copy of the running options, so that handlers changing the report's options leave the
  // running module's options untouched.
  h.Options = std::make_unique<TCorvaneModuleOptions>(running.ModuleFileName(), false);
  h.Options->Assign(&running);
  h.Options->SetModuleFileName(host.ModuleFileName());
  // A leak report has no disassembly and no registers.
  if (h.Exception.Preset != nullptr)
    h.Options->SetLogOptions(static_cast<std::uint8_t>(h.Options->LogOptions() & ~(1u << LogOption::AssemblerAndCpu)));
  return true;
}

bool HoldThreads(THandling& h, THandlingHost& host) {
  // The threads stay held until RunHandlingSteps resets HeldThreads after the last step.
  if (!CapturingOnly(h)) h.HeldThreads = host.HoldThreads(h.Options->BehaviourOptions(), h.Exception.ThreadId);
  return true;
}

bool ApplyFilters(THandling& h, THandlingHost&) {
  const TCorvaneModuleOptions& options = *h.Options;
  h.Message = h.Exception.Description.Message;
  if (!CapturingOnly(h) && options.UseFilters()) {
    const TExceptionDescription& d = h.Exception.Description;
    // FindMatch returns the index of the matching filter, or a negative number when none matches.
    const int i = options.Filters().FindMatch(d.ClassName, d.Ancestors, h.Exception.Caught);
    if (i >= 0) {
      h.Filter = &options.Filters().Items(static_cast<std::size_t>(i));
      h.FilterAction = h.Filter->ActionType;
      if (!h.Filter->ExceptionMessage.empty()) h.Message = h.Filter->ExceptionMessage;
    }
  }
  // atRuntime ends the handling with Result 1, so the exception goes on. atIgnore ends it with
  // Result 0, so it counts as handled without any report. In both cases no later step runs.
  if (h.FilterAction == TExceptionFilter::atRuntime) {
    h.Result = 1;
    return false;
  }
  if (h.FilterAction == TExceptionFilter::atIgnore) {
    h.Result = 0;
    return false;
  }
  h.DialogType = DialogInForce(options.DialogType(), h.Filter);
  // Sending is configured when either the e-mail or the web send mode is nonzero.
  h.SendMode = options.EmailSendMode() != 0 || options.WebSendMode() != 0;
  return true;
}

bool TraceStacks(THandling& h, THandlingHost& host) {
  const TCurrentException& e = h.Exception;
  if (e.Preset != nullptr) {
    // A preset stack is copied as it is, and no threads are traced.
    h.Stack = e.Preset->Stack;
  } else {
    h.Stack = host.TraceStacks(e, h.Options->CallStackOptions());
  }
  // The error id depends only on the exception and the stack, so it must follow the stack.
  h.ErrorId = ErrorIdentifier(e, h.Stack);
  return true;
}

// Before any dialog covers the screen, when a dialog may show it or a report may
// send it.
bool TakeScreenshot(THandling& h, THandlingHost& host) {
  const std::uint16_t send = h.Options->SendOptions();
  // A capture is taken only when a dialog may show it, or when a configured send shows progress or
  // attaches a screenshot.
  if (h.DialogType != 0 ||
      (h.SendMode && (HasBit(send, SendOption::ShowProgress) || HasBit(send, SendOption::Screenshot))))
    h.Screenshot = host.CaptureScreenshot({send, h.Exception.FocusWindow, h.Exception.Cursor});
  return true;
}

bool ListModules(THandling& h, THandlingHost& host) {
  if (HasBit(h.Options->LogOptions(), LogOption::ModulesAndProcesses)) host.RefreshModulesAndProcesses();
  return true;
}

// Turns each stack location into a report entry and adds the row of each thread the first time one
// of its entries appears.
void FillStack(THandling& h, THandlingHost& host) {
  const TPresetStack* preset = h.Exception.Preset;
  TReportData& data = h.ReportData;
  for (const TCVLocationInfo& l : h.Stack) {
    TReportStackEntry entry;
    entry.ThreadId = l.ThreadId;
    entry.IsPrimaryStack = l.IsPrimaryStack;
    entry.IsFaultAddress = l.IsFaultAddress;
    entry.Address = l.Address;
    entry.ModuleName = ModuleNameOfEntry(l);
    entry.Detail = l.Detail;
    entry.UnitName = l.UnitName;
    entry.ClassName = l.ClassName;
    entry.ProcName = l.ProcName;
    entry.Line = l.Line;
    entry.LineOffset = l.LineOffset;
    // The fault itself is shown whatever the options say, however little is known.
    if (l.IsFaultAddress != 0 && l.Detail < dlUnit) entry.Detail = dlLine;
    // Before the push, data.Stack.size() is this entry's index, so the Nth entry gets the Nth leak
    // fact. Entries beyond the leak list get none.
    if (preset != nullptr && data.Stack.size() < preset->Leaks.size()) entry.Leak = preset->Leaks[data.Stack.size()];
    data.Stack.push_back(std::move(entry));
    if (FindThreadRow(data, l.ThreadId) == nullptr) data.Threads.push_back(host.ThreadRow(l.ThreadId));
  }
}

bool ComposeTheReport(THandling& h, THandlingHost& host) {
  const TCurrentException& e = h.Exception;
  const TCorvaneModuleOptions& options = *h.Options;
  h.Program = host.ProgramFacts();
  h.Module = host.ModuleFactsAt(e.Address);
  TReportData& data = h.ReportData;
  data.AppKind = host.ProgramKind();
  TReportGeneral& g = data.General;
  host.FillSystemFacts(g, h.Program, h.Time);
  // The address the user gave in an earlier dialog of this run.
  g.UserEmail = host.Run().UserEmail;
  // An address of 0 leaves the exception address empty rather than printing zeros.
  g.ExceptionAddress = e.Address != 0 ? Hex8(e.Address) : std::string();
  g.ModuleName = h.Module.Name.empty() ? std::string() : NameWithDescription(h.Module);
  g.ModuleVersion = h.Module.Version;
  g.ExceptionType = e.Description.ClassName;
  g.ExceptionMessage = h.Message;
  g.ErrorId = h.ErrorId;
  // The foreground window now; the focused control's window when there is none.
  std::tie(g.FormClass, g.FormText) = host.ForegroundForm();
  if (g.FormClass.empty()) {
    g.FormClass = e.FormClass;
    g.FormText = FoldControlCharacters(e.FormText);
  }
  g.ControlClass = e.ControlClass;
  g.ControlText = FoldControlCharacters(e.ControlText);
  if (HasBit(options.LogOptions(), LogOption::ModulesAndProcesses)) host.FillModulesAndProcesses(data);
  FillStack(h, host);
  if (HasBit(options.LogOptions(), LogOption::AssemblerAndCpu)) host.FillMachineState(data, e, options);
  // Composed only after every part of data is filled in; the later steps edit this composed text.
  h.Report = ComposeReport(data, ReportSettingsFromOptions(options));

  h.LogFile = options.LogFileName();
  // A failed duplicate count is only a warning; the handling goes on with Duplicate as the check
  // reported it.
  if (HasBit(options.LogOptions(), LogOption::CountDuplicates)) {
    const TDuplicateCheck check = CountDuplicate(h.LogFile, h.ErrorId, true, host.Files());
    h.Duplicate = check.IsDuplicate;
    if (!check.Result.Ok) host.Warning(eeLogError, "Log", check.Result.Error);
  }

  // The host gets the finished report and the module facts as named values.
  host.SetVariable("_BugReport", h.Report.Text);
  host.SetVariable("_ExceptModuleDesc", h.Module.Description);
  host.SetVariable("_ExceptModuleName", h.Module.Name);
  host.SetVariable("_ExceptModuleVer", h.Module.Version);
  host.SetVariable("_ExceptMsg", h.Message);
  host.SetVariable("_LineBreak", "\r\n");
  host.SetVariable("_MainModuleDesc", h.Program.Description);
  host.SetVariable("_MainModuleName", h.Program.Name);
  host.SetVariable("_MainModuleVer", h.Program.Version);
  return true;
}

// The exception notification: a handler may cancel the report, and may have changed
// the log, so a duplicate is looked for again.
bool Notify(THandling& h, THandlingHost& host) {
  // The record points into this handling's own fields, so it is valid only while the handling
  // lives; Deliver points a copy at the job's fields instead.
  TCorvaneExceptionRecord& record = h.Record;
  record.ExceptionObject = &h.Exception;
  record.ExceptionAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h.Exception.Address));
  record.ExceptionThreadId = h.Exception.ThreadId;
  record.LogText = &h.Report.Text;
  record.ModulesList = &h.ReportData.Modules;
  record.CallStack = &h.Stack;
  record.DialogChoices = &h.Choices;
  record.ModuleOptions = h.Options.get();
  // A handler that returns false cancels the report, and the exception goes on with Result 1.
  if (!host.NotifyException(record, h.Exception.Caught)) {
    h.Result = 1;
    return false;
  }
  // The count is taken again here, with false as the second flag this time.
  if (HasBit(h.Options->LogOptions(), LogOption::CountDuplicates))
    h.Duplicate = CountDuplicate(h.LogFile, h.ErrorId, false, host.Files()).IsDuplicate;
  return true;
}

bool AddCustomData(THandling& h, THandlingHost& host) {
  const TCorvaneModuleOptions& options = *h.Options;
  TRunRecord& run = host.Run();
  // Only when an errors action is set. At most max(ErrorsLimit, 1) times are kept, so with a limit
  // of 3 the fourth report drops the oldest time.
  if (options.ErrorsAction() != 0) {
    run.RecentErrors.push_back(h.Time.Ticks);
    while (run.RecentErrors.size() > static_cast<std::size_t>(std::max(options.ErrorsLimit(), 1)))
      run.RecentErrors.pop_front();
  }
  std::vector<std::string> custom;
  host.RequestCustomData(h.Record, custom);
  if (!custom.empty() && HasBit(options.ShownFields(), ShownField::CustomData)) {
    std::vector<std::pair<std::string, std::string>> items;
    // Each line is split at its first '=': "a=b=c" gives the name "a" and the value "b=c". A line
    // without '=' gives an empty name and the whole line as the value.
    for (const std::string& line : custom) {
      const std::size_t eq = line.find('=');
      items.emplace_back(eq == std::string::npos ? std::string() : line.substr(0, eq),
                         eq == std::string::npos ? line : line.substr(eq + 1));
    }
    InsertReportSection(h.Report, options.GetCustomText(TCustomText::CustomInformationHeader), items);
  }
  // Counted after the custom data, so the dialog's ErrorCount already includes this report.
  ++run.ErrorCount;
  return true;
}

void ShowDesktopPresentation(THandling& h, THandlingHost& host) {
  const TCorvaneModuleOptions& options = *h.Options;
  TPresentation presentation;
  presentation.Options = h.Options.get();
  presentation.Choices = &h.Choices;
  presentation.Message = h.Message;
  // Only the general part of the report, up to GeneralEnd, goes to the dialog as text.
  presentation.GeneralText = h.Report.Text.substr(0, h.Report.GeneralEnd);
  presentation.Data = &h.ReportData;
  presentation.Settings = ReportSettingsFromOptions(options);
  presentation.Duplicate = h.Duplicate;
  presentation.ErrorCount = host.Run().ErrorCount;
  // Seeds the choice with the type in force. The host may change it while the user moves between
  // dialogs.
  h.Choices.DialogType = h.DialogType;
  host.ShowReport(presentation, h.Record);
  // PrepareFiles reads this: only after a classic or detailed dialog does the user's send choice
  // count.
  h.DialogShown = h.DialogType >= DialogKind::Classic;
  // The address the user gave replaces the report's (and the copy for sending, which
  // is made from it later), and stays for the rest of the run.
  if (presentation.UserEmail) {
    ReplaceItemValue(h.Report, "3.3", *presentation.UserEmail);
    host.Run().UserEmail = *presentation.UserEmail;
  }
  // After the detailed dialog, how to reproduce the error; never a second time when
  // the classic dialog already asked.
  if (!presentation.ReproduceText && presentation.DetailedShown &&
      HasBit(options.LogOptions(), LogOption::AskReproduce) && !h.Duplicate &&
      (h.Choices.SendChosen || options.SaveLogFile()))
    presentation.ReproduceText = host.AskReproduce(options);
  if (presentation.ReproduceText)
    InsertReproduceRequest(h.Report, ReportSettingsFromOptions(options), *presentation.ReproduceText);
}

// The dialog, the console's report or the visitor's error page. Behind a web server
// nobody sees a window: the visitor gets the error page, even when a toolkit routine
// asked for a dialog.
bool Present(THandling& h, THandlingHost& host) {
  TRunRecord& run = host.Run();
  // The send box starts checked when sending is configured and the report is not a duplicate.
  h.Choices.SendChosen = h.SendMode && !h.Duplicate;
  h.Choices.ScreenshotChosen = run.ScreenshotChosen;
  const TReportAppKind kind = host.ProgramKind();
  // The visitor gets the error page when the display mode asks for it, or whenever the program
  // runs behind a web server.
  h.WebPage = h.DisplayMode == DisplayMode::WebPage || kind == TReportAppKind::WebServer;
  if (h.DialogType != 0) {
    // A handler that returns false skips the presentation, and then ShowDialogAfter is not raised
    // either.
    if (host.NotifyAction(h.Record, ExceptionAction::ShowDialogBefore)) {
      if (h.WebPage)
        host.AnswerWithErrorPage(*h.Options, h.Message, h.Report.Text, h.Exception.ThreadId);
      else if (kind == TReportAppKind::Console)
        host.WriteToStandardOutput(h.Report.Text + "\r\n");
      else
        ShowDesktopPresentation(h, host);
      host.NotifyAction(h.Record, ExceptionAction::ShowDialogAfter);
    }
  } else if (h.WebPage) {
    host.AnswerWithErrorPage(*h.Options, h.Message, h.Report.Text, h.Exception.ThreadId);
  }
  // The screenshot choice carries over to the next dialog of the run.
  run.ScreenshotChosen = h.Choices.ScreenshotChosen;
  return true;
}

// The report's files, before the log step: the screenshot and the last page.
bool PrepareFiles(THandling& h, THandlingHost& host) {
  const std::uint16_t send = h.Options->SendOptions();
  // For example, with send mode on, no duplicate and no dialog shown, the report is sent without
  // asking. After a dialog, it is sent only if the user kept sending chosen.
  h.Sending = h.SendMode && !h.Duplicate && (!h.DialogShown || h.Choices.SendChosen);
  // A report sent on a thread of its own keeps its files in a folder of its own: the
  // next report's must not take their place before they are sent.
  h.SeparateThread = h.Sending && HasBit(send, SendOption::SeparateThread) && host.IsHandlingWorker();
  h.SendFolder = host.ReportFilesFolder(h.SeparateThread);
  if (h.Sending && !h.Choices.ScreenshotDropped)
    host.SaveScreenshot(h.Screenshot.get(), PathInFolder(h.SendFolder, kScreenshotFileName));
  // The last HTML page is attached only for a web server, only with the option set, and only if
  // saving it succeeded.
  h.LastPageSaved = h.Sending && host.ProgramKind() == TReportAppKind::WebServer &&
                    HasBit(send, SendOption::AttachLastHtmlPage) &&
                    host.SaveLastHtmlPage(PathInFolder(h.SendFolder, kLastHtmlPageFileName), h.Exception.ThreadId);
  // Once written to its file, the capture is no longer needed.
  h.Screenshot.reset();
  return true;
}

bool StoreLog(THandling& h, THandlingHost& host) {
  const TCorvaneModuleOptions& options = *h.Options;
  if (HasBit(options.LogOptions(), LogOption::DeleteOnNewVersion))
    ResetLogOnNewVersion(h.LogFile, h.Program.Version, host.Files());
  // The report is the default text to send. StoreReport may hand back other text, such as the
  // whole log.
  h.TextForSending = h.Report.Text;
  if (options.SaveLogFile()) {
    TStoreReportInput input = StoreReportInputFromOptions(options);
    input.Report = h.Report.Text;
    input.IsDuplicate = h.Duplicate;
    input.BeforeSave = [&h, &host] { return host.NotifyAction(h.Record, ExceptionAction::SaveLogBefore); };
    // Stores the log, then repeats for as long as the error notification answers true. The loop
    // ends on success or as soon as a handler declines another try.
    for (;;) {
      const TStoreReportResult stored = StoreReport(h.LogFile, input, host.Files());
      if (stored.Saved) host.NotifyAction(h.Record, ExceptionAction::SaveLogAfter);
      if (!stored.TextForSending.empty()) h.TextForSending = stored.TextForSending;
      if (stored.Result.Ok) break;
      host.Warning(eeLogError, "Log", stored.Result.Error);
      if (!host.NotifyError(h.Record, ExceptionAction::SaveLogAfter)) break;
    }
  }
  // The clipboard copy does not depend on whether the log was saved.
  if (h.Choices.CopyChosen) host.CopyToClipboard(h.Report.Text);
  return true;
}

// The delivery job, the record's envelope; it goes now unless it waits for a send
// thread after the final action.
bool Deliver(THandling& h, THandlingHost& host) {
  if (!h.Sending) return true;
  const TCorvaneModuleOptions& options = *h.Options;
  const TCurrentException& e = h.Exception;
  h.Job = std::make_unique<TDeliveryJob>();
  TDeliveryJob& j = *h.Job;
  // The job gets its own copies of the options, the exception and the report text. The record is
  // then pointed at these copies, so it stays valid after this handling's record is gone.
  j.Options = std::make_unique<TCorvaneModuleOptions>();
  j.Options->Assign(&options);
  j.Exception = e;
  j.Exception.Preset = nullptr;  // the leak report's stack stays with the handling
  j.ReportText = h.Report.Text;
  j.Record = h.Record;
  j.Record.ExceptionObject = &j.Exception;
  j.Record.LogText = &j.ReportText;
  j.Record.ModuleOptions = j.Options.get();
  // What the handling gathered ends with it.
  j.Record.ModulesList = nullptr;
  j.Record.CallStack = nullptr;
  j.Record.DialogChoices = nullptr;
  j.Folder = h.SendFolder;
  j.LogFileName = h.LogFile;
  j.HasLastHtmlPage = h.LastPageSaved;
  j.ScreenshotKept = !h.Choices.ScreenshotDropped;
  // Without a worker, the faulting thread itself runs the delivery and must pump its messages.
  j.OnFaultingThread = !host.IsHandlingWorker();
  j.DesktopApplication = !h.WebPage;
  j.DialogTypeInForce = h.DialogType;
  // Written into the send folder before the job leaves. The options are passed so their passwords
  // are kept out of the dump.
  j.DumpFile = host.WriteReportDump(e, h.SendFolder, *h.Options);
  TDeliveryInput& in = j.Input;
  in.Options = j.Options.get();
  in.ReportText = h.TextForSending;
  in.LogFolder = std::string(FolderOf(h.LogFile));
  in.ExceptionTime = TimeStampText(h.Time);
  if (HasBit(options.SendOptions(), SendOption::ComputerNameInFileNames)) in.Decoration.ComputerName = host.ComputerName();
  if (HasBit(options.SendOptions(), SendOption::DateTimeInFileNames)) in.Decoration.ExceptionTime = in.ExceptionTime;
  in.Tracker.Version = h.Program.Version;
  in.Tracker.ExceptionClass =
      e.Description.ClassName.empty() ? std::string("Unknown exception type") : e.Description.ClassName;
  // Adds a full stop unless there is one already: "Access denied" becomes "Access denied.", and an
  // empty message stays empty.
  in.Tracker.Message = h.Message.empty() || h.Message.back() == '.' ? h.Message : h.Message + ".";
  in.Tracker.BugId = h.ErrorId;
  // Delivered inline now. For a send thread, the job is kept until FinalAction so that it can
  // carry the terminate request.
  if (!h.SeparateThread) host.Deliver(std::move(h.Job), false);
  return true;
}

// The error rate and the filter's final action; a report on its way on a send thread
// goes first.
bool FinalAction(THandling& h, THandlingHost& host) {
  const TCorvaneModuleOptions& options = *h.Options;
  const TRunRecord& run = host.Run();
  std::uint8_t terminate = 0;
  // Too many errors too fast. With a limit of 3 and 1 minute, times of 1000, 20000 and 50000 ms
  // span 49000 ms, which is within 60000, so the errors action applies. Because the list holds at
  // most the limit, its front is the oldest of the last reports.
  if (options.ErrorsAction() != 0 && options.ErrorsLimit() > 0 &&
      run.RecentErrors.size() >= static_cast<std::size_t>(options.ErrorsLimit()) &&
      run.RecentErrors.back() - run.RecentErrors.front() <=
          static_cast<std::uint64_t>(std::max(options.ErrorsMinutes(), 0)) * 60000ull)
    terminate = options.ErrorsAction();
  // The filter's terminate action is used only when the error rate did not already ask for one.
  if (terminate == 0 && h.Filter != nullptr) terminate = h.Filter->TerminateAction;
  // The user's request was confirmed by its notification when the dialog closed.
  if (!CapturingOnly(h)) {
    // A request the user made in the dialog takes precedence and is not notified again. A rate or
    // filter action goes ahead only if the TerminateBefore handler agrees.
    if (h.Choices.TerminateRequest != 0)
      h.TerminateNow = h.Choices.TerminateRequest;
    else if (terminate != 0 && host.NotifyAction(h.Record, ExceptionAction::TerminateBefore))
      h.TerminateNow = terminate;
  }
  h.Result = HasBit(options.BehaviourOptions(), BehaviourOption::RuntimeHandlingToo) ? 1 : 0;
  // The send thread carries the terminate request, so the termination waits for the send. Without
  // a job the program terminates here and now.
  if (h.Job) {
    h.Job->TerminateAfter = h.TerminateNow;
    host.Deliver(std::move(h.Job), true);
  } else if (h.TerminateNow != 0) {
    host.Terminate(h.TerminateNow);
  }
  return true;
}

struct TStep {
  THandlingStepInfo Info;
  bool (*Run)(THandling&, THandlingHost&);
};

// The section numbers are the names internal errors have always been reported under.
const TStep kSteps[] = {
    {{"Begin", "1"}, &Begin},
    {{"TakeOptions", "101"}, &TakeOptions},
    {{"HoldThreads", "5"}, &HoldThreads},
    {{"ApplyFilters", "201"}, &ApplyFilters},
    {{"TraceStacks", "4"}, &TraceStacks},
    {{"TakeScreenshot", "4"}, &TakeScreenshot},
    {{"ListModules", "6"}, &ListModules},
    {{"ComposeReport", "7"}, &ComposeTheReport},
    {{"Notify", "7"}, &Notify},
    {{"AddCustomData", "8"}, &AddCustomData},
    {{"Present", "11"}, &Present},
    {{"PrepareFiles", "11"}, &PrepareFiles},
    {{"StoreLog", "15"}, &StoreLog},
    {{"Deliver", "16"}, &Deliver},
    {{"FinalAction", "18"}, &FinalAction},
};

}  // namespace

// For example, "app.exe - (Main program)", or just "app.exe" when there is no description.
std::string NameWithDescription(const TModuleFacts& facts) {
  return facts.Name + (facts.Description.empty() ? "" : " - (" + facts.Description + ")");
}

// Only entries of the faulting thread's primary stack with line detail are used, and only those in
// the module of the first such entry. For example, a class name "EFault" plus unit, class,
// procedure and line of each entry goes through CRC-16 as 4 hex digits. With no usable entry, the
// fault address takes their place.
std::string ErrorIdentifier(const TCurrentException& e, const TCorvaneStackList& stack) {
  std::string text = e.Description.ClassName;
  const TCVModuleRecord* module = nullptr;
  for (const TCVLocationInfo& entry : stack) {
    if (entry.ThreadId != e.ThreadId || entry.IsPrimaryStack == 0 || entry.Detail != dlLine) continue;
    if (module == nullptr) module = entry.Module;
    if (entry.Module != module) continue;
    text += entry.UnitName + entry.ClassName + entry.ProcName + std::to_string(entry.Line);
  }
  if (module == nullptr) text += Hex8(e.Address);
  return HexText(Crc16(text), 4);
}

const std::vector<THandlingStepInfo>& HandlingStepTable() {
  // Built on the first call and never destroyed, so the reference stays valid from then on.
  static const std::vector<THandlingStepInfo>& table = *[] {
    auto* t = new std::vector<THandlingStepInfo>();
    for (const TStep& s : kSteps) t->push_back(s.Info);
    return t;
  }();
  return table;
}

std::uint8_t RunHandlingSteps(THandling& h, THandlingHost& host) {
  for (const TStep& step : kSteps) {
    // Set before the step runs, so an exception that escapes from it carries this step's section.
    h.Section = step.Info.Section;
    const auto start = std::chrono::steady_clock::now();
    const bool goOn = step.Run(h, host);
    // The time is recorded even for a step that ends the handling.
    h.StepTimes.emplace_back(step.Info.Name, std::chrono::duration<double, std::milli>(
                                                 std::chrono::steady_clock::now() - start).count());
    host.AfterStep(step.Info.Name, h);
    if (!goOn) break;
  }
  // These resets run only on a normal return; if a step throws, they are freed only when the
  // record itself is destroyed.
  h.Screenshot.reset();
  h.HeldThreads.reset();
  return h.Result;
}

}  // namespace cv
