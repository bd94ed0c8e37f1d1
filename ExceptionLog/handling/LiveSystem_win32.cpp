// What the handling's steps gather from the live system, and what they ask of it.
#include "ExceptionLog/handling/LiveSystem.h"

#include <windows.h>

#include <array>
#include <atomic>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/threads/FreezeWatchdog.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/debug/disasm/AsmListing.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/ProcessList.h"
#include "ExceptionLog/debug/snapshot/SystemInfo.h"
#include "ExceptionLog/debug/web/WebApplication.h"
#include "ExceptionLog/debug/web/WebPage.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/handling/ReportDump.h"
#include "ExceptionLog/send/delivery/ReportFolder.h"

namespace cv {

namespace {

std::string ModuleFileNameOf(std::uintptr_t module) {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(module), buf, MAX_PATH);
  return std::string(buf, n <= MAX_PATH ? n : 0);
}

// Copies the stamp field by field into the report's date type, with no conversion of the values
// along the way.
TReportDateTime ReportTime(const TFileStamp& s) {
  return TReportDateTime{s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second};
}

// A code address resolved through the module records, for the assembler listing:
// found when it names at least a procedure.
bool ResolveAddress(std::uint32_t address, TCVLocationInfo& location) {
  // The location is taken for the calling thread. Any detail level below a procedure counts as
  // unresolved, so the listing gets no name for such an address.
  location = GetLocationInfo(address, GetCurrentThreadId(), 1, 0);
  return location.Detail >= dlProcedure;
}

// Holds the other threads still for as long as the handling keeps it. The suspension is made in
// the constructor and lives in this object. The freeze watchdog's thread id is passed in a list,
// the same single id that TraceStacks passes.
class THeldThreads final : public THeldResource {
 public:
  THeldThreads(std::uint16_t behaviourOptions, std::uint32_t faultingThread)
      : suspension_(behaviourOptions, faultingThread, std::vector<std::uint32_t>{FreezeWatchdogThreadId()}) {}

 private:
  TThreadSuspension suspension_;
};

}  // namespace

// ---------------------------------------------------------------- the run

std::string TSystemHandlingHost::ModuleFileName() { return ModuleFileNameOf(module_.Handle); }
// These members forward to the library's free functions of the same name. The cv:: qualifier is
// needed because inside the class the bare name finds the member itself, and the call would
// recurse.
TMoment TSystemHandlingHost::Now() { return cv::Now(); }
std::uint32_t TSystemHandlingHost::MainThreadId() { return cv::MainThreadId(); }

// The web check comes first, so a web application that is also a console program reports
// WebServer; a program that is neither is reported as Desktop.
TReportAppKind TSystemHandlingHost::ProgramKind() {
  if (IsWebApplication()) return TReportAppKind::WebServer;
  return IsConsoleProgram() ? TReportAppKind::Console : TReportAppKind::Desktop;
}

bool TSystemHandlingHost::IsHandlingWorker() { return cv::IsHandlingWorker(); }
// Every handling gets the one process-wide platform object, not a copy.
TPlatform& TSystemHandlingHost::Files() { return SystemPlatform(); }

void TSystemHandlingHost::Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) {
  cv::Warning(code, component, message);
}

// ---------------------------------------------------------------- gathering

void TSystemHandlingHost::DropChangedModules() { cv::DropChangedModules(); }

// Ownership passes to the caller: the threads stay held until the caller destroys the returned
// object.
std::unique_ptr<THeldResource> TSystemHandlingHost::HoldThreads(std::uint16_t behaviourOptions,
                                                                std::uint32_t faultingThread) {
  return std::make_unique<THeldThreads>(behaviourOptions, faultingThread);
}

// The library's own threads are never walked.
TCorvaneStackList TSystemHandlingHost::TraceStacks(const TCurrentException& exception, std::uint8_t callStackOptions) {
  // The list holds only the freeze watchdog's thread id, the same one HoldThreads passes.
  return TraceThreadStacks(exception, callStackOptions, {FreezeWatchdogThreadId()});
}

