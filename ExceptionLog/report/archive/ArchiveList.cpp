// Which files travel with a report, and their archive.
#include "ExceptionLog/report/archive/ArchiveList.h"

#include <algorithm>
#include <string_view>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/archive/ZipWriter.h"

namespace cv {

namespace {

// Strips only spaces, tabs, CR and LF at both ends. The result views the same characters, so it
// must not outlive them.
std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names are split on ';'. For example, " a.txt ;;b.log;" gives "a.txt" and "b.log": the empty
// piece between the semicolons is skipped, and the trailing ';' ends the loop. Whether a file
// exists is not checked here.
std::vector<std::string> ArchiveFileList(const TArchiveListInput& in) {
  std::vector<std::string> files;
  std::string_view rest = in.AttachedFiles;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view name = Trimmed(rest.substr(0, semi));
    if (!name.empty()) files.emplace_back(name);
    // With no ';' left, substr(0, npos) has already taken the whole rest, and rest is emptied to
    // end the loop.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  // Only the log's own name is kept, because the copy that is sent lies in TempFolder.
  const std::string logName(FileNameOf(in.LogFileName));
  if (!(in.ForEmail && in.LogInMessageBody)) files.push_back(PathInFolder(in.TempFolder, logName));
  if (HasBit(in.SendOptions, SendOption::Screenshot) && in.ScreenshotKept)
    files.push_back(PathInFolder(in.TempFolder, kScreenshotFileName));
  if (HasBit(in.SendOptions, SendOption::AttachLastHtmlPage) && in.HasLastHtmlPage)
    files.push_back(PathInFolder(in.TempFolder, kLastHtmlPageFileName));
  if (HasBit(in.SendOptions, SendOption::AttachXml))
    files.push_back(PathInFolder(in.TempFolder, std::string(WithoutExtension(logName)) + ".xml"));
  return files;
}

TBugReportArchive BuildBugReportArchive(std::vector<std::string> files, const std::string& tempFolder,
                                        const std::string& password, const TAttachedFilesRequest& request,
                                        TZipFileSystem& fs) {
  TBugReportArchive result;
  result.Path = PathInFolder(tempFolder, kBugReportArchiveName);
  // An empty std::function means no event handler, and calling it would throw.
  if (request) request(files);
  // The filter runs after the event, so names the event adds must also exist.
  files.erase(std::remove_if(files.begin(), files.end(), [&fs](const std::string& f) { return !fs.Exists(f); }),
              files.end());
  if (files.empty()) {
    fs.Remove(result.Path);
    return result;
  }
  TZipWriter zip(result.Path, password, fs);
  for (const std::string& file : files)
    if (zip.AddFile(file, FileNameOf(file))) result.Stored.push_back(file);
  return result;
}

TBugReportArchive BuildSendingArchive(const TCorvaneModuleOptions& options, const TSendingArchiveInput& in,
                                      const TAttachedFilesRequest& request, TZipFileSystem& fs) {
  const bool withXml = HasBit(options.SendOptions(), SendOption::AttachXml);
  // A copy that cannot be written is simply missing from the list.
  WriteSendingCopies(in.TextForSending, in.LogFileName, in.TempFolder, withXml, in.NamesPassword);
  TArchiveListInput list;
  list.AttachedFiles = options.AttachedFiles();
  list.ForEmail = in.ForEmail;
  list.LogInMessageBody = options.LogInMessageBody();
  list.SendOptions = options.SendOptions();
  list.ScreenshotKept = in.ScreenshotKept;
  list.HasLastHtmlPage = in.HasLastHtmlPage;
  list.TempFolder = in.TempFolder;
  list.LogFileName = in.LogFileName;
  // The dump goes after every other file, those of the request event too.
  const TAttachedFilesRequest withDump = [&in, &request](std::vector<std::string>& names) {
    if (request) request(names);
    // Appending after the event keeps the dump last. Like every other name, the dump is still
    // dropped when its file does not exist.
    if (!in.DumpFile.empty()) names.push_back(in.DumpFile);
  };
  return BuildBugReportArchive(ArchiveFileList(list), in.TempFolder, options.ZipPassword(), withDump, fs);
}

}  // namespace cv
