// The steps of the exception handling that use the log file: the duplicate check
// by error identifier, the reset when the program's version changed and storing
// the report (with the action notification before saving). The log container
// itself is TLogFile (LogFile.h). Portable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/report/log/LogFile.h"

namespace cv {

struct TDuplicateCheck {
  bool IsDuplicate = false;
  int ReportIndex = -1;
  std::string NewCount;  // the count written on the first check
  TLogStepResult Result;
};

// Looks the error identifier up in the log's "2.7" items. On the first check (not
// on the re-checks after notifications) a matching report's "2.8" count goes up by
// one and the log is saved.
TDuplicateCheck CountDuplicate(const std::string& logFileName, std::string_view errorId,
                               bool firstCheck, TPlatform& fs = SystemPlatform());

// Deletes the log when its last report's "1.3" version is set and differs from the
// running version. Returns true when the file was deleted.
bool ResetLogOnNewVersion(const std::string& logFileName, std::string_view currentVersion,
                          TPlatform& fs = SystemPlatform());

struct TStoreReportInput {
  std::string_view Report;
  bool IsDuplicate = false;
  int LogMaxErrors = 32;
  bool SendAllReports = false;  // SendOptions bit 2
  bool SaveLogFile = true;
  // The action notification before saving; false cancels the save.
  std::function<bool()> BeforeSave;
};

struct TStoreReportResult {
  TLogStepResult Result;
  bool Saved = false;
  // With SendAllReports: every stored report, to be sent instead of the current one.
  std::string TextForSending;
};

TStoreReportResult StoreReport(const std::string& logFileName, const TStoreReportInput& in,
                               TPlatform& fs = SystemPlatform());

}  // namespace cv
