// The folder of one process's report files ("Screenshot.png", "BugReport.zip", the
// log copies): a folder of its own in the system's temporary folder, so processes
// reporting at the same time never write or send each other's files. Win32.
#pragma once

#include <string>

namespace cv {

// The temporary folder + "Corvane_" + the process id as 8 hexadecimal digits, with
// its closing "\\"; created when missing. The temporary folder itself when the
// folder cannot be made.
std::string ReportFilesFolder();

}  // namespace cv
