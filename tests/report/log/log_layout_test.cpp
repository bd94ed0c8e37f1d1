// The report's text layout: numbered sections, tables, thread blocks, the CPU block,
// and one whole report compared byte for byte with its checked-in text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/log/LogSteps.h"
#include "ExceptionLog/report/log/LogItem.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "ExceptionLog/report/log/ReportOptions.h"
#include "report_fixture.h"

using namespace cv;
using cvtest::DefaultSettings;
using cvtest::Entry;

namespace {

// The golden files live in the log folder under CV_TEST_DATA_DIR, so the build has to define that
// macro for both paths.
const std::string kGoldenText = std::string(CV_TEST_DATA_DIR) + "/log/golden_report.txt";
const std::string kGoldenXml = std::string(CV_TEST_DATA_DIR) + "/log/golden_report.xml";

// The golden files are rewritten on purpose with CV_REBASE_GOLDEN=1; a person reads
// them whenever they change.
void CompareWithGolden(const std::string& path, const std::string& actual) {
  // Any value of the variable counts, even an empty one, because only getenv's non-null result is
  // tested. The actual bytes are written first, so the comparison below then matches unless the
  // write failed or the output is empty.
  if (std::getenv("CV_REBASE_GOLDEN")) cvtest::WriteFileBytes(path, actual);
  const std::string expected = cvtest::ReadFileBytes(path);
  // ReadFileBytes yields an empty string for a file it cannot open, so a golden file that is
  // really empty is also reported as missing. ASSERT_FALSE leaves this void helper at once, so no
  // diff follows.
  ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
  if (expected == actual) return;
  // Find the first differing byte; if one text is a prefix of the other, i stops at the shorter
  // length.
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  // The excerpt starts 80 bytes before the difference. A mismatch at byte 300 prints bytes 220 to
  // 419 of both texts, with the differing byte 80 characters in; a mismatch before byte 80 starts
  // the excerpt at 0.
  const std::size_t from = i > 80 ? i - 80 : 0;
  FAIL() << "differs from " << path << " at byte " << i << "\n--- expected:\n"
         << expected.substr(from, 200) << "\n--- actual:\n" << actual.substr(from, 200);
}

// Both golden tests share this report: the fixture composed with default settings, plus a
// reproduce request whose surrounding spaces and inner CRLF exercise the trimming and multi-line
// layout seen in the other tests.
TComposedReport GoldenReport() {
  const TReportSettings s = DefaultSettings();
  TComposedReport r = ComposeReport(cvtest::GoldenReportData(), s);
  InsertReproduceRequest(r, s, "  Chose the office printer,\r\nthen pressed: OK  ");
  return r;
}

}  // namespace

// Labels are padded to the longest label (14 columns), an empty label included. The underline is
// as long as the longest item line: "  1.3", a 14-column label and ": no label" make 30 dashes.
TEST(LogItem, SectionsAlignUnderlineAndNumber) {
  TLogItem item;
  item.BeginSection("Exception");
  item.AddItem("Date", "today");
  item.AddItem("Module Version", "1.0");
  item.AddItem("", "no label");
  EXPECT_EQ(item.FormatSections(),
            "Exception:\r\n"
            "------------------------------\r\n"
            "  1.1 Date          : today\r\n"
            "  1.2 Module Version: 1.0\r\n"
            "  1.3               : no label\r\n");
}

