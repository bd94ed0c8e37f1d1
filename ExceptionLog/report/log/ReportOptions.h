// Fills the report's inputs from the options object: the texts and bits the layout
// reads, and what storing a report needs.
#pragma once

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/ReportLayout.h"

namespace cv {

// The settings read the options' custom texts on demand (with %NAME% expanded), so
// the options object must outlive the returned value.
TReportSettings ReportSettingsFromOptions(const TCorvaneModuleOptions& options);

// LogMaxErrors, SendOptions bit 2 and SaveLogFile; the caller adds the report, the
// duplicate flag and the notification.
TStoreReportInput StoreReportInputFromOptions(const TCorvaneModuleOptions& options);

}  // namespace cv
