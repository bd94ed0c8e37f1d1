// The log file: loading with its repairs, the limit, reading, finding and editing
// items, saving, the handling steps (duplicates, version reset, storing) on real
// files, the file-name fallback and the XML copy.
#include <gtest/gtest.h>

#include <fstream>

#include <cstdio>
#include <filesystem>

#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "ExceptionLog/base/Codecs.h"
#include "report_fixture.h"

using namespace cv;

namespace {

// A small report with a given identifier, version and message.
std::string MakeReport(const std::string& id, const std::string& version = "1.0.0.1",
                       const std::string& message = "Boom") {
  // Only the fields the tests read back are set: the identifier becomes item 2.7, the message 2.6
  // and the type 2.5. The one stack entry gives the report a call stack table, which loading needs
  // before it keeps a text as a report.
  TReportData d;
  d.General.ErrorId = id;
  d.General.VersionNumber = version;
  d.General.ExceptionMessage = message;
  d.General.ExceptionType = "EAccessViolation";
  d.Stack = {cvtest::Entry(1, 1, 1, 4, 0x401000, "a.exe", "a.cpp", "", "main", 3, 1)};
  d.Threads = {{1, 0, "", true}};
  TReportSettings s = cvtest::DefaultSettings();
  s.LogOptions = 0;
  return ComposeReport(d, s).Text;
}

// A file in the working folder, removed when the test ends.
struct TempFile {
  std::string name;
  // Any file left over from an earlier run is removed first, so each test starts with no log. The
  // destructor removes it again, but only this exact name, so copies such as the ".damaged" file
  // must be removed by the test itself.
  explicit TempFile(const std::string& n) : name("log_test_" + n + ".cvf") { std::remove(name.c_str()); }
  ~TempFile() { std::remove(name.c_str()); }
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so text just written is never searched again. For
  // example, Replace("a\r\n\r\nb", "\r\n", "\n") finds position 1, then position 2, and gives
  // "a\n\nb".
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Any mix of CR and LF at the end is stripped, so a test can append exactly the breaks it wants.
// For example, "x\r\n\r\n" becomes "x".
std::string Trailing(std::string s) {  // the report without its final line breaks
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// A file system whose answers the test chooses.
struct FakeFs : TPlatform {
  // CanUse answers true only for these names, whatever its second argument; an empty list makes
  // every name unusable.
  std::vector<std::string> usable;
  std::vector<std::string> made;
  // Returned only for the "UserProfile" variable; every other variable reads as empty.
  std::string profile = "C:\\Users\\anna";
  bool CanUse(const std::string& f, bool) override {
    return std::find(usable.begin(), usable.end(), f) != usable.end();
  }
  std::string Environment(const std::string& n) override { return n == "UserProfile" ? profile : ""; }
  std::string ProgramFileName() override { return "C:\\Apps\\Kalo.exe"; }
  // Records each folder asked for and reports success without making anything on disk.
  bool MakeFolders(const std::string& f) override {
    made.push_back(f);
    return true;
  }
};

}  // namespace

TEST(LogFileLoad, RepairsLineBreaksAndSplitsReports) {
  const std::string a = Trailing(MakeReport("AAAA"));
  const std::string b = Trailing(MakeReport("BBBB"));
  // This is the separator the log writes after each report.
  const std::string four = "\r\n\r\n\r\n\r\n";
  struct Case {
    const char* name;
    std::string content;
    int count;
  };
  // Each case gives a text and the number of reports that loading must keep. A text without a call
  // stack table, or shorter than 6 bytes, is not counted.
  const Case cases[] = {
      {"as written", a + four + b + four, 2},
      {"lone LF", Replace(a + four + b + four, "\r\n", "\n"), 2},
      {"lone CR", Replace(a + four + b + four, "\r\n", "\r"), 2},
      {"mixed", Replace(a, "\r\n", "\n") + four + b + "\r\r\n\n", 2},
      {"last ends without break", a + four + b, 2},
      {"last ends with one break", a + four + b + "\r\n", 2},
      {"last ends with two breaks", a + four + b + "\r\n\r\n", 2},
      {"last ends with three breaks", a + four + b + "\r\n\r\n\r\n", 2},
      {"long runs between", four + four + a + four + four + "\r\n" + b + four, 2},
      {"fragment without table dropped", "Some other program's text\r\nline 2" + four + b + four, 1},
      {"a dashed line without a row is no table", "x\r\n-----\r\ny" + four, 0},
      {"shorter than 6 bytes", "-\r\n|", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLogFile log("", true);
    log.LoadFromText(c.content);
    ASSERT_EQ(log.ReportCount(), c.count);
    if (c.count == 2) {
      EXPECT_EQ(log.GetItemValue("2.7", 0), "AAAA");
      EXPECT_EQ(log.GetItemValue("2.7", 1), "BBBB");
      // However many breaks followed it in the text, a kept report is stored with exactly three
      // CRLF pairs. "last ends without break" and "long runs between" both give b plus three
      // pairs.
      EXPECT_EQ(log.Report(1), b + "\r\n\r\n\r\n");
    }
    if (c.count == 1) {
      EXPECT_EQ(log.GetItemValue("2.7", 0), "BBBB");
    }
    // What was kept is written back as reports with four line breaks each.
    if (c.count > 0) {
      // The guard avoids substr on a text shorter than 8 bytes; the last 8 bytes must be the four
      // CRLF pairs.
      EXPECT_EQ(log.LogText().size() >= 8 ? log.LogText().substr(log.LogText().size() - 8) : "", four);
      TLogFile again("", true);
      again.LoadFromText(log.LogText());
      // Loading what was written gives the same reports again, so a load and save cycle is stable.
      EXPECT_EQ(again.AllReportsText(), log.AllReportsText());
    }
  }
}

TEST(LogFileLoad, DamagedFilesLoadWhatTheyCan) {
  const std::string a = Trailing(MakeReport("AAAA"));
  const std::string b = Trailing(MakeReport("BBBB"));
  const std::string four = "\r\n\r\n\r\n\r\n";
  std::string binary(4096, '\0');
  // 4096 bytes computed from their index, so the same bytes, NULs and control bytes included,
  // appear on every run.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) ^ (i >> 3));
  // A single line of 1 MiB with no break in it.
  const std::string hugeLine(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;  // item 2.7 of every report kept
    bool damaged;                  // something in it is no report
  };
  // A cut after 12 characters of the second report's first row still leaves a table, so that
  // report is kept and nothing counts as damaged. A cut before the table drops that part and marks
  // the file damaged. In the NUL case both reports are kept byte for byte, yet the file still
  // counts as damaged.
  const Case cases[] = {
      {"cut inside the second report's table", a + four + b.substr(0, b.find("|00401000") + 12), {"AAAA", "BBBB"}, false},
      {"cut before the second report's table", a + four + b.substr(0, b.find("Call Stack")), {"AAAA"}, true},
      {"binary garbage between", a + four + binary + four + b + four, {"AAAA", "BBBB"}, true},
      {"binary garbage only", binary, {}, true},
      {"a huge line inside a report", a + "\r\n" + hugeLine + four + b, {"AAAA", "BBBB"}, false},
      {"a huge line alone", hugeLine, {}, true},
      {"NUL bytes inside a value", Replace(a, "AAAA", std::string("AA\0A", 4)) + four + b, {std::string("AA\0A", 4), "BBBB"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLogFile log("", true);
    log.LoadFromText(c.content);
    ASSERT_EQ(log.ReportCount(), static_cast<int>(c.ids.size()));
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(log.GetItemValue("2.7", static_cast<int>(i)), c.ids[i]);
    // An XML copy is produced even when no report was kept.
    EXPECT_FALSE(log.XmlText().empty());
    EXPECT_EQ(log.Damaged(), c.damaged);
  }
}

TEST(LogFileSave, ADamagedFileIsKeptAsideBeforeItIsRewritten) {
  TempFile f("damaged");
  const std::string four = "\r\n\r\n\r\n\r\n";
  // A good report followed by bytes that are no report, so loading this file marks it damaged.
  const std::string damaged = Trailing(MakeReport("AAAA")) + four + "garbage \x01\x02 that is no report" + four;
  {
    std::ofstream out(f.name, std::ios::binary);
    out << damaged;
  }
  // The copy is the file name with ".damaged" appended. It is removed first so the comparison sees
  // only what StoreReport wrote.
  const std::string copy = f.name + ".damaged";
  std::remove(copy.c_str());
  TStoreReportInput in;
  const std::string report = MakeReport("BBBB");
  in.Report = report;
  // StoreReport keeps the damaged file as the copy, then rewrites the log with the kept report
  // plus the new one.
  const TStoreReportResult r = StoreReport(f.name, in);
  ASSERT_TRUE(r.Result.Ok) << r.Result.Error;
  EXPECT_EQ(cvtest::ReadFileBytes(copy), damaged) << "the file as it was";
  TLogFile reread(f.name, true);
  ASSERT_EQ(reread.ReportCount(), 2);
  EXPECT_EQ(reread.GetItemValue("2.7", 0), "AAAA");
  EXPECT_EQ(reread.GetItemValue("2.7", 1), "BBBB");
  // The garbage is not written back, so the rewritten file loads as undamaged.
  EXPECT_FALSE(reread.Damaged());
  std::remove(copy.c_str());
}

TEST(LogFileLoad, ReportsAreSeparatedByExactlyFourLineBreaks) {
  TLogFile log("", true);
  log.AddReport(MakeReport("0001"), -1);
  // The three reports end with the usual breaks, with two extra pairs, and with none at all.
  log.AddReport(MakeReport("0002") + "\r\n\r\n", -1);
  log.AddReport(Trailing(MakeReport("0003")), -1);
  const std::string text = log.LogText();
  // No run of five CRLF pairs exists anywhere, so every separator is exactly four.
  EXPECT_EQ(text.find("\r\n\r\n\r\n\r\n\r\n"), std::string::npos);
  // The last 11 bytes are the end of the closing dashed line followed by four pairs.
  EXPECT_EQ(text.substr(text.size() - 11), "---\r\n\r\n\r\n\r\n");
  TLogFile again("", true);
  again.LoadFromText(text);
  EXPECT_EQ(again.ReportCount(), 3);
}

TEST(LogFile, LimitOfStoredReports) {
  struct Case {
    int stored;
    int limit;
    int count;
    const char* oldest;
  };
  // Each case is {stored, limit, count, oldest}. With 3 stored and limit 3, adding 0004 pushes out
  // 0001, so 0002 is oldest. A limit of -1 keeps all 4. Limits 1 and 0 both leave only the new
  // report.
  const Case cases[] = {{3, 3, 3, "0002"}, {3, -1, 4, "0001"}, {3, 1, 1, "0004"},
                        {5, 2, 2, "0005"}, {0, 3, 1, "0004"},  {2, 0, 1, "0004"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " stored, limit " << c.limit);
    TLogFile log("", true);
    for (int i = 1; i <= c.stored; ++i) log.AddReport(MakeReport("000" + std::to_string(i)), -1);
    // With 5 stored the new report is 0006, keeping identifiers distinct; limit 2 leaves 0005 and
    // 0006.
    log.AddReport(MakeReport(c.stored == 5 ? "0006" : "0004"), c.limit);
    EXPECT_EQ(log.ReportCount(), c.count);
    EXPECT_EQ(log.GetItemValue("2.7", 0), c.oldest);
  }
}

TEST(LogFileItems, MultiLineValuesComeBackAsWritten) {
  // These values hold line breaks, colons, a line starting with a dot, and ":_" already in the
  // text.
  const std::string values[] = {
      "Read of address\r\nsecond: line",
      "first\r\n\r\nthird",
      "a: b\r\nc: d: e\r\n\r\n\r\nlast",
      "ends with a dot.\r\n.NET runtime",
      "C:_dir stays",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    TLogFile log("", true);
    log.AddReport(MakeReport("1234", "1.0", v), -1);
    EXPECT_EQ(log.GetItemValue("2.6", 0), v);
    // Reading undoes the writer's changes to continuation lines, so each value comes back equal to
    // what was given and FindReport matches it whole. The "C:_dir" case shows that a ":_" already
    // in the value is not turned into ": ".
    EXPECT_EQ(log.FindReport({"2.6"}, {v}), 0);
    EXPECT_EQ(log.GetItemValue("2.5", 0), "EAccessViolation");  // the neighbours are intact
    EXPECT_EQ(log.GetItemValue("2.7", 0), "1234");
  }
}

TEST(LogFileItems, OutOfRangeAndMissingItems) {
  TLogFile log("", true);
  log.AddReport(MakeReport("1234"), -1);
  const std::string before = log.Report(0);
  EXPECT_EQ(log.GetItemValue("2.7", 1), "");
  EXPECT_EQ(log.GetItemValue("2.7", -1), "");
  EXPECT_EQ(log.GetItemValue("9.1", 0), "");
  EXPECT_EQ(log.GetItemValue("", 0), "");
  EXPECT_EQ(log.ReportVersion(3), "");
  // There is no report at index 1 and no item 9.9, so neither call changes the text; the next
  // check compares it byte for byte.
  log.SetItemValue("2.8", "5", 1, "Count");
  log.SetItemValue("9.9", "x", 0, "Nowhere");  // no item of section 9
  EXPECT_EQ(log.Report(0), before);
  EXPECT_EQ(log.ReportVersion(0), "6.0.4");
  EXPECT_EQ(log.GetItemValue("2.10", 0), "");
  EXPECT_EQ(log.GetItemValue("2.1", 0), "");  // "2.1 " never matches "2.10"
}

TEST(LogFileItems, SetItemValueReplacesOrInsertsAligned) {
  TReportSettings s = cvtest::DefaultSettings();
  // Bits 14 and 15 of ShownFields stand for items 2.9 and 2.10, per the comment. Clearing them
  // leaves no 2.9 line, so SetItemValue must insert one.
  s.ShownFields &= ~((std::uint64_t{1} << 14) | (std::uint64_t{1} << 15));  // no 2.9, 2.10
  TReportData d;
  d.General.ErrorId = "ABCD";
  d.Stack = {cvtest::Entry(1, 1, 1, 4, 0x401000, "a.exe", "a.cpp", "", "main", 3, 1)};
  TLogFile log("", true);
  log.AddReport(ComposeReport(d, s).Text, -1);
  // The new line goes right after 2.8 and before the blank line that ends the section, with the
  // name padded to the same value column as its neighbours.
  log.SetItemValue("2.9", "Closed", 0, "Status");
  const std::string& r = log.Report(0);
  const std::size_t count = r.find("  2.8 Count         : 1\r\n");
  ASSERT_NE(count, std::string::npos);
  // Everything from the 2.8 line to "User:" must equal the old text plus only the inserted line.
  EXPECT_EQ(r.substr(count), std::string("  2.8 Count         : 1\r\n  2.9 Status        : Closed\r\n\r\nUser:") +
                                 r.substr(r.find("User:") + 5));
  EXPECT_EQ(log.GetItemValue("2.9", 0), "Closed");

  log.SetItemValue("2.8", "12", 0, "Count");
  // Both items exist, so they are replaced in place rather than inserted.
  log.SetItemValue("2.6", "two\r\nlines: here", 0, "Message");
  EXPECT_EQ(log.GetItemValue("2.8", 0), "12");
  EXPECT_EQ(log.GetItemValue("2.6", 0), "two\r\nlines: here");
  // The second line of a value is indented to the value column, and its ": " is written as ":_".
  // Reading turns it back, as the check two lines above shows.
  EXPECT_NE(log.Report(0).find("  2.6 Message       : two\r\n                      lines:_here\r\n"),
            std::string::npos);
  // Editing other items leaves the inserted 2.9 where it was.
  EXPECT_EQ(log.GetItemValue("2.9", 0), "Closed");
}

TEST(LogFileItems, FindReportGivesTheLastMatch) {
  TLogFile log("", true);
  log.AddReport(MakeReport("AAAA"), -1);
  log.AddReport(MakeReport("BBBB"), -1);
  log.AddReport(MakeReport("AAAA"), -1);
  // Two reports match AAAA; the higher index, 2, is returned.
  EXPECT_EQ(log.FindReport({"2.7"}, {"AAAA"}), 2);
  EXPECT_EQ(log.FindReport({"2.7"}, {"BBBB"}), 1);
  EXPECT_EQ(log.FindReport({"2.7"}, {"AAA"}), -1);  // a prefix is no match
  EXPECT_EQ(log.FindReport({"2.7"}, {"CCCC"}), -1);
  // Report 1's type is not "nothing", yet it is found through its 2.7 value, so a match on one of
  // the pairs is enough.
  EXPECT_EQ(log.FindReport({"2.5", "2.7"}, {"nothing", "BBBB"}), 1);
  // Only the whole value matches, also for values over several lines.
  log.AddReport(MakeReport("CCCC", "1.0", "first\r\nsecond"), -1);
  EXPECT_EQ(log.FindReport({"2.6"}, {"first\r\nsecond"}), 3);
  EXPECT_EQ(log.FindReport({"2.6"}, {"first"}), -1);
  // Reports 0 to 2 carry "Boom" and report 3 does not, so the last match is 2.
  EXPECT_EQ(log.FindReport({"2.6"}, {"Boom"}), 2);
}

TEST(LogFileLoad, AFolderInsteadOfAFileIsAReadError) {
  std::filesystem::create_directories("log_test_dir.cvf");
  FakeFs fs;
  // The fake calls the name usable, so it is kept as given and the log tries to read the folder
  // itself.
  fs.usable = {"log_test_dir.cvf"};
  // Either outcome counts as the read error: an ELogFileError or a log with no report.
  bool failed = false;
  try {
    TLogFile log("log_test_dir.cvf", true, fs);
    failed = log.ReportCount() == 0;  // Windows refuses to open a folder at all: no file, no report
  } catch (const ELogFileError&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  std::filesystem::remove_all("log_test_dir.cvf");
}

TEST(LogFileSave, WritesCutsAndReloads) {
  TempFile f("save");
  {
    // false opens the log for writing; true, as for readOnly below, opens it read-only.
    TLogFile log(f.name, false);
    EXPECT_FALSE(log.IsOpen());  // a missing file is an empty log
    EXPECT_EQ(log.ReportCount(), 0);
    for (const char* id : {"0001", "0002", "0003"}) log.AddReport(MakeReport(id), -1);
    log.SaveLog();
  }
  const std::string full = cvtest::ReadFileBytes(f.name);
  {
    TLogFile log(f.name, false);
    ASSERT_TRUE(log.IsOpen());
    ASSERT_EQ(log.ReportCount(), 3);
    EXPECT_EQ(log.LogText(), full);
    // Limit 1 leaves only 0004, so the saved file must shrink.
    log.AddReport(MakeReport("0004"), 1);
    log.SaveLog();
  }
  const std::string cut = cvtest::ReadFileBytes(f.name);
  EXPECT_LT(cut.size(), full.size());
  EXPECT_EQ(cut, Trailing(MakeReport("0004")) + "\r\n\r\n\r\n\r\n");
  TLogFile readOnly(f.name, true);
  EXPECT_EQ(readOnly.ReportCount(), 1);
  // A log opened read-only refuses to save.
  EXPECT_THROW(readOnly.SaveLog(), ELogFileError);
}

TEST(LogSteps, DuplicateCounting) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // A stored count that is a number goes up by one. "many", an empty count and "-3" all restart at
  // 2, as if the report had been seen once.
  const Case cases[] = {{"1", "2"}, {"7", "8"}, {"many", "2"}, {"", "2"}, {"-3", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempFile f("dup");
    {
      TLogFile log(f.name, false);
      log.AddReport(MakeReport("5C1E"), -1);
      log.AddReport(MakeReport("0000"), -1);
      // Only the first report's count is changed; the second keeps the 1 it was written with.
      log.SetItemValue("2.8", c.stored, 0, "Count");
      log.SaveLog();
    }
    // true both finds the report by its 2.7 identifier and saves the raised count to the file.
    TDuplicateCheck d = CountDuplicate(f.name, "5C1E", true);
    ASSERT_TRUE(d.Result.Ok) << d.Result.Error;
    EXPECT_TRUE(d.IsDuplicate);
    EXPECT_EQ(d.ReportIndex, 0);
    // A re-check after a notification finds it again but counts nothing.
    EXPECT_TRUE(CountDuplicate(f.name, "5C1E", false).IsDuplicate);
    EXPECT_FALSE(CountDuplicate(f.name, "FFFF", true).IsDuplicate);
    TLogFile log(f.name, true);
    EXPECT_EQ(log.ReportCount(), 2);
    EXPECT_EQ(log.GetItemValue("2.8", 0), c.expected);
    EXPECT_EQ(log.GetItemValue("2.8", 1), "1");
  }
}

TEST(LogSteps, StoringTheSameReportTwiceCountsIt) {
  TempFile f("store");
  const std::string report = MakeReport("5C1E");
  // On the first run there is no duplicate, so the report is stored. On the second run the check
  // raises the count to 2, and StoreReport with IsDuplicate does not add a second copy.
  for (int run = 0; run < 2; ++run) {
    const TDuplicateCheck d = CountDuplicate(f.name, "5C1E", true);
    ASSERT_TRUE(d.Result.Ok) << d.Result.Error;
    TStoreReportInput in;
    in.Report = report;
    in.IsDuplicate = d.IsDuplicate;
    const TStoreReportResult r = StoreReport(f.name, in);
    ASSERT_TRUE(r.Result.Ok) << r.Result.Error;
    EXPECT_EQ(r.Saved, run == 0);
  }
  TLogFile log(f.name, true);
  ASSERT_EQ(log.ReportCount(), 1);
  EXPECT_EQ(log.GetItemValue("2.8", 0), "2");
}

TEST(LogSteps, StoringWithALimitPushesOutTheOldest) {
  TempFile f("limit");
  std::string sent;
  for (const char* id : {"0001", "0002", "0003", "0004"}) {
    TStoreReportInput in;
    const std::string report = MakeReport(id);
    in.Report = report;
    in.LogMaxErrors = 3;
    // With SendAllReports the text for sending is the whole stored log, not only the new report.
    in.SendAllReports = true;
    const TStoreReportResult r = StoreReport(f.name, in);
    ASSERT_TRUE(r.Result.Ok) << r.Result.Error;
    sent = r.TextForSending;
  }
  TLogFile log(f.name, true);
  ASSERT_EQ(log.ReportCount(), 3);
  // With the limit of 3, the fourth store pushed out 0001.
  EXPECT_EQ(log.GetItemValue("2.7", 0), "0002");
  EXPECT_EQ(log.GetItemValue("2.7", 2), "0004");
  EXPECT_EQ(sent, log.AllReportsText());

  // A cancelled save or SaveLogFile off leaves the file as it was.
  const std::string before = cvtest::ReadFileBytes(f.name);
  TStoreReportInput in;
  const std::string report = MakeReport("0005");
  in.Report = report;
  // BeforeSave returning false cancels the save.
  in.BeforeSave = [] { return false; };
  EXPECT_FALSE(StoreReport(f.name, in).Saved);
  in.BeforeSave = nullptr;
  in.SaveLogFile = false;
  EXPECT_FALSE(StoreReport(f.name, in).Saved);
  EXPECT_EQ(cvtest::ReadFileBytes(f.name), before);
}

TEST(LogSteps, StoringIntoAnUnwritableFileReportsTheError) {
  FakeFs fs;  // nothing is usable: the configured name stays and opening fails
  const std::string report = MakeReport("1");
  TStoreReportInput in;
  in.Report = report;
  // The folders in this path do not exist and the fake offers no fallback.
  const TStoreReportResult r = StoreReport("no_such_folder_for_the_log/inner/log.cvf", in, fs);
  EXPECT_FALSE(r.Result.Ok);
  // The error text names the log file.
  EXPECT_NE(r.Result.Error.find("log.cvf"), std::string::npos);
}

TEST(LogSteps, ResetOnNewVersion) {
  struct Case {
    const char* stored;  // "" for no log file
    const char* running;
    bool deleted;
  };
  // In the second case the file also holds a report of version 0.9 but is kept, so only the
  // version of the last report is compared with the running one.
  const Case cases[] = {{"1.0.0.1", "1.0.0.2", true}, {"1.0.0.1", "1.0.0.1", false}, {"", "1.0.0.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempFile f("reset");
    // The case with no stored version writes no file.
    if (*c.stored) {
      TLogFile log(f.name, false);
      log.AddReport(MakeReport("0001", "0.9"), -1);
      log.AddReport(MakeReport("0002", c.stored), -1);
      log.SaveLog();
    }
    FakeFs fs;
    fs.usable = {f.name};
    EXPECT_EQ(ResetLogOnNewVersion(f.name, c.running, fs), c.deleted);
    // A file exists afterwards only if one was written and it was not deleted.
    EXPECT_EQ(std::filesystem::exists(f.name), *c.stored && !c.deleted);
  }
}

TEST(LogFileName, FallbackFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> usable;
    std::string profile;
    std::string expected;
  };
  // A usable configured name is kept. Otherwise the name moves into folders under the user
  // profile, or under a bare leading backslash when the variable is empty. If that name is
  // unusable too, the configured name comes back unchanged.
  const Case cases[] = {
      {"usable as configured", {"D:\\Logs\\Kalo.cvf"}, "C:\\Users\\anna", "D:\\Logs\\Kalo.cvf"},
      {"moved to the profile", {"C:\\Users\\anna\\Corvane\\Kalo\\Kalo.cvf"}, "C:\\Users\\anna",
       "C:\\Users\\anna\\Corvane\\Kalo\\Kalo.cvf"},
      {"no profile variable", {"\\Corvane\\Kalo\\Kalo.cvf"}, "", "\\Corvane\\Kalo\\Kalo.cvf"},
      {"fallback fails too", {}, "C:\\Users\\anna", "D:\\Logs\\Kalo.cvf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fs;
    fs.usable = c.usable;
    fs.profile = c.profile;
    EXPECT_EQ(UsableLogFileName("D:\\Logs\\Kalo.cvf", false, fs), c.expected);
  }
}

TEST(LogXml, EscapesRegistersProceduresAndThreads) {
  TReportData d = cvtest::GoldenReportData();
  // With no registers, every value reads as unknown and the whole block is written as an empty
  // element.
  d.Cpu.Registers.reset();
  // The message holds each character XML must escape, plus a tab, a byte above 0x7E, DEL and a
  // control byte.
  d.General.ExceptionMessage = std::string("quote \" amp & apos ' lt < gt > tab \t byte \xE9 del \x7F") + " one \x01 two";
  TLogFile log("", true);
  log.AddReport(ComposeReport(d, cvtest::DefaultSettings()).Text, -1);
  const std::string xml = log.XmlText();
  // Each of them becomes a three-digit decimal character reference, for example '"' as &#034; and
  // the byte 0xE9 as &#233;.
  EXPECT_NE(xml.find("Value=\"quote &#034; amp &#038; apos &#039; lt &#060; gt &#062; tab &#009; byte &#233; del &#127; one &#001; two\""),
            std::string::npos);
  EXPECT_NE(xml.find("<Registers/>"), std::string::npos);  // every register "????    "
  EXPECT_EQ(xml.find("EAX="), std::string::npos);
  EXPECT_NE(xml.find("Procedure=\"_PrintThread@Execute\""), std::string::npos);
  EXPECT_NE(xml.find("<RunningThread ID=\"1234\" Priority=\"??\" Class=\"\" MainThread=\"True\">"),
            std::string::npos);
  EXPECT_NE(xml.find("<ExceptionThread ID=\"2040\" Priority=\"2\" Class=\"TPrintThread\" MainThread=\"False\">"),
            std::string::npos);
  // rfind with position 0 tests whether the document starts with the opening tag.
  EXPECT_EQ(xml.rfind("<Doc>\r\n", 0), 0u);
  EXPECT_EQ(xml.substr(xml.size() - 8), "</Doc>\r\n");

  TLogFile empty("", true);
  // An empty log still gives the opening and closing tags.
  EXPECT_EQ(empty.XmlText(), "<Doc>\r\n</Doc>\r\n");
}

TEST(LogXml, EncipheredNamesAreDecipheredWithThePassword) {
  const TCipherKey key = CipherKeyFromPassword("secret");
  auto encipher = [&](std::string plain) {
    // Encryption works in place with a key derived from the password, then Base64 makes the bytes
    // printable, matching what the reader must undo.
    EncryptBuffer(key, reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
    return Base64Encode(plain);
  };
  TReportData d;
  // "?p", "?c" and "?" mark enciphered fields. As the checks below show, a "?p" unit gets ".pas"
  // appended once deciphered and a "?c" unit does not.
  d.Stack = {cvtest::Entry(1, 1, 1, 4, 0x401000, "a.exe", "?p" + encipher("PaperList"), "",
                           "?" + encipher("TPaperList.ReadNames"), 12, 1),
             cvtest::Entry(1, 1, 0, 4, 0x401100, "a.exe", "?c" + encipher("main.cpp"), "?" + encipher("TApp"),
                           "?" + encipher("Run"), 40, 2),
             cvtest::Entry(1, 1, 0, 4, 0x401200, "a.exe", "?c" + encipher("bad name!"), "", "?" + encipher("x"), 1, 0)};
  TLogFile log("", true);
  log.AddReport(ComposeReport(d, cvtest::DefaultSettings()).Text, -1);
  log.NamesPassword = "secret";
  const std::string xml = log.XmlText();
  EXPECT_NE(xml.find("Unit=\"PaperList.pas\" Class=\"TPaperList\" Procedure=\"ReadNames\""), std::string::npos);
  EXPECT_NE(xml.find("Unit=\"main.cpp\" Class=\"TApp\" Procedure=\"Run\""), std::string::npos);
  // "bad name!" is not accepted as a deciphered name, so its field is written raw.
  EXPECT_NE(xml.find("Unit=\"?c" + encipher("bad name!") + "\""), std::string::npos);  // raw fields kept
  log.NamesPassword.clear();
  // Without the password no name is deciphered.
  EXPECT_EQ(log.XmlText().find("PaperList.pas"), std::string::npos);
}

TEST(LogXml, SaveAsXmlWritesTheDocument) {
  TempFile f("xml");
  TLogFile log("", true);
  log.AddReport(MakeReport("0001"), -1);
  log.SaveAsXml(f.name);
  EXPECT_EQ(cvtest::ReadFileBytes(f.name), log.XmlText());
  // A missing folder makes the write throw.
  EXPECT_THROW(log.SaveAsXml("no_such_folder_for_the_log/x.xml"), ELogFileError);
}

TEST(LogSteps, SendingCopiesInTheTemporaryFolder) {
  const std::string folder = "log_test_tmp/";
  std::filesystem::create_directories(folder);
  const std::string report = MakeReport("0042");
  // Each copy is named after the log file's base name and placed in the given folder. true asks
  // for the XML copy as well.
  const TSendingCopies c = WriteSendingCopies(report, "C:\\Apps\\Kalo.cvf", folder, true, "");
  ASSERT_TRUE(c.Result.Ok) << c.Result.Error;
  EXPECT_EQ(c.LogCopy, folder + "Kalo.cvf");
  EXPECT_EQ(c.XmlCopy, folder + "Kalo.xml");
  // A single report gets four CRLF pairs appended.
  EXPECT_EQ(cvtest::ReadFileBytes(c.LogCopy), Trailing(report) + "\r\n\r\n\r\n\r\n");
  TLogFile log("", true);
  log.AddReport(report, -1);
  EXPECT_EQ(cvtest::ReadFileBytes(c.XmlCopy), log.XmlText());

  // The whole log already ends with its line breaks: nothing is added.
  const TSendingCopies all = WriteSendingCopies(log.AllReportsText(), "Kalo.cvf", folder, false, "");
  EXPECT_EQ(cvtest::ReadFileBytes(all.LogCopy), log.AllReportsText());
  // With false no XML copy is written and its name stays empty.
  EXPECT_TRUE(all.XmlCopy.empty());
  std::filesystem::remove_all(folder);

  // Writing into a missing folder fails instead of throwing.
  EXPECT_FALSE(WriteSendingCopies(report, "Kalo.cvf", "no_such_folder_for_the_log/", false, "").Result.Ok);
}

TEST(LogXml, ReportsOfOlderVersions) {
  const std::string old =
      "Corvane 4.2.1\r\n\r\n"
      "Exception:\r\n-----------------\r\n  2.6 Message: Boom\r\n  2.7 ID     : 0001\r\n\r\n"
      "Call Stack Information:\r\n"
      "------------------------------------------\r\n"
      "|Address |Module|Unit |Class|Procedure|Line|\r\n"
      "------------------------------------------\r\n"
      "|00401000|a.exe |u.pas|C    |@P       |1[2]|\r\n"
      "|00401010|a.exe |u.pas|C    |Q        |3[0]|\r\n"
      "------------------------------------------\r\n\r\n"
      "Modules Information:\r\n"
      "------------------------------------\r\n"
      "|Handle  |Name |Description|Version|Size|Path|\r\n"
      "------------------------------------\r\n"
      "|00400000|a.exe|Tool       |1.0    |100 |C:\\ |\r\n"
      "------------------------------------\r\n\r\n"
      "Registers:\r\n-----------------------------\r\n"
      "EAX: 00000001   EDI: 00000002\r\nEBX: 00000003   ESI: 00000004\r\n"
      "ECX: 00000005   ESP: 00000006\r\nEDX: 00000007   EIP: 00000008\r\n\r\n";
  TLogFile log("", true);
  log.LoadFromText(old);
  ASSERT_EQ(log.ReportCount(), 1);
  // The version comes from the first line of the report.
  EXPECT_EQ(log.ReportVersion(0), "4.2.1");
  const std::string xml = log.XmlText();
  SCOPED_TRACE(xml);
  // No thread rows: one exception thread holds every line.
  EXPECT_NE(xml.find("<ExceptionThread>\r\n        <Line Address=\"00401000\" Module=\"a.exe\" Unit=\"u.pas\" "
                     "Class=\"C\" Procedure=\"_P\" Number=\"1\" Offset=\"2\"/>\r\n        <Line Address=\"00401010\""),
            std::string::npos);
  EXPECT_NE(xml.find("<Module Handle=\"00400000\" Name=\"a.exe\" Description=\"Tool\" Version=\"1.0\" Size=\"100\" "
                     "Path=\"C:\\\"/>"),
            std::string::npos);
  // The attributes come in the order EAX, EBX, ECX, EDX, EDI, ESI, ESP, EIP, not in the table's
  // column pairs.
  EXPECT_NE(xml.find("<Registers EAX=\"00000001\" EBX=\"00000003\" ECX=\"00000005\" EDX=\"00000007\" "
                     "EDI=\"00000002\" ESI=\"00000004\" ESP=\"00000006\" EIP=\"00000008\"/>"),
            std::string::npos);
  // Sections the report lacks are left out, but the HoToReproduce element is written with empty
  // text.
  EXPECT_EQ(xml.find("<Processes"), std::string::npos);
  EXPECT_EQ(xml.find("<Assembler"), std::string::npos);
  EXPECT_NE(xml.find("<HoToReproduce Text=\"\"/>"), std::string::npos);
}
