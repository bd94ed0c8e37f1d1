#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/send/delivery/DeliverySystem.h"
#include "ExceptionLog/ui/ExceptionDialog.h"
#include "ExceptionLog/ui/SendProgress.h"
#include "runtime/SystemLibraries.h"
#include "runtime/Thread.h"

namespace cv {

namespace {

std::atomic<std::uint32_t> g_timeoutMs{30000};

constexpr UINT kBoxFlags = MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION;

// One delivery on a thread of its own, freed when it ends.
class TSendThread final : public Thread {
 public:
  explicit TSendThread(const std::function<void()>& deliver) : Thread(true), deliver_(deliver) {
    FreeOnTerminate = true;
  }

 protected:
  void Execute() override { RunUnderHandlingLock(deliver_); }

 private:
  std::function<void()> deliver_;
};

// The program's end waits for reports on their way before its static objects go:
// the notification handlers a send runs may use them. Registered at the first send
// thread, after every static object made before main, so it runs before their
// destructors.
void WaitForSendsAtExit() { WaitForWorkAfterHandling(QueuedWorkEndWaitMs()); }

}  // namespace

void StartDelivery(bool separateThread, std::function<void()> deliver) {
  if (!separateThread) {
    deliver();
    return;
  }
  static std::once_flag exitWait;
  std::call_once(exitWait, [] { std::atexit(&WaitForSendsAtExit); });
  QueueWorkAfterHandling();
  try {
    auto* thread = new TSendThread(deliver);
    SetThreadPriority(thread->Handle(), THREAD_PRIORITY_HIGHEST);
    thread->Start();
  } catch (...) {
    // No thread to be had: the report goes now, on this thread (which may hold the
    // lock already: it is re-entrant).
    RunUnderHandlingLock(deliver);
  }
}

namespace {

std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

struct TArchiveOnItsWay {
  std::mutex Lock;
  bool Noted = false;
  bool Keep = false;
  std::string Archive, LogFolder, ExceptionTime;
  TFileNameDecoration Decoration;
};
TArchiveOnItsWay& OnItsWay() {
  static TArchiveOnItsWay& state = *new TArchiveOnItsWay();  // used at the program's end
  return state;
}

}  // namespace

void NoteArchiveOnItsWay(const TDeliveryInput& input, const std::string& archive) {
  TArchiveOnItsWay& w = OnItsWay();
  const std::lock_guard<std::mutex> hold(w.Lock);
  w.Noted = !archive.empty();
  w.Keep = HasBit(input.Options->BehaviourOptions(), BehaviourOption::KeepZipOnSendFailure);
  w.Archive = archive;
  w.LogFolder = input.LogFolder;
  w.ExceptionTime = input.ExceptionTime;
  w.Decoration = input.Decoration;
}

void ForgetArchiveOnItsWay() {
  TArchiveOnItsWay& w = OnItsWay();
  const std::lock_guard<std::mutex> hold(w.Lock);
  w.Noted = false;
}

std::string KeepArchiveOnItsWay() {
  TArchiveOnItsWay& w = OnItsWay();
  const std::lock_guard<std::mutex> hold(w.Lock);
  if (!w.Noted || !w.Keep) return {};
  const TKeptArchivePlan plan = PlanKeptArchive(FileNamesIn(w.LogFolder), w.Decoration, w.ExceptionTime);
  // A copy: the send still reads the archive.
  if (!CopyFileA(w.Archive.c_str(), (w.LogFolder + plan.Name).c_str(), TRUE)) return {};
  for (const std::string& old : plan.Prune) DeleteFileA((w.LogFolder + old).c_str());
  return w.LogFolder + plan.Name;
}

std::uint32_t DeliveryTimeoutMs() { return g_timeoutMs; }
void SetDeliveryTimeoutMs(std::uint32_t ms) { g_timeoutMs = ms; }

void TSystemDeliveryHost::ShowProgress() {
  TSendProgressRequest request;
  request.Options = &options_;
  // While the delivery blocks the program the window keeps itself in front; beside a
  // running program it waits in a corner.
  request.StayInFront = !HasBit(options_.SendOptions(), SendOption::SeparateThread);
  request.OnCallingThread = ReportOnCallingThread;
  request.DesktopApplication = DesktopApplication;
  request.DialogTypeInForce = DialogTypeInForce;
  counted_ = false;
  ShowSendProgressWindow(request);
}

void TSystemDeliveryHost::CloseProgress() { CloseSendProgressWindow(); }
bool TSystemDeliveryHost::ProgressShown() { return SendProgressShown(); }

void TSystemDeliveryHost::Status(TCustomText customText) {
  const std::string text = options_.GetCustomText(customText);
  if (counted_)
    SetSendProgressStatus(text);
  else
    SetSendProgressStatusPlain(text);
}

void TSystemDeliveryHost::Progress(int percent) { SetSendProgressPosition(percent); }

void TSystemDeliveryHost::Counter(int index, int total) {
  counted_ = true;
  SetSendProgressCounter(index, total);
}

void TSystemDeliveryHost::PumpMessages() { PumpSendProgressMessages(); }

void TSystemDeliveryHost::Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) {
  if (code != eeEmailSMTPError || !ProgressShown()) return;
  const std::string text = message.empty() ? "General '" + component + "' error." : "[" + component + "] " + message;
  ShowBox(options_.GetCustomText(TCustomText::Error), text, true);
}

