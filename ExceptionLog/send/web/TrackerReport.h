// Filing a report in a bug tracker through its ordinary web pages, as a person with a
// browser would: log in, select the project, search for an issue of the same fault
// ("<class> (<bug id>)"), then bump the occurrence count in that title or
// create a new issue with the zipped report attached. Bugzilla (web send mode 4),
// FogBugz (5) and Mantis (6). The flows are portable over THTTPConnectionBase; the
// delivery run calls SendWebTracker (TrackerReport_win32.cpp), which makes the
// WinINet connection.
#pragma once

#include <cstddef>
#include <string>

#include "ExceptionLog/send/web/HttpConnection.h"

namespace cv {

struct TTrackerReport {
  std::string Version;         // the program's version text
  std::string ExceptionClass;  // or "Unknown exception type"
  std::string Message;         // ends with "."
  std::string BugId;           // four hex digits
  std::string Login, Password; // TrackerUserId, TrackerPassword
  std::string Project, Category, AssignedTo;
  std::string ExtraLogon;      // FogBugz: one raw "name=value" field of the logon form
  std::string Attachment;      // the zipped report's path, may be empty
};

enum TTrackerResult : int {
  trFiled = 0, trClosed = 1, trUnknown = 2, trLoginFailed = 3, trSelectionFailed = 4, trSearchFailed = 5,
  trInsertFailed = 6, trModifyFailed = 7
};

// The custom text (index) of a result, and its default wording.
std::size_t TrackerResultTextIndex(int result);
std::string_view TrackerResultDefaultText(int result);
// Codes 0 and 1 count as a delivered report.
inline bool TrackerDelivered(int result) { return result == trFiled || result == trClosed; }

class THTTPSendReport {
 public:
  virtual ~THTTPSendReport() = default;
  // One conversation on the given connection. Exceptions of the connection pass.
  virtual int Send(THTTPConnectionBase& connection, const TTrackerReport& report, THTTPResponse& response) = 0;
};

class THTTPMantisSendReport final : public THTTPSendReport {
 public:
  int Send(THTTPConnectionBase& connection, const TTrackerReport& report, THTTPResponse& response) override;
};
class THTTPBugzillaSendReport final : public THTTPSendReport {
 public:
  int Send(THTTPConnectionBase& connection, const TTrackerReport& report, THTTPResponse& response) override;
};
class THTTPFogBugzSendReport final : public THTTPSendReport {
 public:
  int Send(THTTPConnectionBase& connection, const TTrackerReport& report, THTTPResponse& response) override;
};

struct TTrackerSendResult {
  int Code = trUnknown;
  std::string ErrorText;  // the result's text; for an exception, its message
};
// What the delivery run calls for WebSendMode 4 (Bugzilla), 5 (FogBugz) and 6
// (Mantis): a fresh connection to the tracker URL (credentials percent-encoded, the
// port at its end) through the proxy text, the flow, and a warning (eeWebTrakerError)
// for a result other than 0 and 1. Never raises. Win32 only.
TTrackerSendResult SendWebTracker(int webSendMode, const std::string& url, const std::string& proxyText,
                                  const TTrackerReport& report, TSendFeedback& feedback,
                                  std::uint32_t timeoutMs = 30000);

}  // namespace cv
