// The bug-report archive of one delivery: which files go with a report (the user's
// attached files, the log copy, the screenshot, the last HTML page, the XML copy),
// and "BugReport.zip" made of them in the temporary folder. Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/archive/ZipFiles.h"

namespace cv {

// The names of the files a report makes in its temporary folder.
inline constexpr char kBugReportArchiveName[] = "BugReport.zip";
inline constexpr char kScreenshotFileName[] = "Screenshot.png";
inline constexpr char kLastHtmlPageFileName[] = "LastHTMLPage.html";

struct TArchiveListInput {
  std::string AttachedFiles;     // the options' AttachedFiles: names separated by ";"
  bool ForEmail = false;         // the list is for e-mail delivery
  bool LogInMessageBody = false; // the options' LogInMessageBody
  std::uint16_t SendOptions = 0;
  bool ScreenshotKept = true;    // the user left the screenshot choice ticked
  bool HasLastHtmlPage = false;  // a web application that wrote its last page
  std::string TempFolder;        // where the report's files are
  std::string LogFileName;       // the log file; its copy has the same own name
};

// The files in order: the attached files (trimmed, empty ones skipped), the log
// copy (not for e-mail with the log in the message body), the screenshot (SendOptions
// bit 4 and kept), the last HTML page (bit 6, when there is one), the XML copy (bit 3).
std::vector<std::string> ArchiveFileList(const TArchiveListInput& in);

// Lets the attached-files request event change the list.
using TAttachedFilesRequest = std::function<void(std::vector<std::string>& files)>;

struct TBugReportArchive {
  std::string Path;                 // tempFolder + "BugReport.zip", written or not
  std::vector<std::string> Stored;  // the files that went in, in order
};

// Runs the request event, drops every name whose file does not exist and, when
// names are left, writes the archive with password (empty: none); files that
// cannot be read are left out. With no names left, a stale archive at the path is
// deleted so that nothing of an earlier report is sent.
TBugReportArchive BuildBugReportArchive(std::vector<std::string> files, const std::string& tempFolder,
                                        const std::string& password, const TAttachedFilesRequest& request,
                                        TZipFileSystem& fs = SystemZipFiles());

// The send step's archive: the copies of the log for sending (the text kept for
// sending under the log file's own name, and its XML form with SendOptions bit 3)
// written into tempFolder, then the list of the options and the archive with the
// options' ZipPassword. Files that cannot be written or read are left out.
struct TSendingArchiveInput {
  std::string TempFolder;
  std::string LogFileName;
  std::string_view TextForSending;  // the report, or the whole log (SendOptions bit 2)
  std::string NamesPassword;        // unlocks enciphered names in the XML copy
  bool ForEmail = false;
  bool ScreenshotKept = true;
  bool HasLastHtmlPage = false;
  std::string DumpFile;             // the report's minidump, last in the archive; empty: none
};
TBugReportArchive BuildSendingArchive(const TCorvaneModuleOptions& options, const TSendingArchiveInput& in,
                                      const TAttachedFilesRequest& request, TZipFileSystem& fs = SystemZipFiles());

}  // namespace cv