// Each section has three or two items, and a false flag hides that item.
TEST(LogItem, HiddenItemsKeepTheirNumbersAndEmptySectionsDisappear) {
  struct Case {
    const char* name;
    std::vector<bool> shownA;  // section A's three items
    std::vector<bool> shownB;  // section B's two items
    std::string expected;
  };
  // Sections are separated by one blank line, with none after the last. In "first section hidden",
  // B keeps number 2 and e keeps 2.2, so numbers never shift. When everything is hidden the result
  // is an empty string, not even a title.
  const Case cases[] = {
      {"all shown", {true, true, true}, {true, true},
       "A:\r\n----------\r\n  1.1 a: x\r\n  1.2 b: y\r\n  1.3 c: z\r\n\r\n"
       "B:\r\n----------\r\n  2.1 d: u\r\n  2.2 e: v\r\n"},
      {"middle item hidden", {true, false, true}, {true, true},
       "A:\r\n----------\r\n  1.1 a: x\r\n  1.3 c: z\r\n\r\n"
       "B:\r\n----------\r\n  2.1 d: u\r\n  2.2 e: v\r\n"},
      {"first section hidden", {false, false, false}, {false, true},
       "B:\r\n----------\r\n  2.2 e: v\r\n"},
      {"last section hidden", {true, true, false}, {false, false},
       "A:\r\n----------\r\n  1.1 a: x\r\n  1.2 b: y\r\n"},
      {"everything hidden", {false, false, false}, {false, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLogItem item;
    item.BeginSection("A");
    item.AddItem("a", "x", c.shownA[0]);
    item.AddItem("b", "y", c.shownA[1]);
    item.AddItem("c", "z", c.shownA[2]);
    item.BeginSection("B");
    item.AddItem("d", "u", c.shownB[0]);
    item.AddItem("e", "v", c.shownB[1]);
    EXPECT_EQ(item.FormatSections(), c.expected);
  }
}

// Continuation lines are indented to the value column. Empty or whitespace-only lines become ".",
// and ": " becomes ":_" only on continuation lines. A lone LF and a trailing CR also break lines,
// and a leading line break leaves "." as the first line.
TEST(LogItem, MultiLineValuesAreEscapedAndIndentedUnderTheirFirstLine) {
  struct Case {
    const char* value;
    const char* expected;  // the item lines
  };
  const Case cases[] = {
      {"one\r\ntwo: three", "  1.1 Msg : one\r\n            two:_three\r\n"},
      {"one\r\n\r\nthree", "  1.1 Msg : one\r\n            .\r\n            three\r\n"},
      {"one\n  \nthree\r", "  1.1 Msg : one\r\n            .\r\n            three\r\n            .\r\n"},
      {"\r\nsecond", "  1.1 Msg : .\r\n            second\r\n"},
      {"single: line", "  1.1 Msg : single: line\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TLogItem item;
    item.BeginSection("T");
    item.AddItem("Msg", c.value);
    // A second, longer label widens the label column to four, so "Msg" is padded to "Msg ". It
    // also ends the slice at the 1.2 line.
    item.AddItem("Long", "x");
    const std::string text = item.FormatSections();
    const std::size_t from = text.find("  1.1");
    const std::size_t to = text.find("  1.2");
    EXPECT_EQ(text.substr(from, to - from), c.expected);
  }
}

// Bit 7 hides item 2.2 (Exception Address). The following item keeps its own number, 2.3, so the
// hidden one only leaves a gap.
TEST(ReportLayout, GeneralSectionsFollowShownFieldsAndApplicationKind) {
  TReportData d = cvtest::GoldenReportData();
  TReportSettings s = DefaultSettings();
  s.ShownFields &= ~(std::uint64_t{1} << 7);  // Exception|Address
  std::string text = ReportGeneralText(d, s);
  EXPECT_NE(text.find("  2.1 Date          : "), std::string::npos);
  EXPECT_EQ(text.find("  2.2 "), std::string::npos);
  EXPECT_NE(text.find("\r\n  2.3 Module Name   : Kalo.exe"), std::string::npos);

  // Company (bit 20) before Privileges (bit 19), each following its own bit.
  s = DefaultSettings();
  // Hiding bit 19 (Privileges) leaves Company as the last item, 3.4. The value's & < > appear
  // unescaped in the plain text.
  s.ShownFields &= ~(std::uint64_t{1} << 19);
  text = ReportGeneralText(d, s);
  EXPECT_NE(text.find("  3.4 Company: Berg & Sons <Print>"), std::string::npos);
  EXPECT_EQ(text.find("  3.5 "), std::string::npos);

  // Active controls only in a desktop program; the section then goes completely.
  for (TReportAppKind kind : {TReportAppKind::Console, TReportAppKind::WebServer}) {
    // The loop changes d.AppKind but always uses default settings. No line carries a 4.x number,
    // yet Computer: still appears, so the dropped section's number is not reused.
    d.AppKind = kind;
    text = ReportGeneralText(d, DefaultSettings());
    EXPECT_EQ(text.find("Active Controls:"), std::string::npos);
    EXPECT_EQ(text.find("  4."), std::string::npos);
    EXPECT_NE(text.find("Computer:\r\n-"), std::string::npos);
  }
}

// Entry arguments are thread, primary, fault, detail, address, module, unit, class, procedure,
// line and offset.
TEST(ReportLayout, CallStackThreadBlocks) {
  TReportData d;
  d.Stack = {Entry(7, 1, 1, 4, 0x1000, "a.exe", "u.cpp", "C", "P", 10, 1),
             Entry(7, 1, 0, 4, 0x1010, "a.exe", "u.cpp", "C", "Q", 20, 2),
             Entry(7, 0, 0, 4, 0x1020, "a.exe", "u.cpp", "", "R", 30, 3),
             Entry(9, 1, 0, 4, 0x1030, "", "v.cpp", "", "S", 0, 0)};
  d.Threads = {{7, 5, "TWorker", false}, {9, std::nullopt, "", true}};
  const std::string t = CallStackTable(d, DefaultSettings());
  // Widths: 8, 6, 5, 5, 16, 5 = 45; rows 52 long, thread rows 50 inside.
  EXPECT_EQ(t,
            "Call Stack Information:\r\n"
            "----------------------------------------------------\r\n"
            "|Address |Module|Unit |Class|Procedure/Method|Line |\r\n"
            "----------------------------------------------------\r\n"
            "|*Exception Thread: ID=7; Priority=5; Class=TWorker|\r\n"
            "|--------------------------------------------------|\r\n"
            "|00001000|a.exe |u.cpp|C    |P               |10[1]|\r\n"
            "|00001010|a.exe |u.cpp|C    |Q               |20[2]|\r\n"
            "|--------------------------------------------------|\r\n"
            "|Calling Thread: ID=7; Priority=5; Class=TWorker   |\r\n"
            "|--------------------------------------------------|\r\n"
            "|00001020|a.exe |u.cpp|     |R               |30[3]|\r\n"
            "|--------------------------------------------------|\r\n"
            "|                                                  |\r\n"
            "|Running Thread: ID=9; Priority=??; Class=; [Main] |\r\n"
            "|--------------------------------------------------|\r\n"
            "|00001030|      |v.cpp|     |S               |     |\r\n"
            "----------------------------------------------------\r\n"
            "\r\n");
}

// The fields are the log options byte and the expected visibility for detail levels 0 to 4.
TEST(ReportLayout, StackEntriesShownByDetailAndOptions) {
  struct Case {
    std::uint8_t options;
    bool d0, d1, d2, d3, d4;
  };
  // Detail 4 is shown under every option value here, and 0 and 1 under none. Detail 2 needs bit
  // 0x01 and detail 3 needs bit 0x02; 0x0F sets both.
  const Case cases[] = {{0x00, false, false, false, false, true},
                        {0x01, false, false, true, false, true},
                        {0x02, false, false, false, true, true},
                        {0x0F, false, false, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.options));
    EXPECT_EQ(StackEntryShown(0, c.options), c.d0);
    EXPECT_EQ(StackEntryShown(1, c.options), c.d1);
    EXPECT_EQ(StackEntryShown(2, c.options), c.d2);
    EXPECT_EQ(StackEntryShown(3, c.options), c.d3);
    EXPECT_EQ(StackEntryShown(4, c.options), c.d4);
  }
}

TEST(ReportLayout, ThreadTextsForLogAndDialog) {
  const TReportSettings s = DefaultSettings();
  TReportStackEntry e = Entry(5, 1, 1, 4, 0, "", "", "", "", 0, 0);
  TReportThread plain{5, 0, "", false};
  EXPECT_EQ(ThreadBlockText(e, &plain, s, true), "*Exception Thread: ID=5; Priority=0; Class=");
  EXPECT_EQ(ThreadBlockText(e, &plain, s, false), "Exception Thread: ID=5; Priority=0");
  EXPECT_EQ(ThreadBlockText(e, nullptr, s, true), "*Exception Thread: ID=5; Priority=??; Class=");
  e.Leak = TReportLeak{"TStringList", 96, 3};
  EXPECT_EQ(ThreadBlockText(e, &plain, s, true), "+Memory Leak: Type=TStringList; Total size=96; Count=3");
  EXPECT_EQ(ThreadBlockText(e, &plain, s, false), "Memory Leak: Type=TStringList; Total size=96; Count=3");
  TReportSettings translated = s;
  // A leak type of "Data" is printed with custom text 106, so a translation reaches it, while a
  // type like TStringList passes through as written.
  translated.CustomText = [](int i) { return i == 106 ? std::string("Daten") : cvtest::DefaultText(i); };
  e.Leak = TReportLeak{"Data", 8, 1};
  EXPECT_EQ(ThreadBlockText(e, &plain, translated, true), "+Memory Leak: Type=Daten; Total size=8; Count=1");
}

TEST(ReportLayout, LongThreadTextWidensTheLastColumn) {
  TReportData d;
  d.Stack = {Entry(1, 1, 1, 4, 0x10, "m", "u", "c", "p", 1, 0)};
  // The class name is longer than all columns together, so this thread row alone decides the table
  // width. The test expects the extra space in the last column and every compared row stretched to
  // the same length.
  d.Threads = {{1, 8, "TAVeryLongThreadClassNameThatDoesNotFitIntoTheColumns", true}};
  const std::string t = CallStackTable(d, DefaultSettings());
  const std::vector<std::string> lines = SplitLines(t);
  const std::size_t rowLen = lines[1].size();
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), rowLen) << lines[i];
  EXPECT_NE(t.find("Class=TAVeryLongThreadClassNameThatDoesNotFitIntoTheColumns; [Main]|"), std::string::npos);
}

