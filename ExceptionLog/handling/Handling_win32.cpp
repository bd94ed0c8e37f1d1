// The library's start-up and finalisation, and the handling of one exception: the
// module's options, the filters, the error identifier, the report, the log, the
// notification events, the dialog and the final action.
#include "ExceptionLog/handling/ExceptionLog.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/threads/FreezeWatchdog.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/core/leaks/Leaks.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/debug/disasm/AsmListing.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/ProcessList.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"
#include "ExceptionLog/debug/snapshot/SystemInfo.h"
#include "ExceptionLog/debug/stacks/ThreadStacks.h"
#include "ExceptionLog/debug/web/WebApplication.h"
#include "ExceptionLog/debug/web/WebPage.h"
#include "ExceptionLog/handling/LeakReport.h"
#include "ExceptionLog/handling/ReportDump.h"
#include "ExceptionLog/report/archive/ArchiveList.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "ExceptionLog/report/log/ReportOptions.h"
#include "ExceptionLog/send/delivery/DeliverySystem.h"
#include "ExceptionLog/send/delivery/ReportFolder.h"
#include "ExceptionLog/send/screenshot/Screenshot.h"
#include "ExceptionLog/ui/ExceptionDialog.h"

namespace cv {

namespace {

// Custom texts the handling uses.
constexpr int kTextCaption = 3;             // "Error occurred"
constexpr int kTextCustomInformation = 91;  // the custom data section's title
constexpr int kTextFrozen = 156;            // "The application seems to be frozen."
constexpr unsigned kShownCustomData = 47;   // ShownFields bit of that section

struct TRunState {
  TLibraryState State = TLibraryState::NotStarted;
  std::unique_ptr<TCorvaneModuleOptionsEx> Options;
  TModuleData Data;
  std::uintptr_t Module = 0;
  int ErrorCount = 0;
  std::deque<ULONGLONG> RecentErrors;  // tick counts of the recent reports
  std::string LastMessage;
  // The current handling's log and identifier, for the duplicate re-check after
  // every notification.
  std::string CurrentLogFile;
  std::string CurrentErrorId;
  bool CurrentIsDuplicate = false;
};

TRunState& Run() {
  static TRunState* state = new TRunState();  // outlives every static object
  return *state;
}

// The leak report's own call stack, for the one exception it is made for.
const TPresetStack* g_preset = nullptr;
const TPresetStack* PresetFor(const TCurrentException& e) {
  return g_preset != nullptr && g_preset->Exception == &e ? g_preset : nullptr;
}

// ---------------------------------------------------------------- small facts

std::string ModuleFileNameOf(std::uintptr_t module) {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(module), buf, MAX_PATH);
  return std::string(buf, n <= MAX_PATH ? n : 0);
}

// What a report says of a module file: its name ("" without a module), description
// and version, from the module list's record when there is one.
struct TModuleFacts {
  std::string Path, Name, Version, Description;
};

TModuleFacts ModuleFactsAt(std::uint32_t address) {
  TModuleFacts facts;
  if (const TCVModuleRecord* record = FindModuleRecord(address)) {
    facts.Path = record->FileName;
    facts.Description = record->Description;
    facts.Version = record->Version;
  }
  facts.Name = std::string(FileNameOf(facts.Path));
  return facts;
}

TModuleFacts ProgramFacts() {
  TModuleFacts facts;
  facts.Path = ProgramFileName();
  facts.Name = std::string(FileNameOf(facts.Path));
  TVersionInfo version = VersionInfo(facts.Path);
  facts.Description = std::move(version.Description);
  facts.Version = std::move(version.Version);
  return facts;
}

// "name - (description)", or the name alone.
std::string NameWithDescription(const TModuleFacts& facts) {
  return facts.Name + (facts.Description.empty() ? "" : " - (" + facts.Description + ")");
}

TReportDateTime ReportTime(const TFileStamp& s) { return TReportDateTime{s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second}; }

// The modules and processes tables, from the lists as the last refresh left them.
void FillTables(TReportData& data) {
  VisitModules([&data](const TCVModuleRecord& r) {
    TReportModule m;
    m.Handle = r.Handle;
    m.Name = std::string(FileNameOf(r.FileName));
    m.Description = r.Description;
    m.Version = r.Version;
    m.Size = r.Size;
    m.Modified = ReportTime(r.Modified);
    m.Path = FolderText(r.FileName);
    data.Modules.push_back(std::move(m));
  });
  for (const TCorvaneProcessInfo& p : RunningProcesses().Items) {
    TReportProcess row;
    row.ProcessId = p.ProcessId;
    row.Name = std::string(FileNameOf(p.FileName));
    row.Description = p.Description;
    row.Version = p.Version;
    row.Memory = p.Memory;
    row.Priority = PriorityName(p.Priority);
    row.Threads = ThreadCountText(p.Threads);
    row.Path = FolderText(p.FileName);
    data.Processes.push_back(std::move(row));
  }
}

// The general part's items from the live system (the exception's own facts aside).
void FillSystemFacts(TReportGeneral& g, const TModuleFacts& program) {
  g.StartDate = StartTimeText();
  g.NameDescription = NameWithDescription(program);
  g.VersionNumber = program.Version;
  g.Parameters = CommandLineParameters();
  g.CompilationDate = CompilationDateText(Run().Data.BuildTime);
  g.UpTime = UpTimeText();
  g.ExceptionDate = ExceptionTimeText();
  g.UserId = UserIdText();
  g.UserName = RegisteredOwnerText();
  // The address the user gave in an earlier dialog of this run.
  g.UserEmail = DialogResults().UserEmail;
  g.UserCompany = RegisteredCompanyText();
  g.UserPrivileges = PrivilegesText();
  g.ComputerName = ComputerNameText();
  g.TotalMemory = TotalMemoryText();
  g.FreeMemory = FreeMemoryText();
  g.TotalDisk = TotalDiskText(program.Path);
  g.FreeDisk = FreeDiskText(program.Path);
  g.SystemUpTime = SystemUpTimeText();
  g.Processor = ProcessorNameText();
  g.DisplayMode = DisplayModeNow();
  g.DisplayDpi = DisplayDpiText();
  g.VideoCard = VideoCardNow();
  g.Printer = DefaultPrinterText();
  g.OsType = OsTypeText();
  g.OsBuild = OsBuildNumberText();
  g.OsUpdate = OsUpdateText();
  g.OsLanguage = SystemLanguage();
  g.OsCharset = SystemCharsetText();
  const TNetworkTexts network = NetworkNow();
  g.IpAddress = network.IpAddress;
  g.Submask = network.Submask;
  g.Gateway = network.Gateway;
  g.Dns1 = network.Dns1;
  g.Dns2 = network.Dns2;
  g.Dhcp = network.Dhcp;
}

// A value is cut to the 32,766 characters the system allows a variable: the report of
// many threads is longer, and the system refuses such a value, or worse.
void SetEnv(const char* name, const std::string& value) {
  constexpr std::size_t kMaxValue = 32766;
  SetEnvironmentVariableA(name, value.substr(0, kMaxValue).c_str());
}

// ---------------------------------------------------------------- locations

// A code address resolved through the module records, for the assembler listing:
// found when it names at least a procedure.
bool ResolveAddress(std::uint32_t address, TCVLocationInfo& location) {
  location = GetLocationInfo(address, GetCurrentThreadId(), 1, 0);
  return location.Detail >= dlProcedure;
}

// The error identifier: the class name, then unit, class, procedure and line of each
// entry of the faulting thread's stack that lies in the first module with line
// information, through CRC-16 as 4 upper-case hexadecimal digits. Without any line
// information the fault address stands in for the entries.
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

// ---------------------------------------------------------------- delivery

// Everything a report's delivery uses, owned by it: on a send thread it outlives the
// handling, and the next report's handling must not change or free what it sends.
struct TDeliveryJob {
  std::unique_ptr<TCorvaneModuleOptions> Options;
  TCurrentException Exception;
  std::string LogText;
  TCorvaneExceptionRecord Record;
  std::string Folder;  // the report's files; a folder of its own for a send thread
  std::string TextForSending;
  TSendingArchiveInput Files;
  TDeliveryInput Input;
  std::uint8_t TerminateAfter = 0;  // a terminate or restart request that waits for the send
  bool OnFaultingThread = false;    // no worker: the progress window needs this thread's pumping
  bool OnSendThread = false;
  bool DesktopApplication = true;
  std::uint8_t DialogTypeInForce = 0;
};

// The delivery run with what only the handling knows: the exception's record for the
// notification events, the archive's inputs, and where warnings go.
class THandlingDelivery final : public TSystemDeliveryHost {
 public:
  explicit THandlingDelivery(TDeliveryJob& job) : TSystemDeliveryHost(*job.Options), job_(job) {}

