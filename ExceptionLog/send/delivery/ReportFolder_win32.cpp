// The folder of this process's report files.
#include "ExceptionLog/send/delivery/ReportFolder.h"

#include <windows.h>

#include "ExceptionLog/base/Text.h"

namespace cv {

std::string ReportFilesFolder() {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(MAX_PATH, buf);
  const std::string temp(buf, n > 0 && n <= MAX_PATH ? n : 0);
  const std::string own = PathInFolder(temp, "Corvane_" + Hex8(GetCurrentProcessId())) + "\\";
  if (CreateDirectoryA(own.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return own;
  return temp;
}

}  // namespace cv