TEST(ReportLayout, ModulesAndProcessesTablesOrTheirShortForms) {
  TReportData d = cvtest::GoldenReportData();
  TReportSettings s = DefaultSettings();
  const std::string m = ModulesTable(d, s);
  // Handles print as eight hex digits. The name column takes the width of the longest name in the
  // fixture, which pads the shorter one.
  EXPECT_NE(m.find("|00400000|Kalo.exe    |"), std::string::npos);
  EXPECT_NE(m.find("|1843200|2026-12-01 18:00:02|C:\\Program Files\\Kalo\\|"), std::string::npos);
  // A first column wider than 8 pads every handle with zeros to its width.
  s.CustomText = [](int i) { return i == 126 ? std::string("Module handle") : cvtest::DefaultText(i); };
  EXPECT_NE(ModulesTable(d, s).find("|0000000400000|"), std::string::npos);

  s = DefaultSettings();
  // With log options 0x20 both tables shrink to title, underline and a blank line, even though the
  // fixture has modules and processes.
  s.LogOptions = 0x20;
  EXPECT_EQ(ModulesTable(d, s), "Modules Information:\r\n--------------------\r\n\r\n");
  EXPECT_EQ(ProcessesTable(d, s), "Processes Information:\r\n----------------------\r\n\r\n");
  d.Modules.clear();
  // With 0x30 and an empty module list, the full table is expected: headers, borders and no rows.
  // The handle column stays eight wide under its six-letter header.
  s.LogOptions = 0x30;
  EXPECT_EQ(ModulesTable(d, s),
            "Modules Information:\r\n"
            "------------------------------------------------------\r\n"
            "|Handle  |Name|Description|Version|Size|Modified|Path|\r\n"
            "------------------------------------------------------\r\n"
            "------------------------------------------------------\r\n\r\n");
}