  bool Action(std::uint8_t action) override { return RaiseExceptionActionNotify(job_.Record, action); }
  bool RetryAfterError(std::uint8_t action) override { return RaiseExceptionErrorNotify(job_.Record, action); }
  void WebFields(std::vector<std::string>& fields) override { RaiseCustomWebFieldsRequest(job_.Record, fields); }
  void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) override {
    cv::Warning(code, component, message);
    TSystemDeliveryHost::Warning(code, component, message);
  }
  TBugReportArchive MakeArchive(bool forEmail) override {
    job_.Files.ForEmail = forEmail;
    TBugReportArchive archive = BuildSendingArchive(options_, job_.Files, [this](std::vector<std::string>& list) {
      RaiseAttachedFilesRequest(job_.Record, list);
    });
    if (job_.OnSendThread) NoteArchiveOnItsWay(job_.Input, archive.Stored.empty() ? std::string() : archive.Path);
    return archive;
  }

 private:
  TDeliveryJob& job_;
};

std::atomic<int> g_sendFolders{0};

// The delivery of one report, inline or on a send thread (SendOptions bit 7, when the
// handling runs on its worker); a terminate or restart request that came with it is
// carried out once the report is on its way.
void SendReport(std::unique_ptr<TDeliveryJob> job, bool separateThread) {
  job->OnSendThread = separateThread;
  std::shared_ptr<TDeliveryJob> shared(std::move(job));
  StartDelivery(separateThread, [shared] {
    const TLeakLibraryScope leakScope;  // a send thread's blocks are the library's own too
    TDeliveryJob& j = *shared;
    {
      THandlingDelivery host(j);
      const std::string logCopy = PathInFolder(j.Folder, FileNameOf(j.Files.LogFileName));
      host.TemporaryFiles = {logCopy, std::string(WithoutExtension(logCopy)) + ".xml",
                             PathInFolder(j.Folder, kScreenshotFileName)};
      if (!j.Files.DumpFile.empty()) host.TemporaryFiles.push_back(j.Files.DumpFile);
      host.Decoration = j.Input.Decoration;
      host.ReportOnCallingThread = j.OnFaultingThread;
      host.DesktopApplication = j.DesktopApplication;
      host.DialogTypeInForce = j.DialogTypeInForce;
      DeliverReport(j.Input, host);
    }
    if (j.OnSendThread) ForgetArchiveOnItsWay();
    if (j.Folder != ReportFilesFolder()) RemoveDirectoryA(j.Folder.c_str());
    if (j.TerminateAfter != 0) TerminateApplication(j.TerminateAfter);
  });
}

