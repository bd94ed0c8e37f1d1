// Which files travel with a report, and "BugReport.zip" made of them: the list as a
// table of options, the request event adding and removing names, missing files and
// an empty list. Real files in a folder of the build; on the host the archive is
// listed with Info-ZIP's zipinfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/archive/ArchiveList.h"

namespace cv {
namespace {

// Turns a bit index into a send-options mask, e.g. Bit(4) = 0x0010 and Bit(6) = 0x0040.
constexpr std::uint16_t Bit(unsigned b) { return static_cast<std::uint16_t>(1u << b); }

TEST(ArchiveList, Table) {
  // Files made by the report are expected under TempFolder "T" joined with a backslash.
  const std::string t = "T\\";
  struct TCase {
    const char* Name;
    const char* Attached;
    bool ForEmail, LogInBody;
    std::uint16_t SendOptions;
    bool Kept, HtmlPage;
    std::vector<std::string> Expected;
  };
  // Expected order: attached names first, then the log copy, screenshot, last HTML page and XML
  // copy. The log copy is left out only for e-mail with the log in the body, and bits 4 and 6 add
  // a file only when it was kept or exists.
  const std::vector<TCase> cases = {
      {"attached names trimmed, empty ones skipped", " a.txt ; ;b.txt;", false, false, 0, true, false,
       {"a.txt", "b.txt", t + "app.cvf"}},
      {"e-mail with the log in the body", "", true, true, 0, true, false, {}},
      {"web with the log in the body", "", false, true, 0, true, false, {t + "app.cvf"}},
      {"e-mail without the log in the body", "", true, false, 0, true, false, {t + "app.cvf"}},
      {"screenshot (bit 4)", "", false, false, Bit(4), true, false, {t + "app.cvf", t + "Screenshot.png"}},
      {"screenshot the user unticked", "", false, false, Bit(4), false, false, {t + "app.cvf"}},
      {"last HTML page (bit 6)", "", false, false, Bit(6), true, true, {t + "app.cvf", t + "LastHTMLPage.html"}},
      {"bit 6 without a page", "", false, false, Bit(6), true, false, {t + "app.cvf"}},
      {"XML copy (bit 3)", "", false, false, Bit(3), true, false, {t + "app.cvf", t + "app.xml"}},
      {"everything, in order", "x.dat", false, false, Bit(3) | Bit(4) | Bit(6), true, true,
       {"x.dat", t + "app.cvf", t + "Screenshot.png", t + "LastHTMLPage.html", t + "app.xml"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TArchiveListInput in;
    in.AttachedFiles = c.Attached;
    in.ForEmail = c.ForEmail;
    in.LogInMessageBody = c.LogInBody;
    in.SendOptions = c.SendOptions;
    in.ScreenshotKept = c.Kept;
    in.HasLastHtmlPage = c.HtmlPage;
    in.TempFolder = "T";
    // Only the log's own name "app.cvf" appears, placed in the temp folder; the XML copy reuses
    // its stem as "app.xml".
    in.LogFileName = "C:\\logs\\app.cvf";
    EXPECT_EQ(ArchiveFileList(in), c.Expected);
  }
}

class ArchiveBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::string(CV_BUILD_DIR) + "/archive_list_test/";
    // The folder is emptied before each test so files from an earlier run, such as an old
    // BugReport.zip, cannot change the results.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  std::string Make(const std::string& name, const std::string& text) {
    const std::string path = folder_ + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is used.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The entry names as an independent reader sees them (host only).
  std::vector<std::string> Listing(const std::string& archive) {
    std::vector<std::string> names;
#ifndef _WIN32
    // "zipinfo -1" prints one entry name per line; if popen fails, names stays empty and the
    // comparison fails.
    std::FILE* p = ::popen(("zipinfo -1 '" + archive + "'").c_str(), "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      names.push_back(s);
    }
    if (p != nullptr) ::pclose(p);
#else
    (void)archive;
#endif
    // On Windows this is always empty, so the listing checks are compiled out there.
    return names;
  }
  std::string folder_;
};

TEST_F(ArchiveBuild, TheRequestEventChangesTheListAndMissingFilesAreDropped) {
  const std::string a = Make("a.txt", "first");
  const std::string b = Make("b.log", "second");
  const std::string extra = Make("extra.ini", "added by the event");
  const TBugReportArchive r = BuildBugReportArchive(
      {a, b, folder_ + "missing.png"}, folder_, "", [&](std::vector<std::string>& files) {
        // The event sees the list before missing files are dropped, so missing.png still counts
        // among the three.
        ASSERT_EQ(files.size(), 3u);
        files.erase(files.begin());  // a.txt goes
        files.push_back(extra);
        files.push_back(folder_ + "also-missing.txt");
      });
  EXPECT_EQ(r.Path, folder_ + "BugReport.zip");
  // a.txt was removed by the event, and both missing names were dropped after it ran; only files
  // that exist are stored, in list order.
  EXPECT_EQ(r.Stored, (std::vector<std::string>{b, extra}));
#ifndef _WIN32
  EXPECT_EQ(Listing(r.Path), (std::vector<std::string>{"b.log", "extra.ini"}));
#endif
}

// An empty list writes no archive and deletes the one an earlier report left.
TEST_F(ArchiveBuild, AnEmptyListLeavesNoArchive) {
  const std::string stale = Make("BugReport.zip", "an earlier report's archive");
  // A list holding only a missing file leaves nothing to store, even with a password.
  const TBugReportArchive r = BuildBugReportArchive({folder_ + "missing.txt"}, folder_, "pw", nullptr);
  // Path still names the archive place even though nothing was written there.
  EXPECT_EQ(r.Path, stale);
  EXPECT_TRUE(r.Stored.empty());
  // The stale archive is deleted, so an earlier report's files cannot travel with this one.
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// The send step's archive: the copies of the log written first, then the options'
// list with the password.
TEST_F(ArchiveBuild, TheSendingArchiveHoldsTheLogCopiesInOrder) {
  TCorvaneModuleOptions options("", false);
  options.SetSendOptions(Bit(SendOption::AttachXml) | Bit(SendOption::Screenshot));
  options.SetAttachedFiles(Make("notes.txt", "user's file"));
  // The screenshot is only stored if this file exists in the temp folder.
  Make("Screenshot.png", "not really a picture");
  TSendingArchiveInput in;
  in.TempFolder = folder_;
  in.LogFileName = "C:\\somewhere\\prog.cvf";
  const std::string report = "1. General\r\n  1.1 Date/Time: Sat, 12 Dec 2026 09:14:03\r\n";
  // TextForSending becomes the log copy prog.cvf in the temp folder, named after the log's own
  // name.
  in.TextForSending = report;
  const TBugReportArchive r = BuildSendingArchive(options, in, nullptr);
  // Same order as the table: attached file, log copy, screenshot, XML copy.
  EXPECT_EQ(r.Stored, (std::vector<std::string>{folder_ + "notes.txt", folder_ + "prog.cvf",
                                                folder_ + "Screenshot.png", folder_ + "prog.xml"}));
#ifndef _WIN32
  EXPECT_EQ(Listing(r.Path), (std::vector<std::string>{"notes.txt", "prog.cvf", "Screenshot.png", "prog.xml"}));
#endif
}

}  // namespace
}  // namespace cv
