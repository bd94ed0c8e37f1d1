// The library's start-up and finalisation: the running module's data and options,
// the interception points, the thread tracking and the freeze watchdog; and the entry
// of one exception's handling, which runs the steps (HandlingSteps.cpp) over the live
// system (LiveSystem_win32.cpp).
#include "ExceptionLog/handling/ExceptionLog.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/core/leaks/Leaks.h"
#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/core/threads/FreezeWatchdog.h"
#include "ExceptionLog/core/threads/ThreadTracking.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/SystemInfo.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/web/WebApplication.h"
#include "ExceptionLog/handling/LeakReport.h"
#include "ExceptionLog/handling/LiveSystem.h"
#include "ExceptionLog/handling/ReportDump.h"
#include "ExceptionLog/send/delivery/DeliverySystem.h"

namespace cv {

namespace {

struct TRunState {
  TLibraryState State = TLibraryState::NotStarted;
  TRunningModule Module;
};

TRunState& Run() {
  static TRunState* state = new TRunState();  // outlives every static object
  return *state;
}

// The step times of the last report, for LastReportStepTimes.
struct TStepTimes {
  std::mutex Lock;
  std::vector<std::pair<std::string, double>> Times;
};
TStepTimes& LastStepTimes() {
  static auto* times = new TStepTimes();
  return *times;
}

std::string ModuleFileNameOf(std::uintptr_t module) {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(module), buf, MAX_PATH);
  return std::string(buf, n <= MAX_PATH ? n : 0);
}

// ---------------------------------------------------------------- the handling

std::uint8_t Handling(TCurrentException& e, std::uint8_t displayMode, std::uint8_t handlingMode) {
  const TLeakLibraryScope leakScope;  // the report's blocks are the library's own
  THandling handling(e, displayMode, handlingMode);
  TSystemHandlingHost host(Run().Module);
  struct TKeepStepTimes {
    const THandling& Handling;
    ~TKeepStepTimes() {
      std::vector<std::pair<std::string, double>> times;
      for (const auto& [name, ms] : Handling.StepTimes) times.emplace_back(name, ms);
      const std::lock_guard<std::mutex> lock(LastStepTimes().Lock);
      LastStepTimes().Times = std::move(times);
    }
  } keep{handling};
  try {
    return RunHandlingSteps(handling, host);
  } catch (const std::exception& x) {
    ReportInternalError(handling.Section, x.what());
  } catch (...) {
    ReportInternalError(handling.Section, "General internal error.");
  }
  return 1;
}

bool ReportCaught() {
  TRunState& run = Run();
  return run.Module.Options != nullptr &&
         HasBit(run.Module.Options->BehaviourOptions(), BehaviourOption::ReportCaughtOncePerThread);
}

bool Activated() {
  TRunState& run = Run();
  return run.State == TLibraryState::Active && run.Module.Options != nullptr && run.Module.Options->Activate();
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
  const TCorvaneModuleOptionsEx* options = Run().Module.Options.get();
  return options != nullptr ? options->FreezeTimeout() : 60;
}

std::string FreezeMessage() {
  const TCorvaneModuleOptionsEx* options = Run().Module.Options.get();
  return options != nullptr ? options->GetCustomText(TCustomText::Frozen) : std::string();
}

// Called by the running options whenever Activate or FreezeActivate changes.
void FreezeControl(bool run) {
  if (run)
    StartFreezeWatchdog(TFreezeSource{&FreezeTimeoutSeconds, &FreezeMessage});
  else
    StopFreezeWatchdog();
}

// ---------------------------------------------------------------- start-up

// The thread library makes some of its process-wide locks on the heap at their first
// use: the one behind thread-local storage among them. Made here, under the library's
// scope, they are the library's blocks, not leaks of the program that uses them first.
void PrepareThreadLibraryLocks() {
  static thread_local int touched = 0;
  touched = touched + 1;
}

void LibraryInit() {
  const TLeakLibraryScope leakScope;
  PrepareThreadLibraryLocks();
  TRunState& run = Run();
  NoteStartTime();
  SetInternalErrorReporter(&ReportToDebugger);
  CVHookInit();
  Guarded("ExceptionLog.Init", [&run] {
    TRunningModule& module = run.Module;
    module.Handle = SystemPlatform().RunningModuleHandle();
    if (!HasModuleData(module.Handle)) {
      run.State = TLibraryState::Inactive;
      return;
    }
    // The options now; the debug block when a report first needs it.
    TModuleDataRequest request;
    request.ModuleFileName = ModuleFileNameOf(module.Handle);
    request.LightMode = true;
    if (!LoadModuleData(module.Handle, request, module.Data) || module.Data.Options == nullptr) {
      ReportInternalError("ExceptionLog.Init", "the module's data cannot be read: " + module.Data.Error);
      run.State = TLibraryState::Inactive;
      return;
    }
    // Filled before it is named the running module's options, so the copy is not
    // published: the block published next says that nothing was changed at run time.
    module.Options = std::make_unique<TCorvaneModuleOptionsEx>(std::string(), true);
    module.Options->SetIsRunningInstance(true);
    module.Options->Assign(module.Data.Options.get());
    module.Options->SetModuleFileName(request.ModuleFileName);
    SystemPlatform().PublishModuleBlock(std::string(1, '\0'));
    RegisterRunningModule(static_cast<std::uint32_t>(module.Handle),
                          [] { return RaisePasswordRequest(nullptr, std::string()); });
    LoadRunningExtensions(module.Handle);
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
    StartWebApplication(reinterpret_cast<void*>(static_cast<std::uintptr_t>(module.Handle)));
    StartExceptionManager(setup);
    StartThreadTracking();
    TCorvaneModuleOptionsEx::SetFreezeWatchdogControl(&FreezeControl);
    FreezeControl(module.Options->Activate() && module.Options->FreezeActivate());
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

TCorvaneModuleOptionsEx* RunningOptions() { return Run().Module.Options.get(); }

std::string RunningLogFileName() {
  const TCorvaneModuleOptionsEx* options = Run().Module.Options.get();
  return options != nullptr ? options->LogFileName() : std::string();
}

int HandledErrorCount() { return Run().Module.Run.ErrorCount; }

std::vector<std::pair<std::string, double>> LastReportStepTimes() {
  const std::lock_guard<std::mutex> lock(LastStepTimes().Lock);
  return LastStepTimes().Times;
}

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