std::unique_ptr<TScreenshot> TSystemHandlingHost::CaptureScreenshot(const TScreenshotMoment& moment) {
  return cv::CaptureScreenshot(moment);
}

bool TSystemHandlingHost::SaveScreenshot(const TScreenshot* shot, const std::string& fileName) {
  return cv::SaveScreenshot(shot, fileName);
}

// Modules are refreshed before processes. FillModulesAndProcesses reads only what this leaves, so
// it must run after this call to get current tables.
void TSystemHandlingHost::RefreshModulesAndProcesses() {
  RefreshModules();
  RefreshProcesses(RunningProcesses());
}

TModuleFacts TSystemHandlingHost::ProgramFacts() {
  TModuleFacts facts;
  facts.Path = ProgramFileName();
  facts.Name = std::string(FileNameOf(facts.Path));
  TVersionInfo version = VersionInfo(facts.Path);
  facts.Description = std::move(version.Description);
  facts.Version = std::move(version.Version);
  return facts;
}

// From the module list's record when there is one.
TModuleFacts TSystemHandlingHost::ModuleFactsAt(std::uint32_t address) {
  // Without a record, Path stays empty and Name is derived from that empty path; Description and
  // Version keep their defaults.
  TModuleFacts facts;
  if (const TCVModuleRecord* record = FindModuleRecord(address)) {
    facts.Path = record->FileName;
    facts.Description = record->Description;
    facts.Version = record->Version;
  }
  facts.Name = std::string(FileNameOf(facts.Path));
  return facts;
}

// Both times come from the one moment passed in, so up-time and the exception date describe the
// same instant. The disk figures are for the program's own path, and the build time is the one
// start-up read from the module's data.
void TSystemHandlingHost::FillSystemFacts(TReportGeneral& g, const TModuleFacts& program, const TMoment& time) {
  g.StartDate = StartTimeText();
  g.NameDescription = NameWithDescription(program);
  g.VersionNumber = program.Version;
  g.Parameters = CommandLineParameters();
  g.CompilationDate = CompilationDateText(module_.Data.BuildTime);
  g.UpTime = UpTimeText(time);
  g.ExceptionDate = MomentText(time);
  g.UserId = UserIdText();
  g.UserName = RegisteredOwnerText();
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
  // The network texts are read once, so all six fields come from a single snapshot.
  const TNetworkTexts network = NetworkNow();
  g.IpAddress = network.IpAddress;
  g.Submask = network.Submask;
  g.Gateway = network.Gateway;
  g.Dns1 = network.Dns1;
  g.Dns2 = network.Dns2;
  g.Dhcp = network.Dhcp;
}

std::pair<std::string, std::string> TSystemHandlingHost::ForegroundForm() {
  return {ForegroundFormClass(), ForegroundFormText()};
}

// The modules and processes tables, from the lists as the last refresh left them.
void TSystemHandlingHost::FillModulesAndProcesses(TReportData& data) {
  // Name and Path are both cut from the same FileName: the file part for one, the folder part for
  // the other.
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
  // This reads the process list as the last RefreshModulesAndProcesses left it; no refresh is made
  // here.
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

// A thread's row: its priority when the thread can still be asked.
TReportThread TSystemHandlingHost::ThreadRow(std::uint32_t threadId) {
  TReportThread row;
  row.ThreadId = threadId;
  row.IsMainThread = threadId == cv::MainThreadId();
  // If the thread cannot be opened (it is gone, or access is refused), or the priority query
  // returns THREAD_PRIORITY_ERROR_RETURN, Priority keeps its default. The handle is closed only
  // when it was opened.
  if (HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId)) {
    const int priority = GetThreadPriority(thread);
    if (priority != THREAD_PRIORITY_ERROR_RETURN) row.Priority = priority;
    CloseHandle(thread);
  }
  return row;
}

