// The live system under the handling's steps, and the delivery adapter that runs a
// report's delivery job. Win32.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/handling/Handling.h"

namespace cv {

// What start-up leaves for the handlings: the running module, its data and options,
// and the run's record.
struct TRunningModule {
  std::uintptr_t Handle = 0;
  TModuleData Data;
  std::unique_ptr<TCorvaneModuleOptionsEx> Options;
  TRunRecord Run;
};

class TSystemHandlingHost final : public THandlingHost {
 public:
  explicit TSystemHandlingHost(TRunningModule& module) : module_(module) {}

  TRunRecord& Run() override { return module_.Run; }
  const TCorvaneModuleOptions& RunningOptions() override { return *module_.Options; }
  std::string ModuleFileName() override;
  TMoment Now() override;
  std::uint32_t MainThreadId() override;
  TReportAppKind ProgramKind() override;
  bool IsHandlingWorker() override;
  TPlatform& Files() override;
  void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) override;

  void DropChangedModules() override;
  std::unique_ptr<THeldResource> HoldThreads(std::uint16_t behaviourOptions, std::uint32_t faultingThread) override;
  TCorvaneStackList TraceStacks(const TCurrentException& exception, std::uint8_t callStackOptions) override;
  std::unique_ptr<TScreenshot> CaptureScreenshot(const TScreenshotMoment& moment) override;
  bool SaveScreenshot(const TScreenshot* shot, const std::string& fileName) override;
  void RefreshModulesAndProcesses() override;
  TModuleFacts ProgramFacts() override;
  TModuleFacts ModuleFactsAt(std::uint32_t address) override;
  void FillSystemFacts(TReportGeneral& general, const TModuleFacts& program, const TMoment& time) override;
  std::pair<std::string, std::string> ForegroundForm() override;
  void FillModulesAndProcesses(TReportData& data) override;
  TReportThread ThreadRow(std::uint32_t threadId) override;
  void FillMachineState(TReportData& data, const TCurrentException& exception,
                        const TCorvaneModuleOptions& options) override;
  void SetVariable(const char* name, const std::string& value) override;

  bool NotifyException(TCorvaneExceptionRecord& record, bool caught) override;
  bool NotifyAction(TCorvaneExceptionRecord& record, std::uint8_t action) override;
  bool NotifyError(TCorvaneExceptionRecord& record, std::uint8_t action) override;
  void RequestCustomData(TCorvaneExceptionRecord& record, std::vector<std::string>& lines) override;

  void ShowReport(TPresentation& presentation, TCorvaneExceptionRecord& record) override;
  std::optional<std::string> AskReproduce(const TCorvaneModuleOptions& options) override;
  void AnswerWithErrorPage(const TCorvaneModuleOptions& options, const std::string& message,
                           const std::string& reportText, std::uint32_t threadId) override;
  void WriteToStandardOutput(const std::string& text) override;
  void CopyToClipboard(const std::string& text) override;

  std::string ReportFilesFolder(bool ownFolder) override;
  bool SaveLastHtmlPage(const std::string& fileName, std::uint32_t threadId) override;
  std::string WriteReportDump(const TCurrentException& exception, const std::string& folder,
                              TCorvaneModuleOptions& options) override;
  std::string ComputerName() override;
  void Deliver(std::unique_ptr<TDeliveryJob> job, bool separateThread) override;
  [[noreturn]] void Terminate(std::uint8_t action) override;

 private:
  TRunningModule& module_;
};

// The delivery of one report, inline or on a send thread (SendOptions bit 7, when the
// handling runs on its worker); a terminate or restart request that came with it is
// carried out once the report is on its way. (DeliveryAdapter_win32.cpp)
void DeliverReportJob(std::unique_ptr<TDeliveryJob> job, bool separateThread);

}  // namespace cv