// ---------------------------------------------------------------- the report

const TReportThread* FindThreadRow(const TReportData& data, std::uint32_t threadId) {
  for (const TReportThread& t : data.Threads)
    if (t.ThreadId == threadId) return &t;
  return nullptr;
}

// A thread's row: its priority when the thread can still be asked.
TReportThread ThreadRowOf(std::uint32_t threadId) {
  TReportThread row;
  row.ThreadId = threadId;
  row.IsMainThread = threadId == MainThreadId();
  if (HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId)) {
    const int priority = GetThreadPriority(thread);
    if (priority != THREAD_PRIORITY_ERROR_RETURN) row.Priority = priority;
    CloseHandle(thread);
  }
  return row;
}

TComposedReport ComposeTheReport(const TCurrentException& e, const TCorvaneModuleOptions& options,
                                 const std::string& message, const std::string& errorId,
                                 const TCorvaneStackList& stack, const TModuleFacts& program,
                                 const TModuleFacts& module, TReportData& data) {
  const TPresetStack* preset = PresetFor(e);
  TReportGeneral& g = data.General;
  data.AppKind = IsWebApplication()   ? TReportAppKind::WebServer
                 : IsConsoleProgram() ? TReportAppKind::Console
                                      : TReportAppKind::Desktop;
  FillSystemFacts(g, program);
  g.ExceptionAddress = e.Address != 0 ? Hex8(e.Address) : std::string();
  g.ModuleName = module.Name.empty() ? std::string() : NameWithDescription(module);
  g.ModuleVersion = module.Version;
  g.ExceptionType = e.Description.ClassName;
  g.ExceptionMessage = message;
  g.ErrorId = errorId;
  // The foreground window now; the focused control's window when there is none.
  g.FormClass = ForegroundFormClass();
  g.FormText = ForegroundFormText();
  if (g.FormClass.empty()) {
    g.FormClass = e.FormClass;
    g.FormText = FoldControlCharacters(e.FormText);
  }
  g.ControlClass = e.ControlClass;
  g.ControlText = FoldControlCharacters(e.ControlText);
  if (HasBit(options.LogOptions(), LogOption::ModulesAndProcesses)) FillTables(data);

  for (const TCVLocationInfo& l : stack) {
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
    if (preset != nullptr && data.Stack.size() < preset->Leaks.size()) entry.Leak = preset->Leaks[data.Stack.size()];
    data.Stack.push_back(std::move(entry));
    if (FindThreadRow(data, l.ThreadId) == nullptr) data.Threads.push_back(ThreadRowOf(l.ThreadId));
  }

  if (HasBit(options.LogOptions(), LogOption::AssemblerAndCpu)) {
    const TProcessMemoryReader memory;
    TAssemblerListingContext context;
    context.Memory = &memory;
    context.Resolve = [](std::uint32_t address, TCVLocationInfo& loc) { return ResolveAddress(address, loc); };
    context.HeaderText = options.GetCustomText(rtAssemblerHeader);
    const TAssemblerListing listing = BuildAssemblerListing(e.Address, context);
    if (!listing.Text.empty()) data.Disassembly.push_back(listing.Text);
    data.Cpu.ExceptionAddress = e.Address;
    if (e.HasRegisters) {
      const TCpuRegisters& r = e.Registers;
      data.Cpu.Registers = TReportRegisters{r.Eax, r.Ebx, r.Ecx, r.Edx, r.Esi, r.Edi, r.Esp, r.Eip};
      std::array<std::uint8_t, 64> stack{};
      if (memory.Read(r.Esp, stack.data(), stack.size())) data.Cpu.StackBytes = stack;
    }
    std::array<std::uint8_t, 256> bytes{};
    if (memory.Read(e.Address, bytes.data(), bytes.size())) data.Cpu.MemoryBytes = bytes;
  }
  return ComposeReport(data, ReportSettingsFromOptions(options));
}

