// The delivery run on the system: mail by SMTP, MAPI or the "mailto:" handler, web
// uploads and trackers over WinINet, the clipboard, the final box, the report's files.
// The handling derives from it for what only it knows (the notification events with
// the exception's record, the archive's contents, where warnings go). Win32.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ExceptionLog/send/delivery/Delivery.h"

namespace cv {

class TSystemDeliveryHost : public TDeliveryHost {
 public:
  explicit TSystemDeliveryHost(const TCorvaneModuleOptions& options) : options_(options) {}

  TFileNameDecoration Decoration;             // the attached files' names
  std::vector<std::string> TemporaryFiles;    // removed when the run ends
  bool ReportOnCallingThread = false;         // the report runs on the thread that faulted
  bool DesktopApplication = true;             // false behind a web server: no window, no box
  std::uint8_t DialogTypeInForce = 3;         // the classic dialog (2) keeps the standard caption

  // The send-progress window: shown by each channel, fed by the sessions.
  void ShowProgress() override;
  void CloseProgress() override;
  bool ProgressShown() override;
  void Status(TCustomText customText) override;
  void Progress(int percent) override;
  void Counter(int index, int total) override;
  void PumpMessages() override;
  // A mail session's failure, also shown in an "Error." box while the progress window
  // is open: the user is watching the send.
  void Warning(TCorvaneErrorCode code, const std::string& component, const std::string& message) override;

  bool SendSmtp(bool direct, const TMailParts& mail) override;
  TMapiOutcome SendMapi(const TMailParts& mail) override;
  bool SendShell(const TMailParts& mail) override;
  TWebChannelResult SendWeb(const TWebParts& web) override;
  void CopyToClipboard(const std::string& text) override;
  void ShowBox(const std::string& caption, const std::string& text, bool error) override;
  std::vector<std::string> FolderFileNames(const std::string& folder) override;
  bool MoveFileTo(const std::string& from, const std::string& to) override;
  void RemoveFile(const std::string& path) override;
  void RemoveTemporaryFiles() override;

 protected:
  const TCorvaneModuleOptions& options_;

 private:
  bool counted_ = false;  // the status line carries the message counter (mail)
};

// Runs deliver: on the calling thread, or with separateThread (SendOptions bit 7) on a
// TSendThread of highest priority that waits for the handling lock, so the program
// goes on while the report travels and the next report waits for this one. deliver
// owns everything it uses.
void StartDelivery(bool separateThread, std::function<void()> deliver);

// The archive of the report being sent on a send thread, noted once it is packed and
// forgotten when the send ends; the program's end keeps it beside the log
// (BehaviourOptions bit 5) when it cannot wait for the send to finish.
void NoteArchiveOnItsWay(const TDeliveryInput& input, const std::string& archive);
void ForgetArchiveOnItsWay();
// Copies the noted archive beside the log under a name of its own; the path, or empty.
std::string KeepArchiveOnItsWay();

// Each reply's and each web request's time-out of a delivery (30 s); tests shorten it.
std::uint32_t DeliveryTimeoutMs();
void SetDeliveryTimeoutMs(std::uint32_t ms);

}  // namespace cv
