// The notification events: the program takes part in each report through them. It
// sees the exception before anything is shown (and may cancel the report), skips or
// retries single steps, adds custom data, files and web fields, reacts to the
// dialog's custom button and supplies the password of the debug information.
//
// Every event has three kinds of handler, all called for every occurrence, in this
// order: the exported event function of another module of the process (when the
// exception arose in it), the event components (TEventsComponent) from the last made
// to the first, and the global handler procedure. An exception a handler raises is
// dropped; the value it was to set keeps what it had. Events raised by the handling
// worker run on the faulting thread (its wait loop runs them), except for a
// component that asks to run on the worker instead (RunOnFaultingThread false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv {

class TCorvaneModuleOptions;
struct TCurrentException;
struct TCVLocationInfo;   // ExceptionLog/debug/symbols/LocationInfo.h
struct TReportModule;     // ExceptionLog/report/log/ReportLayout.h
struct TDialogChoices;    // ExceptionLog/ui/ExceptionDialog.h

// The current exception as handed to the handlers. What the handling gathered is
// valid while the handling runs; the events of a delivery on a send thread, after
// the handling, see null there.
struct TCorvaneExceptionRecord {
  const TCurrentException* ExceptionObject = nullptr;  // class, message, registers
  void* ExceptionAddress = nullptr;
  std::uint32_t ExceptionThreadId = 0;
  std::string* LogText = nullptr;                   // the report text
  // The loaded modules as the report lists them (empty unless LogOptions bit 4 asks
  // for the modules and processes).
  const std::vector<TReportModule>* ModulesList = nullptr;
  // The call stacks, the faulting thread's first; its first entry is the fault.
  const std::vector<TCVLocationInfo>* CallStack = nullptr;
  // What the user chose in the dialog (send, screenshot, copy, terminate or restart);
  // read it from the dialog's after-action on.
  const TDialogChoices* DialogChoices = nullptr;
  TCorvaneModuleOptions* ModuleOptions = nullptr;   // in force for this report; may be changed
};

// Action codes of the exception-action and exception-error events.
namespace ExceptionAction {
constexpr std::uint8_t ShowDialogBefore = 0, ShowDialogAfter = 1;
constexpr std::uint8_t SaveLogBefore = 2, SaveLogAfter = 3;
constexpr std::uint8_t SendEmailBefore = 4, SendEmailAfter = 5;
constexpr std::uint8_t SendWebBefore = 6, SendWebAfter = 7;
constexpr std::uint8_t TerminateBefore = 8;
}  // namespace ExceptionAction

// The global handler procedures, one per event. The program sets the ones it wants.
using TExceptionNotifyProc = void (*)(TCorvaneExceptionRecord& Record, bool& Handle);
using TExceptionActionProc = void (*)(TCorvaneExceptionRecord& Record, std::uint8_t Action, bool& Execute);
using TExceptionErrorProc = void (*)(TCorvaneExceptionRecord& Record, std::uint8_t Action, bool& Retry);
using TLinesRequestProc = void (*)(TCorvaneExceptionRecord& Record, std::vector<std::string>& Lines);
using TButtonClickProc = void (*)(TCorvaneExceptionRecord& Record, bool& CloseDialog);
using TPasswordRequestProc = void (*)(TCorvaneExceptionRecord* Record, std::string& Password);

struct TGlobalHandlers {
  TExceptionNotifyProc ExceptionNotify = nullptr;
  TExceptionNotifyProc HandledExceptionNotify = nullptr;
  TExceptionActionProc ExceptionActionNotify = nullptr;
  TExceptionErrorProc ExceptionErrorNotify = nullptr;
  TLinesRequestProc CustomDataRequest = nullptr;
  TLinesRequestProc AttachedFilesRequest = nullptr;
  TLinesRequestProc CustomWebFieldsRequest = nullptr;
  TButtonClickProc CustomButtonClick = nullptr;
  TPasswordRequestProc PasswordRequest = nullptr;
};

TGlobalHandlers& GlobalHandlers();

// An event component: it joins the library's component list when made and leaves it
// when destroyed. Each handler is optional.
class TEventsComponent {
 public:
  TEventsComponent();
  virtual ~TEventsComponent();
  TEventsComponent(const TEventsComponent&) = delete;
  TEventsComponent& operator=(const TEventsComponent&) = delete;

  std::function<void(TCorvaneExceptionRecord&, bool& Handle)> OnExceptionNotify;
  std::function<void(TCorvaneExceptionRecord&, bool& Handle)> OnHandledExceptionNotify;
  std::function<void(TCorvaneExceptionRecord&, std::uint8_t Action, bool& Execute)> OnExceptionActionNotify;
  std::function<void(TCorvaneExceptionRecord&, std::uint8_t Action, bool& Retry)> OnExceptionErrorNotify;
  std::function<void(TCorvaneExceptionRecord&, std::vector<std::string>& Lines)> OnCustomDataRequest;
  std::function<void(TCorvaneExceptionRecord&, std::vector<std::string>& Files)> OnAttachedFilesRequest;
  std::function<void(TCorvaneExceptionRecord&, std::vector<std::string>& Fields)> OnCustomWebFieldsRequest;
  std::function<void(TCorvaneExceptionRecord&, bool& CloseDialog)> OnCustomButtonClick;
  std::function<void(TCorvaneExceptionRecord*, std::string& Password)> OnPasswordRequest;

  // False: this component's handlers run on the thread that raises the event (the
  // handling worker) instead of the faulting thread, so slow work in them does not
  // hold up the faulting thread's windows.
  bool RunOnFaultingThread = true;
};

// ---- raising (the library's handling) ----

// Off while the library reports leaks at the very end: nothing is raised then.
void SetEventsEnabled(bool enabled);

// Each returns the value the handlers left (Handle, Execute, Retry).
bool RaiseExceptionNotify(TCorvaneExceptionRecord& record, bool handledByProgram);
bool RaiseExceptionActionNotify(TCorvaneExceptionRecord& record, std::uint8_t action);
bool RaiseExceptionErrorNotify(TCorvaneExceptionRecord& record, std::uint8_t action);
void RaiseCustomDataRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& lines);
void RaiseAttachedFilesRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& files);
void RaiseCustomWebFieldsRequest(TCorvaneExceptionRecord& record, std::vector<std::string>& fields);
bool RaiseCustomButtonClick(TCorvaneExceptionRecord& record, bool closeDialog);
std::string RaisePasswordRequest(TCorvaneExceptionRecord* record, std::string password);

}  // namespace cv