// ---------------------------------------------------------------- duplicates

void RecheckDuplicate() {
  TRunState& run = Run();
  if (run.CurrentLogFile.empty() || run.CurrentErrorId.empty()) return;
  run.CurrentIsDuplicate = CountDuplicate(run.CurrentLogFile, run.CurrentErrorId, false).IsDuplicate;
}

// ---------------------------------------------------------------- the handling

std::uint8_t DialogInForce(std::uint8_t optionsType, const TExceptionFilter* filter) {
  if (filter == nullptr || filter->DialogType == TExceptionFilter::dtOptions) return optionsType;
  return filter->DialogType == TExceptionFilter::dtNone ? 0 : static_cast<std::uint8_t>(filter->DialogType - 1);
}

// The presentation, shown again while it asks for another (the classic dialog's
// details link leads to the detailed dialog).
void ShowReport(TPresentation& presentation, TCorvaneExceptionRecord& record) {
  presentation.CustomButtonClick = [&record] { return RaiseCustomButtonClick(record, false); };
  presentation.ConfirmTerminate = [&record](std::uint8_t) {
    return RaiseExceptionActionNotify(record, ExceptionAction::TerminateBefore);
  };
  presentation.Warn = [](const std::string& message) { Warning(eeShowError, "GUI", message); };
  for (int shown = 0; DialogResults().DialogType != DialogKind::None && shown < 4; ++shown) {
    ShowPresentation(presentation);
    presentation.Beep = false;
  }
}

// ---------------------------------------------------------------- web and console

// The visitor's page: what the desktop's message box would show, unless the program
// asked for the whole report.
void AnswerWithErrorPage(const TCorvaneModuleOptions& options, const std::string& message,
                         const std::string& reportText, std::uint32_t threadId) {
  const std::string page = BuildErrorPage(options.HtmlTemplate(), options.GetCustomText(kTextCaption),
                                          ErrorPageContent(WebPageFullReport() ? reportText : message),
                                          NewErrorPageId());
  const TWebSendResult sent = SendErrorPage(page, threadId);
  if (!sent.Sent) Warning(eeShowError, sent.Component, sent.Warning);
}

bool SaveLastHtmlPage(const std::string& file, std::uint32_t threadId) {
  const std::string page = LastHtmlPage(threadId);
  if (page.empty()) return false;
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, page.data(), static_cast<DWORD>(page.size()), &written, nullptr) && written == page.size();
  CloseHandle(h);
  if (!ok) DeleteFileA(file.c_str());
  return ok;
}

