// The handling's minidump step: the kind in force (from the module's CVEXT, or set by
// the program), and the dump of one report written into the report's folder with the
// library's passwords kept out of it. Win32.
#pragma once

#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"
#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cv {

// Reads the running module's CVEXT at start-up: the dump kind it names, or none
// without the resource; a resource that does not parse is an internal error and
// leaves the kind at none.
void LoadRunningExtensions(std::uintptr_t module);

// Writes "BugReport.dmp" into folder for the exception when a dump kind is in force.
// The password fields of every options object named are blanked while the dump is
// written. Returns the dump's path, or empty (none asked for, or it failed: then one
// warning names the dump and the report goes on).
std::string WriteReportDump(const TCurrentException& exception, const std::string& folder,
                            const std::vector<TCorvaneModuleOptions*>& secretHolders);

}  // namespace cv
