// The tracker delivery over a WinINet connection: one fresh conversation per report.
#include <exception>
#include <memory>

#include "ExceptionLog/send/web/TrackerReport.h"

namespace cv {

TTrackerSendResult SendWebTracker(int webSendMode, const std::string& url, const std::string& proxyText,
                                  const TTrackerReport& report, TSendFeedback& feedback, std::uint32_t timeoutMs) {
  TTrackerSendResult result;
  std::unique_ptr<THTTPSendReport> flow;
  // Modes 4, 5 and 6 each choose one tracker flow; any other mode leaves flow empty, so no
  // connection is opened and the result keeps its default code.
  switch (webSendMode) {
    case 4: flow = std::make_unique<THTTPBugzillaSendReport>(); break;
    case 5: flow = std::make_unique<THTTPFogBugzSendReport>(); break;
    case 6: flow = std::make_unique<THTTPMantisSendReport>(); break;
    default: break;
  }
  try {
    if (flow) {
      // The connection is made for this one report inside the try, so a constructor that throws
      // ends as trUnknown instead of leaving the function.
      THTTPConnection connection(url, proxyText, &feedback, nullptr, timeoutMs);
      THTTPResponse response;
      result.Code = flow->Send(connection, report, response);
    }
    result.ErrorText = std::string(TrackerResultDefaultText(result.Code));
  } catch (const std::exception& e) {
    result.Code = trUnknown;
    result.ErrorText = SingleLine(e.what());
  } catch (...) {
    result.Code = trUnknown;
    result.ErrorText = std::string(TrackerResultDefaultText(trUnknown));
  }
  // Every undelivered code, caught exceptions included, raises one warning carrying the same text
  // the caller gets back.
  if (!TrackerDelivered(result.Code)) feedback.Warning(eeWebTrakerError, "Tracker", result.ErrorText);
  return result;
}

}  // namespace cv