// The steps; `stage` names the step for an internal error.
std::uint8_t HandlingSteps(TCurrentException& e, std::uint8_t displayMode, std::uint8_t handlingMode, int& stage) {
  TRunState& run = Run();
  stage = 1;
  NoteExceptionTime();
  if (e.ThreadId == 0) e.ThreadId = MainThreadId();
  // Modules whose files changed since they were listed are read again when needed;
  // no stack of this handling points at a record yet.
  DropChangedModules();

  // The options of this report: a copy the handlers may change.
  stage = 101;
  TCorvaneModuleOptions options(run.Options->ModuleFileName(), false);
  options.Assign(run.Options.get());
  options.SetModuleFileName(ModuleFileNameOf(run.Module));
  // A leak report has no disassembly and no registers.
  if (PresetFor(e) != nullptr)
    options.SetLogOptions(static_cast<std::uint8_t>(options.LogOptions() & ~(1u << LogOption::AssemblerAndCpu)));

  // The threads the options name stand still until the handling ends.
  stage = 5;
  std::unique_ptr<TThreadSuspension> suspension;
  if (handlingMode != HandlingMode::CaptureOnly)
    suspension = std::make_unique<TThreadSuspension>(options.BehaviourOptions(), e.ThreadId,
                                                     std::vector<std::uint32_t>{FreezeWatchdogThreadId()});

  // Filters.
  stage = 201;
  std::string message = e.Description.Message;
  const TExceptionFilter* filter = nullptr;
  std::uint8_t action = TExceptionFilter::atHandle;
  if (handlingMode != HandlingMode::CaptureOnly && options.UseFilters()) {
    const int i = options.Filters().FindMatch(e.Description.ClassName, e.Description.Ancestors, e.Caught);
    if (i >= 0) {
      filter = &options.Filters().Items(static_cast<std::size_t>(i));
      action = filter->ActionType;
      if (!filter->ExceptionMessage.empty()) message = filter->ExceptionMessage;
    }
  }
  if (action == TExceptionFilter::atRuntime) return 1;
  if (action == TExceptionFilter::atIgnore) return 0;
  std::uint8_t dialogType = DialogInForce(options.DialogType(), filter);

  // The call stacks, the error identifier and the report.
  stage = 4;
  TThreadStacksRequest stacks;
  stacks.FaultAddress = e.Address;
  stacks.ThreadId = e.ThreadId;
  stacks.StackPointer = e.StackPointer;
  stacks.StackTop = e.StackTop;
  stacks.RaiseStack = e.RaiseStack;
  stacks.RaiseStackAddress = e.RaiseStackAddress;
  stacks.CallStackOptions = options.CallStackOptions();
  stacks.Excepted = {FreezeWatchdogThreadId()};
  const TCorvaneStackList stack = PresetFor(e) != nullptr ? PresetFor(e)->Stack : TraceThreadStacks(stacks);
  const std::string errorId = ErrorIdentifier(e, stack);
  // The screenshot, before any dialog covers the screen, when a dialog may show it or
  // a report may send it; every capture is freed when the handling ends.
  struct TScreenshotRelease {
    ~TScreenshotRelease() { ReleaseScreenshot(); }
  } screenshotRelease;
  const bool sendMode = options.EmailSendMode() != 0 || options.WebSendMode() != 0;
  if (dialogType != 0 || (sendMode && (HasBit(options.SendOptions(), SendOption::ShowProgress) ||
                                       HasBit(options.SendOptions(), SendOption::Screenshot))))
    CaptureScreenshot({options.SendOptions(), e.FocusWindow, e.Cursor});
  stage = 6;
  if (HasBit(options.LogOptions(), LogOption::ModulesAndProcesses)) {
    RefreshModules();
    RefreshProcesses(RunningProcesses());
  }
  stage = 7;
  const TModuleFacts program = ProgramFacts();
  const TModuleFacts module = ModuleFactsAt(e.Address);
  TReportData reportData;
  TComposedReport report = ComposeTheReport(e, options, message, errorId, stack, program, module, reportData);

  const std::string logFile = options.LogFileName();
  bool duplicate = false;
  run.CurrentLogFile = logFile;
  // Duplicates count only with the option; without it nothing is looked up again.
  run.CurrentErrorId = HasBit(options.LogOptions(), LogOption::CountDuplicates) ? errorId : std::string();
  if (HasBit(options.LogOptions(), LogOption::CountDuplicates)) {
    const TDuplicateCheck check = CountDuplicate(logFile, errorId, true);
    duplicate = check.IsDuplicate;
    if (!check.Result.Ok) Warning(eeLogError, "Log", check.Result.Error);
  }
  run.CurrentIsDuplicate = duplicate;

  SetEnv("_BugReport", report.Text);
  SetEnv("_ExceptModuleDesc", module.Description);
  SetEnv("_ExceptModuleName", module.Name);
  SetEnv("_ExceptModuleVer", module.Version);
  SetEnv("_ExceptMsg", message);
  SetEnv("_LineBreak", "\r\n");
  SetEnv("_MainModuleDesc", program.Description);
  SetEnv("_MainModuleName", program.Name);
  SetEnv("_MainModuleVer", program.Version);

  // The exception notification: a handler may cancel the report.
  TCorvaneExceptionRecord record;
  record.ExceptionObject = &e;
  record.ExceptionAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.Address));
  record.ExceptionThreadId = e.ThreadId;
  record.LogText = &report.Text;
  record.ModuleOptions = &options;
  if (!RaiseExceptionNotify(record, e.Caught)) {
    run.CurrentLogFile.clear();
    return 1;
  }
  duplicate = run.CurrentIsDuplicate;

  stage = 8;
  if (options.ErrorsAction() != 0) {
    run.RecentErrors.push_back(GetTickCount64());
    while (run.RecentErrors.size() > static_cast<std::size_t>(std::max(options.ErrorsLimit(), 1)))
      run.RecentErrors.pop_front();
  }
  std::vector<std::string> custom;
  RaiseCustomDataRequest(record, custom);
  if (!custom.empty() && HasBit(options.ShownFields(), kShownCustomData)) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& line : custom) {
      const std::size_t eq = line.find('=');
      items.emplace_back(eq == std::string::npos ? std::string() : line.substr(0, eq),
                         eq == std::string::npos ? line : line.substr(eq + 1));
    }
    InsertReportSection(report, options.GetCustomText(kTextCustomInformation), items);
  }
  stage = 9;
  ++run.ErrorCount;
  run.LastMessage = message;

  // The dialog.
  stage = 11;
  TDialogResults& choices = DialogResults();
  choices.SendChosen = sendMode && !duplicate;
  choices.CopyChosen = false;
  choices.ScreenshotDropped = false;
  choices.TerminateRequest = 0;
  bool dialogShown = false;
  // Behind a web server nobody sees a window: the visitor gets the error page, even
  // when a toolkit routine asked for a dialog.
  const bool webPage = displayMode == DisplayMode::WebPage || IsWebApplication();
  if (dialogType != 0) {
    if (RaiseExceptionActionNotify(record, ExceptionAction::ShowDialogBefore)) {
      if (webPage) {
        AnswerWithErrorPage(options, message, report.Text, e.ThreadId);
      } else if (IsConsoleProgram()) {
        WriteToStandardOutput(report.Text + "\r\n");
      } else {
        TPresentation presentation;
        presentation.Options = &options;
        presentation.Message = message;
        presentation.GeneralText = report.Text.substr(0, report.GeneralEnd);
        presentation.Data = &reportData;
        presentation.Settings = ReportSettingsFromOptions(options);
        presentation.Duplicate = duplicate;
        presentation.ErrorCount = run.ErrorCount;
        choices.DialogType = dialogType;
        ShowReport(presentation, record);
        dialogShown = dialogType >= DialogKind::Classic;
        // The address the user gave replaces the report's (and the copy for sending,
        // which is made from it below).
        if (presentation.UserEmail) ReplaceItemValue(report, "3.3", *presentation.UserEmail);
        // After the detailed dialog, how to reproduce the error; never a second time
        // when the classic dialog already asked.
        if (!presentation.ReproduceText && presentation.DetailedShown &&
            HasBit(options.LogOptions(), LogOption::AskReproduce) && !duplicate &&
            (choices.SendChosen || options.SaveLogFile()))
          presentation.ReproduceText = ShowReproduceRequest(options);
        if (presentation.ReproduceText)
          InsertReproduceRequest(report, ReportSettingsFromOptions(options), *presentation.ReproduceText);
      }
      RaiseExceptionActionNotify(record, ExceptionAction::ShowDialogAfter);
    }
  } else if (webPage) {
    AnswerWithErrorPage(options, message, report.Text, e.ThreadId);
  }

  const bool sending = sendMode && !duplicate && (!dialogShown || choices.SendChosen);
  // A report sent on a thread of its own keeps its files in a folder of its own: the
  // next report's must not take their place before they are sent.
  const bool separateThread = sending && HasBit(options.SendOptions(), SendOption::SeparateThread) && IsHandlingWorker();
  std::string sendFolder = ReportFilesFolder();
  if (separateThread) {
    const std::string own = sendFolder + "Send" + std::to_string(++g_sendFolders) + "\\";
    if (CreateDirectoryA(own.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) sendFolder = own;
  }
  if (sending && !choices.ScreenshotDropped) SaveScreenshot(PathInFolder(sendFolder, kScreenshotFileName));
  const bool lastPageSaved = sending && IsWebApplication() &&
                             HasBit(options.SendOptions(), SendOption::AttachLastHtmlPage) &&
                             SaveLastHtmlPage(PathInFolder(sendFolder, kLastHtmlPageFileName), e.ThreadId);
  ReleaseScreenshot();

  // The log.
  stage = 15;
  if (HasBit(options.LogOptions(), LogOption::DeleteOnNewVersion)) ResetLogOnNewVersion(logFile, program.Version);
  std::string textForSending = report.Text;
  if (options.SaveLogFile()) {
    TStoreReportInput input = StoreReportInputFromOptions(options);
    input.Report = report.Text;
    input.IsDuplicate = duplicate;
    input.BeforeSave = [&record] { return RaiseExceptionActionNotify(record, ExceptionAction::SaveLogBefore); };
    for (;;) {
      const TStoreReportResult stored = StoreReport(logFile, input);
      if (stored.Saved) RaiseExceptionActionNotify(record, ExceptionAction::SaveLogAfter);
      if (!stored.TextForSending.empty()) textForSending = stored.TextForSending;
      if (stored.Result.Ok) break;
      Warning(eeLogError, "Log", stored.Result.Error);
      if (!RaiseExceptionErrorNotify(record, ExceptionAction::SaveLogAfter)) break;
    }
  }

  if (choices.CopyChosen) CopyTextToClipboard(report.Text);

  stage = 16;
  std::unique_ptr<TDeliveryJob> job;
  if (sending) {
    job = std::make_unique<TDeliveryJob>();
    TDeliveryJob& j = *job;
    j.Options = std::make_unique<TCorvaneModuleOptions>();
    j.Options->Assign(&options);
    j.Exception = e;
    j.LogText = report.Text;
    j.Record = record;
    j.Record.ExceptionObject = &j.Exception;
    j.Record.LogText = &j.LogText;
    j.Record.ModuleOptions = j.Options.get();
    j.Folder = sendFolder;
    j.OnFaultingThread = !IsHandlingWorker();
    j.DesktopApplication = !webPage;
    j.DialogTypeInForce = dialogType;
    j.TextForSending = textForSending;
    j.Files.TempFolder = sendFolder;
    j.Files.LogFileName = logFile;
    j.Files.TextForSending = j.TextForSending;
    j.Files.HasLastHtmlPage = lastPageSaved;
    j.Files.ScreenshotKept = !choices.ScreenshotDropped;
    j.Files.DumpFile = WriteReportDump(e, sendFolder, {&options, run.Options.get(), run.Data.Options.get()});
    TDeliveryInput& in = j.Input;
    in.Options = j.Options.get();
    in.ReportText = j.TextForSending;
    in.LogFolder = std::string(FolderOf(logFile));
    in.ExceptionTime = ExceptionTimeStamp();
    if (HasBit(options.SendOptions(), SendOption::ComputerNameInFileNames)) in.Decoration.ComputerName = ComputerNameText();
    if (HasBit(options.SendOptions(), SendOption::DateTimeInFileNames)) in.Decoration.ExceptionTime = in.ExceptionTime;
    in.Tracker.Version = program.Version;
    in.Tracker.ExceptionClass =
        e.Description.ClassName.empty() ? std::string("Unknown exception type") : e.Description.ClassName;
    in.Tracker.Message = message.empty() || message.back() == '.' ? message : message + ".";
    in.Tracker.BugId = errorId;
    if (!separateThread) SendReport(std::move(job), false);
  }
  run.CurrentLogFile.clear();

  // The error rate and the filter's final action.
  stage = 18;
  std::uint8_t terminate = 0;
  if (options.ErrorsAction() != 0 && options.ErrorsLimit() > 0 &&
      run.RecentErrors.size() >= static_cast<std::size_t>(options.ErrorsLimit()) &&
      run.RecentErrors.back() - run.RecentErrors.front() <=
          static_cast<ULONGLONG>(std::max(options.ErrorsMinutes(), 0)) * 60000ull)
    terminate = options.ErrorsAction();
  if (terminate == 0 && filter != nullptr) terminate = filter->TerminateAction;
  // The user's request was confirmed by its notification when the dialog closed.
  std::uint8_t terminateNow = 0;
  if (handlingMode != HandlingMode::CaptureOnly) {
    if (choices.TerminateRequest != 0)
      terminateNow = choices.TerminateRequest;
    else if (terminate != 0 && RaiseExceptionActionNotify(record, ExceptionAction::TerminateBefore))
      terminateNow = terminate;
  }
  // A report on its way on a send thread goes first.
  if (job) {
    job->TerminateAfter = terminateNow;
    SendReport(std::move(job), true);
  } else if (terminateNow != 0) {
    TerminateApplication(terminateNow);
  }

  return HasBit(options.BehaviourOptions(), BehaviourOption::RuntimeHandlingToo) ? 1 : 0;
}