TEST(ReportLayout, CpuBlockColumnsAndUnknownRegisters) {
  TReportData d = cvtest::GoldenReportData();
  TReportSettings s = DefaultSettings();
  const std::vector<std::string> lines = SplitLines(CpuBlock(d, s));
  // The count is 9 heading and register lines, 16 dump rows and one trailing line. The 64 stack
  // bytes make 16 four-byte words and the 256 memory bytes make 16 rows of 16, one of each per
  // row.
  ASSERT_EQ(lines.size(), 9u + 16u + 1u);
  // "EAX: " takes five characters. Each value fills eight columns plus three spaces, so EDI's
  // value starts at offset 5 + 8 + 3 + 5 = 21.
  EXPECT_EQ(lines[2].substr(5, 8), "00B21F40");   // EAX at columns 6-13
  EXPECT_EQ(lines[2].substr(21, 8), "0012F6C4");  // EDI at 22-29
  EXPECT_EQ(lines[7], "Stack:               Memory Dump:");
  // The first dump row holds the stack address (equal to ESP), the word stored there, the memory
  // dump address, 16 hex bytes and their ASCII. Bytes outside printable ASCII, such as 0x82 and
  // 0x89, print as '.', which makes the row 80 + 16 = 96 characters.
  const std::string& dump = lines[9];
  EXPECT_EQ(dump.substr(0, 8), "0012F59C");
  EXPECT_EQ(dump.substr(10, 8), "19161310");  // bytes 10 13 16 19, little-endian
  EXPECT_EQ(dump.substr(21, 8), "00401A2C");
  EXPECT_EQ(dump.substr(31, 47), "20 27 2E 35 3C 43 4A 51 58 5F 66 6D 74 7B 82 89");
  EXPECT_EQ(dump.substr(80, 16), " '.5<CJQX_fmt{..");
  EXPECT_EQ(dump.size(), 96u);

  d.Cpu.Registers.reset();
  const std::vector<std::string> unknown = SplitLines(CpuBlock(d, s));
  EXPECT_EQ(unknown[2], "EAX: ????       EDI: ????    ");
  EXPECT_EQ(unknown.size(), 10u);  // no dump without a context

  // Log options 0x10 reduce the CPU and assembler blocks to title, underline and a blank line.
  s.LogOptions = 0x10;
  EXPECT_EQ(CpuBlock(d, s), "Registers:\r\n----------\r\n\r\n");
  EXPECT_EQ(AssemblerBlock(d, s), "Assembler Information:\r\n----------------------\r\n\r\n");
}