bool TSystemDeliveryHost::SendSmtp(bool direct, const TMailParts& mail) {
  TMailContext context;
  context.Feedback = this;
  context.Decoration = Decoration;
  context.TimeoutMs = DeliveryTimeoutMs();
  return SendMailToRecipients(direct, options_.SenderAddress(), options_.SmtpHost(), mail.Attachments, mail.Body,
                              mail.Subject, mail.Recipients, options_.SmtpUserId(), options_.SmtpPassword(),
                              options_.SmtpPort(), context);
}

TMapiOutcome TSystemDeliveryHost::SendMapi(const TMailParts& mail) {
  TMailClientSettings settings;
  settings.Feedback = this;
  settings.Decoration = Decoration;
  settings.ComposeDialog = HasBit(options_.SendOptions(), SendOption::ShowProgress);
  return SendMailMAPI(mail.Recipients, mail.Subject, mail.Body, mail.Attachments, {}, settings);
}

bool TSystemDeliveryHost::SendShell(const TMailParts& mail) {
  TMailClientSettings settings;
  settings.Feedback = this;
  settings.Decoration = Decoration;
  return SendMailShell(mail.Recipients, mail.Subject, mail.Message, mail.ReportText, settings);
}

TWebChannelResult TSystemDeliveryHost::SendWeb(const TWebParts& web) {
  TWebChannelResult result;
  TWebUpload upload = web.Upload;
  upload.TimeoutMs = DeliveryTimeoutMs();
  upload.Progress = [this](int event, std::size_t total, std::size_t done) {
    if (event == 0) {
      Progress(0);
      Status(TCustomText::ConnectingStatus);
    } else if (event == 1) {
      Status(TCustomText::ConnectedStatus);
    } else {
      Status(TCustomText::SendingStatus);
      Progress(total == 0 ? 100 : static_cast<int>((done * 100 + total / 2) / total));
    }
  };
  switch (web.Mode) {
    case 1: result.Delivered = SendWebHTTP(upload, *this).Code == 0; break;
    case 2: result.Delivered = SendWebHTTPS(upload, *this).Code == 0; break;
    case 3: result.Delivered = SendWebFTP(upload, *this).Code == 0; break;
    case 4:
    case 5:
    case 6: {
      const bool windowShown = ProgressShown();
      const TTrackerSendResult filed =
          SendWebTracker(web.Mode, web.TrackerUrl, web.TrackerProxy, web.Tracker, *this, DeliveryTimeoutMs());
      result.Delivered = TrackerDelivered(filed.Code);
      if (filed.Code == trClosed && windowShown) {
        CloseProgress();
        ShowBox(options_.GetCustomText(TCustomText::Information), options_.GetCustomText(TCustomText::BugClosed), false);
        result.ClosedIssueShown = true;
      }
      break;
    }
    default:
      Warning(eeWebHTTPError, "Web", "No web channel for send mode " + std::to_string(web.Mode) + ".");
      break;
  }
  return result;
}

void TSystemDeliveryHost::CopyToClipboard(const std::string& text) { CopyTextToClipboard(text); }

void TSystemDeliveryHost::ShowBox(const std::string& caption, const std::string& text, bool error) {
  // Behind a web server a box would hold the request until someone clicks it on a
  // desktop nobody watches.
  if (!DesktopApplication) return;
  User32().MessageBoxA(nullptr, text.c_str(), caption.c_str(), kBoxFlags | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::vector<std::string> TSystemDeliveryHost::FolderFileNames(const std::string& folder) { return FileNamesIn(folder); }

bool TSystemDeliveryHost::MoveFileTo(const std::string& from, const std::string& to) {
  // Never over an existing file: a kept archive is never replaced.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE;
}

void TSystemDeliveryHost::RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }

void TSystemDeliveryHost::RemoveTemporaryFiles() {
  for (const std::string& path : TemporaryFiles) DeleteFileA(path.c_str());
}

}  // namespace cv