std::uint8_t Handling(TCurrentException& e, std::uint8_t displayMode, std::uint8_t handlingMode) {
  const TLeakLibraryScope leakScope;  // the report's blocks are the library's own
  int stage = 0;
  try {
    return HandlingSteps(e, displayMode, handlingMode, stage);
  } catch (const std::exception& x) {
    ReportInternalError(std::to_string(stage), x.what());
  } catch (...) {
    ReportInternalError(std::to_string(stage), "General internal error.");
  }
  Run().CurrentLogFile.clear();
  return 1;
}

bool ReportCaught() {
  TRunState& run = Run();
  return run.Options != nullptr && HasBit(run.Options->BehaviourOptions(), BehaviourOption::ReportCaughtOncePerThread);
}

bool Activated() {
  TRunState& run = Run();
  return run.State == TLibraryState::Active && run.Options != nullptr && run.Options->Activate();
}

// The internal-error reporter: it speaks only to a debugger.
void ReportToDebugger(const std::string& section, const std::string& message) {
  if (!IsDebuggerPresent()) return;
  const std::string line = "[ERROR] - Section: " + section + " - Address: " +
                           Hex8(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) +
                           " - Message: \"" + message + "\"";
  OutputDebugStringA(line.c_str());
}

// ---------------------------------------------------------------- the freeze watchdog