void TSystemHandlingHost::FillMachineState(TReportData& data, const TCurrentException& e,
                                           const TCorvaneModuleOptions& options) {
  // A single reader serves the listing and the raw reads below. An empty listing adds no
  // disassembly entry.
  const TProcessMemoryReader memory;
  TAssemblerListingContext context;
  context.Memory = &memory;
  context.Resolve = [](std::uint32_t address, TCVLocationInfo& loc) { return ResolveAddress(address, loc); };
  context.HeaderText = options.GetCustomText(TCustomText::AssemblerHeader);
  const TAssemblerListing listing = BuildAssemblerListing(e.Address, context);
  if (!listing.Text.empty()) data.Disassembly.push_back(listing.Text);
  data.Cpu.ExceptionAddress = e.Address;
  // Registers and stack bytes are filled only when the exception carries registers. The stack copy
  // is the 64 bytes at Esp; a failed read leaves StackBytes as it was.
  if (e.HasRegisters) {
    const TCpuRegisters& r = e.Registers;
    data.Cpu.Registers = TReportRegisters{r.Eax, r.Ebx, r.Ecx, r.Edx, r.Esi, r.Edi, r.Esp, r.Eip};
    std::array<std::uint8_t, 64> stack{};
    if (memory.Read(r.Esp, stack.data(), stack.size())) data.Cpu.StackBytes = stack;
  }
  // The 256 bytes are read at the exception address. If any part cannot be read, MemoryBytes is
  // left untouched rather than filled partly.
  std::array<std::uint8_t, 256> bytes{};
  if (memory.Read(e.Address, bytes.data(), bytes.size())) data.Cpu.MemoryBytes = bytes;
}

// A value is cut to the 32,766 characters the system allows a variable: the report of
// many threads is longer, and the system refuses such a value, or worse.
void TSystemHandlingHost::SetVariable(const char* name, const std::string& value) {
  constexpr std::size_t kMaxValue = 32766;
  // substr returns a shorter value whole. A 40,000-character report is stored as its first 32,766
  // characters; the terminator brings that to 32,767.
  SetEnvironmentVariableA(name, value.substr(0, kMaxValue).c_str());
}

// ---------------------------------------------------------------- the notifications

bool TSystemHandlingHost::NotifyException(TCorvaneExceptionRecord& record, bool caught) {
  // Each notification returns whatever the raised event returns, unchanged, for the steps to
  // decide on.
  return RaiseExceptionNotify(record, caught);
}
bool TSystemHandlingHost::NotifyAction(TCorvaneExceptionRecord& record, std::uint8_t action) {
  return RaiseExceptionActionNotify(record, action);
}
bool TSystemHandlingHost::NotifyError(TCorvaneExceptionRecord& record, std::uint8_t action) {
  return RaiseExceptionErrorNotify(record, action);
}
void TSystemHandlingHost::RequestCustomData(TCorvaneExceptionRecord& record, std::vector<std::string>& lines) {
  RaiseCustomDataRequest(record, lines);
}

// ---------------------------------------------------------------- the presentation

// Shown again while it asks for another (the classic dialog's details link leads to
// the detailed dialog).
void TSystemHandlingHost::ShowReport(TPresentation& presentation, TCorvaneExceptionRecord& record) {
  // Both hooks capture record by reference. ConfirmTerminate ignores the action it is given and
  // always raises the TerminateBefore notification.
  presentation.CustomButtonClick = [&record] { return RaiseCustomButtonClick(record, false); };
  presentation.ConfirmTerminate = [&record](std::uint8_t) {
    return RaiseExceptionActionNotify(record, ExceptionAction::TerminateBefore);
  };
  presentation.Warn = [](const std::string& message) { cv::Warning(eeShowError, "GUI", message); };
  // The loop stops when the dialog type becomes None, or after four showings at most. Beep is
  // cleared after the first showing, so only that one beeps. For example, classic, then detailed,
  // then None makes two showings.
  for (int shown = 0; presentation.Choices->DialogType != DialogKind::None && shown < 4; ++shown) {
    ShowPresentation(presentation);
    presentation.Beep = false;
  }
}

