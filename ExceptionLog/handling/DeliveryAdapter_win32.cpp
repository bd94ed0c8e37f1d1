// The delivery of one report's job: the system's delivery run with what only the
// handling knows (the exception's record for the notification events, the archive's
// inputs, where warnings go), inline or on a send thread.
#include <windows.h>

#include <memory>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/leaks/Leaks.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "ExceptionLog/handling/LiveSystem.h"
#include "ExceptionLog/report/archive/ArchiveList.h"
#include "ExceptionLog/send/delivery/DeliverySystem.h"
#include "ExceptionLog/send/delivery/ReportFolder.h"

namespace cv {

namespace {

// Connects the delivery system's callbacks to one job. Notifications, web fields and attached
// files are raised with the job's own record, not the handling's. It holds the job by reference,
// so the job must outlive it.
class THandlingDelivery final : public TSystemDeliveryHost {
 public:
  explicit THandlingDelivery(TDeliveryJob& job) : TSystemDeliveryHost(*job.Options), job_(job) {}

  // The handler's answer decides whether the delivery goes on with the action.
  bool Action(std::uint8_t action) override { return RaiseExceptionActionNotify(job_.Record, action); }
  // A true answer from the error handler lets the failed action be tried again.
  bool RetryAfterError(std::uint8_t action) override { return RaiseExceptionErrorNotify(job_.Record, action); }
  void WebFields(std::vector<std::string>& fields) override { RaiseCustomWebFieldsRequest(job_.Record, fields); }
  // Each warning goes to the library's debugger output and also to the base host's own handling.
  void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) override {
    cv::Warning(code, component, message);
    TSystemDeliveryHost::Warning(code, component, message);
  }
  // The archive's inputs are read from the job at the moment the archive is made. forEmail tells
  // the builder which kind of archive the delivery asked for.
  TBugReportArchive MakeArchive(bool forEmail) override {
    TSendingArchiveInput files;
    files.TempFolder = job_.Folder;
    files.LogFileName = job_.LogFileName;
    files.TextForSending = job_.Input.ReportText;
    files.ForEmail = forEmail;
    files.ScreenshotKept = job_.ScreenshotKept;
    files.HasLastHtmlPage = job_.HasLastHtmlPage;
    files.DumpFile = job_.DumpFile;
    // Handlers may add files to the list through the attached-files notification, which is raised
    // with the job's record.
    TBugReportArchive archive = BuildSendingArchive(options_, files, [this](std::vector<std::string>& list) {
      RaiseAttachedFilesRequest(job_.Record, list);
    });
    // On a send thread the archive's path is recorded while it is on its way, or an empty path
    // when nothing was stored. The recording is cleared again after DeliverReport returns.
    if (job_.OnSendThread) NoteArchiveOnItsWay(job_.Input, archive.Stored.empty() ? std::string() : archive.Path);
    return archive;
  }

 private:
  TDeliveryJob& job_;
};

}  // namespace

// The flag is set before the job is shared. From then on, the callable and any thread that runs it
// reach the job only through the shared pointer.
void DeliverReportJob(std::unique_ptr<TDeliveryJob> job, bool separateThread) {
  job->OnSendThread = separateThread;
  std::shared_ptr<TDeliveryJob> shared(std::move(job));
  StartDelivery(separateThread, [shared] {
    // Memory allocated on the delivery's thread is counted as the library's own.
    const TLeakLibraryScope leakScope;  // a send thread's blocks are the library's own too
    TDeliveryJob& j = *shared;
    {
      THandlingDelivery host(j);
      // The copy of the log in the report folder, for example "app.elf" with its "app.xml" next to
      // it, plus the screenshot. These, and the dump when there is one, are the host's temporary
      // files.
      const std::string logCopy = PathInFolder(j.Folder, FileNameOf(j.LogFileName));
      host.TemporaryFiles = {logCopy, std::string(WithoutExtension(logCopy)) + ".xml",
                             PathInFolder(j.Folder, kScreenshotFileName)};
      if (!j.DumpFile.empty()) host.TemporaryFiles.push_back(j.DumpFile);
      host.Decoration = j.Input.Decoration;
      host.ReportOnCallingThread = j.OnFaultingThread;
      host.DesktopApplication = j.DesktopApplication;
      host.DialogTypeInForce = j.DialogTypeInForce;
      DeliverReport(j.Input, host);
    }
    if (j.OnSendThread) ForgetArchiveOnItsWay();
    // Only a folder of the job's own is removed, never the shared report folder. RemoveDirectoryA
    // removes only an empty directory, so it fails while files are still in it.
    if (j.Folder != ReportFilesFolder()) RemoveDirectoryA(j.Folder.c_str());
    // A terminate or restart request waited until the report was sent and is carried out now.
    if (j.TerminateAfter != 0) TerminateApplication(j.TerminateAfter);
  });
}

}  // namespace cv