int FreezeTimeoutSeconds() {
  const TCorvaneModuleOptionsEx* options = Run().Options.get();
  return options != nullptr ? options->FreezeTimeout() : 60;
}

std::string FreezeMessage() {
  const TCorvaneModuleOptionsEx* options = Run().Options.get();
  return options != nullptr ? options->GetCustomText(kTextFrozen) : std::string();
}

// Called by the running options whenever Activate or FreezeActivate changes.
void FreezeControl(bool run) {
  if (run)
    StartFreezeWatchdog(TFreezeSource{&FreezeTimeoutSeconds, &FreezeMessage});
  else
    StopFreezeWatchdog();
}

// ---------------------------------------------------------------- start-up

void LibraryInit() {
  const TLeakLibraryScope leakScope;
  TRunState& run = Run();
  NoteStartTime();
  SetInternalErrorReporter(&ReportToDebugger);
  CVHookInit();
  Guarded("ExceptionLog.Init", [&run] {
    run.Module = SystemPlatform().RunningModuleHandle();
    if (!HasModuleData(run.Module)) {
      run.State = TLibraryState::Inactive;
      return;
    }
    TModuleDataRequest request;
    request.ModuleFileName = ModuleFileNameOf(run.Module);
    request.AskPassword = [] { return RaisePasswordRequest(nullptr, std::string()); };
    if (!LoadModuleData(run.Module, request, run.Data) || run.Data.Options == nullptr) {
      ReportInternalError("ExceptionLog.Init", "the module's data cannot be read: " + run.Data.Error);
      run.State = TLibraryState::Inactive;
      return;
    }
    run.Options = std::make_unique<TCorvaneModuleOptionsEx>(request.ModuleFileName, true);
    run.Options->SetIsRunningInstance(true);
    run.Options->Assign(run.Data.Options.get());
    SystemPlatform().PublishModuleBlock(std::string(1, '\0'));
    RegisterRunningModule(static_cast<std::uint32_t>(run.Module), run.Data);
    LoadRunningExtensions(run.Module);
    SetAfterEventHook(&RecheckDuplicate);
    TManagerSetup setup;
    setup.Handling = &Handling;
    setup.Activated = &Activated;
    setup.ReportCaught = &ReportCaught;
    const auto symbol = [](std::uint8_t id) -> void* {
      const auto at = FindSymbol(id);
      return at ? reinterpret_cast<void*>(*at) : nullptr;
    };
    setup.HandleExceptionMethod = symbol(SymbolId::HandleException);
    setup.ShowExceptionMethod = symbol(SymbolId::ShowException);
    run.State = TLibraryState::Active;
    StartWebApplication(reinterpret_cast<void*>(static_cast<std::uintptr_t>(run.Module)));
    StartExceptionManager(setup);
    StartThreadTracking();
    TCorvaneModuleOptionsEx::SetFreezeWatchdogControl(&FreezeControl);
    FreezeControl(run.Options->Activate() && run.Options->FreezeActivate());
    StartLeakReporting();
  });
}