TEST(ReportLayout, InsertedSectionsGoInFrontOfTheCallStackInOrder) {
  TComposedReport r = ComposeReport(cvtest::GoldenReportData(), DefaultSettings());
  const std::size_t custom = r.Text.find("Custom Information:\r\n");
  ASSERT_NE(custom, std::string::npos);
  // The fixture's custom pair " Printer queue " / " 3 jobs " shows trimmed as item 8.1.
  EXPECT_NE(r.Text.find("  8.1 Printer queue: 3 jobs\r\n"), std::string::npos);
  InsertReproduceRequest(r, DefaultSettings(), " steps ");
  // The request takes the same section number as the custom data, 8, with an empty label. Its
  // underline matches its one item line: "  8.1 : steps" is 13 characters.
  const std::size_t request = r.Text.find("Request:\r\n-------------\r\n  8.1 : steps\r\n\r\n");
  const std::size_t stack = r.Text.find("Call Stack Information:");
  ASSERT_NE(request, std::string::npos);
  EXPECT_LT(custom, request);
  EXPECT_LT(request, stack);
  // GeneralEnd must move with the insertion and still point at the call stack's title.
  EXPECT_EQ(r.GeneralEnd, stack);

  // Without ShownFields bit 47 the custom data stays out.
  TReportSettings s = DefaultSettings();
  s.ShownFields &= ~(std::uint64_t{1} << 47);
  EXPECT_EQ(ComposeReport(cvtest::GoldenReportData(), s).Text.find("Custom Information:"), std::string::npos);
}

TEST(ReportLayout, GoldenReportText) {
  const std::string text = GoldenReport().Text;
  // Four line breaks in a row would mean three blank lines, for example an empty section leaving
  // its separators behind.
  EXPECT_EQ(text.find("\r\n\r\n\r\n\r\n"), std::string::npos);
  CompareWithGolden(kGoldenText, text);
}

TEST(ReportLayout, GoldenReportXml) {
  TLogFile log("", true);
  // The composed text is read back as a log report and converted to XML. The fixture's values with
  // &, < and > therefore reach the XML golden file too.
  log.AddReport(GoldenReport().Text, -1);
  CompareWithGolden(kGoldenXml, log.XmlText());
}

TEST(ReportOptions, DefaultOptionsGiveTheDefaultLayout) {
  TCorvaneModuleOptions options;
  // Default module options must produce the same report as DefaultSettings. This ties the
  // fixture's default texts to the options' defaults.
  const TReportSettings s = ReportSettingsFromOptions(options);
  const TReportData d = cvtest::GoldenReportData();
  EXPECT_EQ(ComposeReport(d, s).Text, ComposeReport(d, DefaultSettings()).Text);

  // A translated text and a hidden field reach the layout.
  options.SetCustomText(44, "Ausnahme");
  // Bit 7 hid item 2.2 above, so bit 12, five bits later, hides item 2.7. Text 44 is the Exception
  // section's title.
  options.SetShownFields(options.ShownFields() & ~(std::uint64_t{1} << 12));
  options.SetLogOptions(0x00);
  const std::string text = ComposeReport(d, ReportSettingsFromOptions(options)).Text;
  EXPECT_NE(text.find("\r\nAusnahme:\r\n"), std::string::npos);
  EXPECT_EQ(text.find("  2.7 "), std::string::npos);
  EXPECT_NE(text.find("Modules Information:\r\n--------------------\r\n\r\n"), std::string::npos);

  // A maximum of 0 errors is expected to come out as 1, and send option 0x0004 to set
  // SendAllReports.
  options.SetLogMaxErrors(0);
  options.SetSendOptions(0x0004);
  options.SetSaveLogFile(false);
  const TStoreReportInput in = StoreReportInputFromOptions(options);
  EXPECT_EQ(in.LogMaxErrors, 1);
  EXPECT_TRUE(in.SendAllReports);
  EXPECT_FALSE(in.SaveLogFile);
}
