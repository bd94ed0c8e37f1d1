/*
 * Runs the log-file steps of exception handling on TLogFile, opening the log through the given
 * TPlatform. Each step catches any std::exception and turns it into a failed result instead of
 * letting it escape. CountDuplicate finds a report by its "2.7" item and, on the first check only,
 * raises and saves its "2.8" count. ResetLogOnNewVersion compares the last report's "1.3" item
 * with the running version and deletes the file when they differ. StoreReport appends a report
 * that is not a duplicate and saves it when allowed.
 */
#include "ExceptionLog/report/log/LogSteps.h"

#include <algorithm>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/report/log/LogFile.h"

namespace cv {

TDuplicateCheck CountDuplicate(const std::string& logFileName, std::string_view errorId, bool firstCheck,
                               TPlatform& fs) {
  TDuplicateCheck r;
  try {
    TLogFile log(logFileName, false, fs);
    r.ReportIndex = log.FindReport({"2.7"}, {std::string(errorId)});
    r.IsDuplicate = r.ReportIndex >= 0;
    if (r.IsDuplicate && firstCheck) {
      const std::string old = log.GetItemValue("2.8", r.ReportIndex);
      // A count that is empty, holds a non-digit or has more than 18 digits restarts at 1, so
      // std::stoll stays within long long. For example, "7" becomes "8" and "abc" becomes "2".
      long long count = 1;
      if (!old.empty() && old.size() <= 18 &&
          std::all_of(old.begin(), old.end(), [](char c) { return c >= '0' && c <= '9'; }))
        count = std::stoll(old);
      r.NewCount = std::to_string(count + 1);
      log.SetItemValue("2.8", r.NewCount, r.ReportIndex, "Count");
      log.SaveLog();
    }
  } catch (const std::exception& e) {
    // The failure message is kept, but IsDuplicate and ReportIndex may already have been set
    // before the throw.
    r.Result = {false, e.what()};
  }
  return r;
}

bool ResetLogOnNewVersion(const std::string& logFileName, std::string_view currentVersion, TPlatform& fs) {
  std::string last;
  std::string name;
  try {
    TLogFile log(logFileName, true, fs);
    name = log.FileName();
    last = log.GetItemValue("1.3", log.ReportCount() - 1);
  } catch (const std::exception&) {
    return false;
  }
  // An empty version, or the same version, keeps the log.
  if (last.empty() || last == currentVersion) return false;
  // The file is removed by name through std::remove rather than through fs, after the TLogFile
  // object went out of scope.
  return std::remove(name.c_str()) == 0;
}

TStoreReportResult StoreReport(const std::string& logFileName, const TStoreReportInput& in, TPlatform& fs) {
  TStoreReportResult r;
  try {
    TLogFile log(logFileName, false, fs);
    if (!in.IsDuplicate) {
      log.AddReport(in.Report, in.LogMaxErrors);
      // The text is taken before saving, so it holds the new report even when the save is
      // cancelled or disabled.
      if (in.SendAllReports) r.TextForSending = log.AllReportsText();
      // BeforeSave is called only when saving is enabled; an empty function counts as consent.
      if (in.SaveLogFile && (!in.BeforeSave || in.BeforeSave())) {
        log.SaveLog();
        r.Saved = true;
      }
    }
  } catch (const std::exception& e) {
    r.Result = {false, e.what()};
  }
  return r;
}

}  // namespace cv
