/*
 * Copies the options' layout bits and the storing limits into plain structs; only the custom texts
 * stay live, read through the options on each call.
 */
#include "ExceptionLog/report/log/ReportOptions.h"

namespace cv {

TReportSettings ReportSettingsFromOptions(const TCorvaneModuleOptions& options) {
  TReportSettings s;
  s.ShownFields = options.ShownFields();
  s.LogOptions = options.LogOptions();
  s.CallStackOptions = options.CallStackOptions();
  s.CustomText = [&options](int index) {
    // A negative index yields an empty text instead of wrapping to a huge size_t.
    return index < 0 ? std::string() : options.GetCustomText(static_cast<std::size_t>(index));
  };
  return s;
}

TStoreReportInput StoreReportInputFromOptions(const TCorvaneModuleOptions& options) {
  TStoreReportInput in;
  in.LogMaxErrors = options.LogMaxErrors();
  in.SendAllReports = HasBit(options.SendOptions(), SendOption::WholeLog);
  in.SaveLogFile = options.SaveLogFile();
  return in;
}

}  // namespace cv