std::optional<std::string> TSystemHandlingHost::AskReproduce(const TCorvaneModuleOptions& options) {
  return ShowReproduceRequest(options);
}

// The visitor's page: what the desktop's message box would show, unless the program
// asked for the whole report.
void TSystemHandlingHost::AnswerWithErrorPage(const TCorvaneModuleOptions& options, const std::string& message,
                                              const std::string& reportText, std::uint32_t threadId) {
  // The page carries the full report text only when WebPageFullReport is set, otherwise just the
  // message. Each call draws a fresh page id.
  const std::string page = BuildErrorPage(options.HtmlTemplate(), options.GetCustomText(TCustomText::ErrorCaption),
                                          ErrorPageContent(WebPageFullReport() ? reportText : message),
                                          NewErrorPageId());
  const TWebSendResult sent = SendErrorPage(page, threadId);
  // A failed send is only warned about; the handling goes on without the page.
  if (!sent.Sent) cv::Warning(eeShowError, sent.Component, sent.Warning);
}

void TSystemHandlingHost::WriteToStandardOutput(const std::string& text) { cv::WriteToStandardOutput(text); }
void TSystemHandlingHost::CopyToClipboard(const std::string& text) { CopyTextToClipboard(text); }

// ---------------------------------------------------------------- the files and the delivery

std::string TSystemHandlingHost::ReportFilesFolder(bool ownFolder) {
  // The counter is process-wide and atomic, so concurrent send threads each get their own number.
  // The first own folder is "…Send1\", the next "…Send2\". A number is used up even when that
  // folder falls back.
  static std::atomic<int> sendFolders{0};  // numbers the folders of the process's send threads
  const std::string folder = cv::ReportFilesFolder();
  if (!ownFolder) return folder;
  const std::string own = folder + "Send" + std::to_string(++sendFolders) + "\\";
  // A folder that already exists is reused. Any other creation failure falls back to the shared
  // folder.
  return CreateDirectoryA(own.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS ? own : folder;
}

bool TSystemHandlingHost::SaveLastHtmlPage(const std::string& file, std::uint32_t threadId) {
  const std::string page = LastHtmlPage(threadId);
  // When there is no page, false is returned and no file is created.
  if (page.empty()) return false;
  // CREATE_ALWAYS replaces an earlier file of the same name; share mode 0 keeps others out while
  // it is written.
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, page.data(), static_cast<DWORD>(page.size()), &written, nullptr) && written == page.size();
  CloseHandle(h);
  // A failed or short write deletes the file, so no truncated page is left behind.
  if (!ok) DeleteFileA(file.c_str());
  return ok;
}

// The passwords of the running options and of the module's data are kept out of the
// dump too.
std::string TSystemHandlingHost::WriteReportDump(const TCurrentException& exception, const std::string& folder,
                                                 TCorvaneModuleOptions& options) {
  // Three options objects are named for blanking: the ones the step passed, the running copy, and
  // the module data's own options.
  return cv::WriteReportDump(exception, folder, {&options, module_.Options.get(), module_.Data.Options.get()});
}

std::string TSystemHandlingHost::ComputerName() { return ComputerNameText(); }

void TSystemHandlingHost::Deliver(std::unique_ptr<TDeliveryJob> job, bool separateThread) {
  // The separateThread choice is passed on as it is; the adapter decides whether the job runs
  // inline or on a send thread.
  DeliverReportJob(std::move(job), separateThread);
}

// The override is declared noreturn, so control never comes back to the handling's steps from
// here.
void TSystemHandlingHost::Terminate(std::uint8_t action) { TerminateApplication(action); }

}  // namespace cv