void LibraryDone() {
  bool settled = true;
  Guarded("ExceptionLog.Done", [&settled] {
    TRunState& run = Run();
    TCorvaneModuleOptionsEx::SetFreezeWatchdogControl(nullptr);
    // The program's end runs this under the runtime's exit lock, and a report still
    // being made (a freeze noticed while the main window closed) may wait for that
    // lock. It gets a few seconds; then it is left to the end of the process with
    // everything it uses in place, for undoing hooks under it would be worse.
    static constexpr DWORD kFinalWaitMs = 3000;
    const DWORD start = GetTickCount();
    const auto left = [start] { return kFinalWaitMs - std::min<DWORD>(GetTickCount() - start, kFinalWaitMs); };
    // A report on its way on a send thread had its time before the program's static
    // objects went (StartDelivery's exit handler); one still going now is left with
    // everything it uses in place, and counts as not sent: its archive is kept.
    if (!WaitForWorkAfterHandling(left())) {
      const std::string kept = KeepArchiveOnItsWay();
      Warning(eeNone, "Delivery",
              "The program ended while a report was still being sent" +
                  (kept.empty() ? std::string(".") : "; its archive is kept as \"" + kept + "\"."));
      settled = false;
      return;
    }
    settled = StopFreezeWatchdog(left()) &&
              (run.State != TLibraryState::Active || StopExceptionManager(left()));
    if (!settled) {
      ReportInternalError("ExceptionLog.Done", "a report was still being made when the program ended");
      return;
    }
    StopThreadTracking();
    run.State = TLibraryState::Stopped;
  });
  if (settled) CVHookDone();
}

}  // namespace

// Starts after the runtime (whose fault conversion the manager takes over) and before
// the program's own static objects; finalises after them.
struct TLibraryUnit {
  TLibraryUnit() { LibraryInit(); }
  // With leak tracking the leak report, after the last static destructor, runs it.
  ~TLibraryUnit() {
    if (!DeferFinalisationToLeakReport(&LibraryDone)) LibraryDone();
  }
};

TLibraryState LibraryState() { return Run().State; }

void SetPresetStack(const TPresetStack* preset) { g_preset = preset; }

TCorvaneModuleOptionsEx* RunningOptions() { return Run().Options.get(); }

std::string RunningLogFileName() { return Run().Options ? Run().Options->LogFileName() : std::string(); }

int HandledErrorCount() { return Run().ErrorCount; }

void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) {
  static const char* const kNames[] = {"eeNone",           "eeShowError",      "eeLogError",     "eeEmailMAPIError",
                                       "eeEmailShellError", "eeEmailSMTPError", "eeWebHTTPError", "eeWebHTTPSError",
                                       "eeWebFTPError",     "eeWebTrakerError"};
  const std::string text = message.empty() ? "General '" + component + "' error." : "[" + component + "] " + message;
  const std::string line =
      std::string("[WARNING] - Code: ") + kNames[code <= eeWebTrakerError ? code : 0] + " - Address: " +
      Hex8(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) +
      " - Message: \"" + text + "\"";
  SystemPlatform().DebugOutput(line);
}

}  // namespace cv

// Referenced by the link options of the library so that this unit is always linked.
extern "C" {
extern cv::TLibraryUnit corvane_library_unit;
cv::TLibraryUnit corvane_library_unit __attribute__((init_priority(102)));
}
