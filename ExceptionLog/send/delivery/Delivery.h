// The delivery run of one report: the e-mail channel and the web channel the options
// choose, each wrapped in its notification events (a handler may skip a channel or
// ask for another try), then the outcome told to the user, the report copied to the
// clipboard and its archive kept when nothing went, and the report's temporary files
// removed in every case. Portable over TDeliveryHost, which the handling fills with
// the system (Delivery_win32.cpp) and tests with their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/archive/ArchiveList.h"
#include "ExceptionLog/send/mail/MailClient.h"
#include "ExceptionLog/send/mail/MailMessage.h"
#include "ExceptionLog/send/mail/SmtpSession.h"
#include "ExceptionLog/send/web/TrackerReport.h"
#include "ExceptionLog/send/web/WebUpload.h"

namespace cv {

// One e-mail as the options give it.
struct TMailParts {
  std::string Recipients, Subject;
  std::string Body;          // EmailMessage, with the report after three line breaks when LogInMessageBody
  std::string Message;       // EmailMessage alone (the "mailto:" link carries the report apart)
  std::string ReportText;
  std::vector<std::string> Attachments;
};

// One web delivery as the options give it: the upload's parts for web send modes 1 to
// 3, the tracker's URL, proxy text and report for 4 to 6.
struct TWebParts {
  int Mode = 0;
  TWebUpload Upload;
  std::string TrackerUrl, TrackerProxy;
  TTrackerReport Tracker;
};

struct TWebChannelResult {
  bool Delivered = false;
  bool ClosedIssueShown = false;  // a tracker's box about a closed issue took the place of the final box
};

// Everything the run touches besides the options. The feedback part (status, warnings)
// is what the channels report through.
class TDeliveryHost : public TSendFeedback {
 public:
  // The notification events: an action handler may answer false (skip the channel),
  // an error handler true (run the channel again).
  virtual bool Action(std::uint8_t /*action*/) { return true; }
  virtual bool RetryAfterError(std::uint8_t /*action*/) { return false; }
  virtual void WebFields(std::vector<std::string>& /*fields*/) {}
  virtual void ClearWarning() {}
  // Writes the copies of the log for sending and packs the archive of the files the
  // options name for the channel; the archive's path (empty when nothing was packed)
  // and the files in it.
  virtual TBugReportArchive MakeArchive(bool forEmail) = 0;
  virtual void ShowProgress() {}
  virtual bool SendSmtp(bool direct, const TMailParts& mail) = 0;
  virtual TMapiOutcome SendMapi(const TMailParts& mail) = 0;
  virtual bool SendShell(const TMailParts& mail) = 0;
  virtual TWebChannelResult SendWeb(const TWebParts& web) = 0;
  virtual void CopyToClipboard(const std::string& text) = 0;
  virtual void ShowBox(const std::string& caption, const std::string& text, bool error) = 0;
  // The file operations of keeping the archive and removing the temporary files.
  virtual std::vector<std::string> FolderFileNames(const std::string& folder) = 0;
  virtual bool MoveFileTo(const std::string& from, const std::string& to) = 0;
  virtual void RemoveFile(const std::string& path) = 0;
  // The report's temporary files besides the archive (log copy, XML copy, last page).
  virtual void RemoveTemporaryFiles() = 0;
};

struct TDeliveryInput {
  const TCorvaneModuleOptions* Options = nullptr;
  std::string ReportText;
  std::string LogFolder;              // where a failed report's archive is kept, with its "\"
  TFileNameDecoration Decoration;     // the fields SendOptions bits 8 and 9 ask for
  std::string ExceptionTime;          // "yyyymmddhhnnss", for a kept name already taken
  TTrackerReport Tracker;             // the fault's side of a tracker report
};

struct TDeliveryOutcome {
  bool Sent = false;
  std::string KeptArchive;  // the path the archive was kept under; empty: not kept
};

TDeliveryOutcome DeliverReport(const TDeliveryInput& in, TDeliveryHost& host);

// The web delivery's parts from the options: WebUrl split, WebPort, WebUserId and
// WebPassword taking the place of the URL's own when set, the proxy settings, and the
// tracker URL and proxy text with the credentials after "://".
TWebParts WebPartsFromOptions(const TCorvaneModuleOptions& options);
// "scheme://user:password@host...:port" as the trackers' connection takes it.
std::string WithCredentials(std::string_view url, std::string_view user, std::string_view password,
                            std::uint32_t port);

// Keeping failed reports' archives beside the log: only "BugReport.zip" and its "__"
// forms are ours (the log folder may be the program's own, with other archives).
bool IsKeptArchiveName(std::string_view name);
// The name a new kept archive gets: the decorated "BugReport.zip"; when a file of that
// name exists (any case), "__" and the exception's time, then "__2", "__3"... before
// the extension. Never the name of an existing file.
std::string KeptArchiveName(const std::vector<std::string>& existing, const TFileNameDecoration& decoration,
                            std::string_view exceptionTime);
// The kept archives among names to delete so that the last `keep` in name order stay.
std::vector<std::string> KeptArchivesToPrune(const std::vector<std::string>& names, std::size_t keep = 10);
// Both for a folder holding existing: the new archive's name, and what goes once it is there.
struct TKeptArchivePlan {
  std::string Name;
  std::vector<std::string> Prune;
};
TKeptArchivePlan PlanKeptArchive(std::vector<std::string> existing, const TFileNameDecoration& decoration,
                                 std::string_view exceptionTime);

}  // namespace cv
