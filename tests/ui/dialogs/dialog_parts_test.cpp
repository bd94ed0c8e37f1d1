// The portable parts of the exception dialogs: what is offered and how the window is
// laid out, the rich text of the text pages, "Corvane.ini", the list rows and the
// source-location record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/ui/DetailRows.h"
#include "ExceptionLog/ui/DialogLayout.h"
#include "ExceptionLog/ui/DialogSettings.h"
#include "ExceptionLog/ui/RichText.h"
#include "tests/report/log/report_fixture.h"

namespace {

using namespace cv;

// ---------------------------------------------------------------- offer and band

TEST(DialogLayout, OfferAndBandFollowSendModesDuplicateAndDialogOptions) {
  // Band heights in these cases are 0 with nothing in the band, 20 for some offers and 34 for send
  // with screenshot or copy with link. "send not offered" differs from "mail, screenshot" only by
  // 0x80 in dialogOptions. A URL of blanks gives no link, but one with blanks around it does.
  struct Case {
    const char* name;
    std::uint8_t email, web;
    bool duplicate;
    std::uint16_t dialogOptions, sendOptions;
    const char* url;
    bool send, screenshot, copy, link;
    int band;
  } cases[] = {
      {"no channel", 0, 0, false, 0x018F, 0x10, "", false, false, true, false, 20},
      {"mail, screenshot", 1, 0, false, 0x018F, 0x10, "", true, true, true, false, 34},
      {"web, no screenshot option", 0, 2, false, 0x018F, 0x00, "", true, false, true, false, 20},
      {"duplicate hides send", 1, 0, true, 0x018F, 0x10, "", false, false, true, false, 20},
      {"send not offered (bit 7)", 1, 0, false, 0x010F, 0x10, "", false, false, true, false, 20},
      {"nothing at all", 0, 0, false, 0x0000, 0x00, "  ", false, false, false, false, 0},
      {"copy and link", 0, 0, false, 0x0004, 0x00, " http://x ", false, false, true, true, 34},
      {"link alone", 0, 0, false, 0x0000, 0x00, "http://x", false, false, false, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDialogFacts f;
    f.EmailSendMode = c.email;
    f.WebSendMode = c.web;
    f.Duplicate = c.duplicate;
    f.DialogOptions = c.dialogOptions;
    f.SendOptions = c.sendOptions;
    f.SupportUrl = c.url;
    const TDialogOffer o = DecideOffer(f);
    EXPECT_EQ(o.Send, c.send);
    EXPECT_EQ(o.Screenshot, c.screenshot);
    EXPECT_EQ(o.Copy, c.copy);
    EXPECT_EQ(o.SupportLink, c.link);
    EXPECT_EQ(BandHeight(o), c.band);
    // At 144 DPI the band is half again as tall: 34 becomes 51 and 20 becomes 30.
    EXPECT_EQ(BandHeight(o, 144), c.band * 3 / 2) << "scaled at 144 DPI";
  }
}

// With a limit of 3, action 2 offers Terminate at 4 errors but not at 3, so the count must pass
// the limit. Action 0 never offers it, even at 9.
TEST(DialogLayout, TerminateIsOfferedOnlyPastTheErrorLimit) {
  TDialogFacts f;
  f.TerminateAfterErrors = 3;
  for (const auto& [action, count, offered] :
       std::vector<std::tuple<int, int, bool>>{{2, 3, false}, {2, 4, true}, {1, 4, true}, {0, 9, false}}) {
    f.TerminateAction = static_cast<std::uint8_t>(action);
    f.ErrorCount = count;
    EXPECT_EQ(OfferTerminate(f), offered) << action << " " << count;
  }
}

// Log options 0x00 give General and CallStack, 0x20 adds Assembler and CPU, and 0x30 gives six
// pages. StartTab returns a tab index; several cases, among them the out-of-range 200, fall back
// to 0.
TEST(DialogLayout, PagesAndStartTabFollowLogOptions) {
  EXPECT_EQ(DetailPages(0x00), (std::vector<int>{dpGeneral, dpCallStack}));
  EXPECT_EQ(DetailPages(0x20), (std::vector<int>{dpGeneral, dpCallStack, dpAssembler, dpCpu}));
  EXPECT_EQ(DetailPages(0x30).size(), 6u);
  struct Case {
    std::uint8_t start, log;
    int tab;
  } cases[] = {{3, 0x00, 0}, {1, 0x00, 1}, {4, 0x20, 2}, {5, 0x30, 5}, {2, 0x20, 0}, {200, 0x30, 0}};
  for (const Case& c : cases) EXPECT_EQ(StartTab(c.start, c.log), c.tab) << int(c.start) << " " << int(c.log);
}

// On a 1024 by 768 screen, the band adds to the height. Centred: height 468 + 34 = 502, left (1024
// - 745) / 2 = 139, top (768 - 502) / 2 = 133. Off to the bottom right: pulled back to 1024 - 745
// = 279 and 768 - 488 = 280. Too wide or negative: pinned at 0.
TEST(DialogLayout, ExpandedWindowStaysOnTheScreen) {
  struct Case {
    const char* name;
    int w, h, left, top;
    bool centred;
    int band;
    TRect want;
  } cases[] = {
      {"defaults centred with band", 745, 468, 0, 0, true, 34, {139, 133, 745, 502}},
      {"stored place", 745, 468, 10, 20, false, 0, {10, 20, 745, 468}},
      {"wider than the screen", 2000, 468, 50, 50, false, 0, {0, 50, 2000, 468}},
      {"off to the bottom right", 745, 468, 900, 700, false, 20, {279, 280, 745, 488}},
      {"negative", 745, 468, -300, -40, false, 0, {0, 0, 745, 468}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandedPlacement(c.w, c.h, c.left, c.top, c.centred, c.band, 1024, 768), c.want);
  }
}

// The text adds to the height only past 39 pixels: 13 adds nothing and 130 adds 91. The other
// terms are twice the frame, the caption, a fixed 86 and the band. The width is at least 340 and
// at most 640.
TEST(DialogLayout, CollapsedWindowFitsItsTextAndKeepsTheBandBelowTheButtons) {
  TCollapsedInput in;
  in.WidestLine = 200;
  in.TextHeight = 13;
  in.FrameWidth = 3;
  in.FrameHeight = 3;
  in.CaptionHeight = 18;
  in.Band = 34;
  TCollapsedLayout l = CollapsedLayout(in);
  EXPECT_EQ(l.TextWidth, 216);
  EXPECT_EQ(l.Window.Width, 340) << "at least 340";
  EXPECT_EQ(l.Window.Height, 0 + 6 + 18 + 86 + 34);
  // A long line wraps at the limit; the window is then as wide as allowed.
  in.WidestLine = 5000;
  in.TextHeight = 130;
  l = CollapsedLayout(in);
  EXPECT_EQ(l.TextWidth, 640 - (6 + 58));
  EXPECT_EQ(l.Window.Width, 640);
  EXPECT_EQ(l.Window.Height, 130 - 39 + 6 + 18 + 86 + 34);
  // The button row lies above the band, below the message, at 96 and at 144 DPI with
  // the button height the template gives there (15 dialog units: 23 and 37 pixels).
  for (const auto& [dpi, buttonHeight] : std::vector<std::pair<int, int>>{{96, 23}, {144, 37}}) {
    SCOPED_TRACE(dpi);
    in.Dpi = dpi;
    in.WidestLine = 100;
    in.TextHeight = 13 * dpi / 96;
    // Send and screenshot, the band of the "mail, screenshot" case, scaled to the DPI.
    in.Band = BandHeight(TDialogOffer{true, true, false, false}, dpi);
    const TCollapsedLayout c = CollapsedLayout(in);
    TButtonRowInput b;
    // The client area is the window minus the frame on both sides and, for the height, the
    // caption.
    b.ClientWidth = c.Window.Width - 2 * in.FrameWidth;
    b.ClientHeight = c.Window.Height - 2 * in.FrameHeight - in.CaptionHeight;
    b.ButtonHeight = buttonHeight;
    b.Band = in.Band;
    b.Dpi = dpi;
    const TButtonRow row = LayoutButtonRow(b);
    EXPECT_GE(row.RowTop, row.Message.Top + row.Message.Height) << "the buttons below the message";
    EXPECT_LE(row.Ok.Top + row.Ok.Height, row.SendBox.Top) << "the buttons above the band";
    EXPECT_LE(row.ScreenshotBox.Top + row.ScreenshotBox.Height, b.ClientHeight) << "the band inside the window";
  }
}

// The row sits 32 above the band: 200 - 32 - 20 = 148. OK is centred at (300 - 80) / 2 = 110, and
// Details keeps a 5-pixel right margin. Terminate and Custom take the left, 13 apart, and push OK
// right.
TEST(DialogLayout, ButtonRowPlacesOkCentredAndPastTheCustomButton) {
  TButtonRowInput in;
  in.ClientWidth = 300;
  in.ClientHeight = 200;
  in.ButtonWidth = 80;
  in.Band = 20;
  TButtonRow r = LayoutButtonRow(in);
  EXPECT_EQ(r.RowTop, 200 - 32 - 20);
  EXPECT_EQ(r.Ok.Left, 110);
  EXPECT_EQ(r.Details.Left, 300 - 5 - 80);
  in.ShowTerminate = in.ShowCustom = true;
  r = LayoutButtonRow(in);
  EXPECT_EQ(r.Terminate.Left, 5);
  EXPECT_EQ(r.Custom.Left, 5 + 80 + 13);
  EXPECT_GE(r.Ok.Left, r.Custom.Left + 80) << "OK moved right past the custom button";
  // ButtonWidth gives the widest, 90, and 75 when there are no texts.
  EXPECT_EQ(ButtonWidth({40, 90, 60}), 90);
  EXPECT_EQ(ButtonWidth({}), 75);
}

// ---------------------------------------------------------------- rich text

// The plain text a rich-text reader makes of the document: control words dropped,
// escapes resolved, \par as CR LF. Enough of the format for what the builder writes.
std::string PlainText(const std::string& rtf) {
  std::string out;
  int depth = 0;
  std::size_t i = 0;
  // Skip the header: the font and colour tables are groups of depth 2.
  while (i < rtf.size()) {
    const char c = rtf[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      --depth;
      ++i;
    } else if (c == '\\') {
      // The character after the backslash decides the kind: an escaped symbol, a hex byte or a
      // control word.
      const char n = rtf[i + 1];
      if (n == '\\' || n == '{' || n == '}') {
        // Escaped braces and backslashes count as text only inside the document group.
        if (depth >= 1) out += n;
        i += 2;
      } else if (n == '\'') {
        // Two hex digits after \' make one byte, which is how the builder writes bytes 0x80 and
        // up.
        out += static_cast<char>(std::stoi(rtf.substr(i + 2, 2), nullptr, 16));
        i += 4;
      } else {
        std::size_t j = i + 1;
        while (j < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[j]))) ++j;
        const std::string word = rtf.substr(i + 1, j - i - 1);
        while (j < rtf.size() && (std::isdigit(static_cast<unsigned char>(rtf[j])) || rtf[j] == '-')) ++j;
        if (j < rtf.size() && rtf[j] == ' ') ++j;
        if (word == "par") out += "\r\n";
        if (word == "tab") out += "\t";
        // The font and colour tables are skipped whole. The count starts at 1 for the group whose
        // brace was already counted in depth, and depth is lowered afterwards because its closing
        // brace was consumed here.
        if (word == "fonttbl" || word == "colortbl") {
          // Skip to the end of this group.
          int d = 1;
          while (j < rtf.size() && d > 0) {
            if (rtf[j] == '{') ++d;
            if (rtf[j] == '}') --d;
            ++j;
          }
          --depth;
        }
        i = j;
      }
    } else if (c == '\r' || c == '\n') {
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

TEST(RichText, EveryByteReadsBackUnchanged) {
  // The text holds braces, backslashes, a literal "\par", every byte from 0x80 to 0xFF and a tab:
  // everything the builder must escape.
  std::string text = "Corvane 6.0.4\r\n{braces} and \\backslash\\ and \\par as text\r\n";
  for (int c = 0x80; c <= 0xFF; ++c) text += static_cast<char>(c);
  text += "\r\n\ttabbed\r\n";
  for (const TRichPage page : {TRichPage::General, TRichPage::Assembler, TRichPage::Cpu}) {
    const std::string rtf = BuildPageRichText(page, text, TRichFont{});
    // Each page must read back to the exact text.
    EXPECT_EQ(PlainText(rtf), text) << rtf;
    for (std::size_t i = 0; i < rtf.size(); ++i)
      ASSERT_LT(static_cast<unsigned char>(rtf[i]), 0x80) << "8-bit bytes are written as escapes, at " << i;
  }
}

TEST(RichText, HeaderAndColoursOfTheGeneralPage) {
  TRichFont font;
  // The charset appears as \fcharset204 and the face in the font table. BaseSize 10 gives \fs20,
  // since rich text gives font sizes in half points.
  font.Charset = 204;
  font.Face = "Courier New";
  font.BaseSize = 10;
  const std::string rtf =
      BuildPageRichText(TRichPage::General, "Corvane 6.0.4\r\n\r\nUser:\r\n------\r\n  3.1 ID  : anna\r\n", font);
  EXPECT_EQ(rtf.rfind("{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset204 "
                      "Courier New;}}\r\n{\\colortbl ;\\red0\\green100\\blue100;",
                      0),
            0u);
  EXPECT_NE(rtf.find("\\f0\\fs20\r\n"), std::string::npos);
  EXPECT_NE(rtf.find("{\\cf1\\b Corvane 6.0.4}"), std::string::npos) << "first line colour 1 bold";
  EXPECT_NE(rtf.find("{\\cf3\\b User:}"), std::string::npos) << "section title colour 3 bold";
  EXPECT_NE(rtf.find("{\\cf3 ------}"), std::string::npos);
  // An item line is split into its number in colour 5, its label with its leading blank and colon
  // in colour 2, and its value with its leading blank in colour 4.
  EXPECT_NE(rtf.find("{\\cf5 3.1}{\\cf2  ID  :}{\\cf4  anna}"), std::string::npos) << rtf;
  EXPECT_EQ(rtf.back(), '}');
}

TEST(RichText, AssemblerAndCpuLinesAreSplitIntoTheirParts) {
  const std::string asmRtf =
      BuildPageRichText(TRichPage::Assembler, "00401A2C  mov ecx, [edx]  ; <-- EXCEPTION\r\n", TRichFont{});
  // Assembler colours: address 5, mnemonic 4 bold, operands 7, comment 6. The two blanks after the
  // address lie outside every group.
  EXPECT_NE(asmRtf.find("{\\cf5 00401A2C}  {\\cf4\\b mov}{\\cf7  ecx, [edx]  }{\\cf6 ; <-- EXCEPTION}"),
            std::string::npos)
      << asmRtf;
  TRichFont font;
  // 21 * 7 * 15 is 2205 twips, which shows as \tx2205, and the two headings on one line are then
  // separated by \tab.
  font.DumpTabTwips = 21 * 7 * 15;
  const std::string cpuRtf = BuildPageRichText(TRichPage::Cpu,
                                               "Registers:\r\n----------\r\nEAX: 00B21F40   EDI: 0012F6C4\r\n"
                                               "Stack:               Memory Dump:\r\n------------------   -------\r\n",
                                               font);
  EXPECT_NE(cpuRtf.find("{\\cf4 EAX:}{\\cf2  00B21F40}"), std::string::npos) << cpuRtf;
  EXPECT_NE(cpuRtf.find("\\tx2205 {\\cf3\\b Stack:}\\tab {\\cf3\\b Memory Dump:}"), std::string::npos) << cpuRtf;
}

// ---------------------------------------------------------------- Corvane.ini

TEST(DialogSettings, JunkAndOutOfRangeValuesKeepTheirDefaults) {
  // Width "abc" falls back to 745, while Top "12x" is left without a value. Blanks around values
  // are trimmed, a leading plus and a negative Left are accepted, and out-of-range or empty column
  // widths keep their defaults.
  const std::string ini =
      "[Coordinates]\r\nWidth=abc\r\nHeight= 500 \r\nLeft=-20\r\nTop=12x\r\nWindowsState=6\r\n"
      "Col0=99999999999\r\nCol1=+70\r\nColMod5=\r\nColPro7=-5\r\n[User]\r\nEmail = a@b.c\r\n";
  const TDialogSettings s = ParseDialogSettings(ini);
  EXPECT_EQ(s.Width, 745) << "not a number: the default";
  EXPECT_EQ(s.Height, 500);
  EXPECT_EQ(s.Left, -20);
  EXPECT_FALSE(s.Top.has_value());
  EXPECT_EQ(s.WindowsState, 1) << "minimised opens normal";
  EXPECT_EQ(s.Col[0], 89);
  EXPECT_EQ(s.Col[1], 70);
  EXPECT_EQ(s.ColMod[5], 712);
  EXPECT_EQ(s.ColPro[7], 330);
  EXPECT_EQ(s.Email, "a@b.c");
  // Section and key names match in any case, and empty text gives all defaults.
  EXPECT_EQ(ParseDialogSettings("[coordinates]\nwindowsstate=3\n").WindowsState, 3) << "names in any case";
  EXPECT_EQ(ParseDialogSettings("").Width, 745);
}

// An empty file gets the section and key. An existing key matched in any case is rewritten under
// the given name. A new key goes after its section's last key, before the blank line, and a text
// without a final break gets a CR LF before the new section.
TEST(DialogSettings, WritingReplacesAddsAndKeepsOtherLines) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"empty file", "", "[User]\r\nEmail=x@y.z\r\n"},
      {"replaced", "; note\r\n[User]\r\nemail=old\r\nName=n\r\n", "; note\r\n[User]\r\nEmail=x@y.z\r\nName=n\r\n"},
      {"added to its section",
       "[User]\r\nName=n\r\n\r\n[Other]\r\nA=1\r\n",
       "[User]\r\nName=n\r\nEmail=x@y.z\r\n\r\n[Other]\r\nA=1\r\n"},
      {"no final line break", "[Other]\r\nA=1", "[Other]\r\nA=1\r\n[User]\r\nEmail=x@y.z\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetIniValue(c.before, "User", "Email", "x@y.z"), c.after);
  }
  // Line breaks in the value are dropped, not replaced, so the value stays on one line.
  EXPECT_EQ(SetIniValue("", "User", "Email", "a\r\n[Coordinates]\r\nWidth=1"), "[User]\r\nEmail=a[Coordinates]Width=1\r\n")
      << "a value cannot start a section";
  TDialogSettings s;
  s.Col = {1, 2, 3, 4, 5, 6};
  s.Width = 800;
  s.Left = 7;
  // The two parts are written one after the other over the same text, and each part written must
  // read back.
  const std::string written = WriteDialogSettings(
      WriteDialogSettings("", s, TSettingsPart::CallStackColumns), s, TSettingsPart::Coordinates);
  const TDialogSettings back = ParseDialogSettings(written);
  EXPECT_EQ(back.Col, s.Col);
  EXPECT_EQ(back.Width, 800);
  EXPECT_EQ(back.Left, 7);
  // Top, never set, is still absent after the round trip.
  EXPECT_FALSE(back.Top.has_value());
}

// ---------------------------------------------------------------- rows and record

TEST(DetailRows, CallStackRowsFollowTheTableRulesWithHeaderRows) {
  const TReportData data = cvtest::GoldenReportData();
  const std::vector<TDetailRow> rows = CallStackRows(data, cvtest::DefaultSettings());
  std::vector<std::string> shape;
  // Header rows show as "H" plus their flags, blank rows as "-", and other rows as their first
  // cell, the address.
  for (const TDetailRow& r : rows)
    shape.push_back(r.IsHeader ? "H" + std::to_string(r.HeaderFlags) : r.Cells.empty() ? "-" : r.Cells[0]);
  // The unit-only entry of the program (detail 3 in Kalo.exe) is left out; a blank
  // row only before a later primary block.
  const std::vector<std::string> want = {"H3", "00401A2C", "00401B10", "0040C004", "H0", "00402200",
                                         "-",  "H1", "00403000", "00403100", "-", "H3", "00404000"};
  EXPECT_EQ(shape, want);
  EXPECT_EQ(rows[0].Title.find('*'), std::string::npos) << "no log marks in the dialog";
  EXPECT_EQ(rows[1].Icon, riSourceUnit);
  EXPECT_EQ(rows[3].Icon, riProgram);
  // The line cell keeps the line with its offset in brackets.
  EXPECT_EQ(rows[1].Cells[5], "212[9]");
}

TEST(DetailRows, ModuleAndProcessRowsInColumnOrder) {
  const TReportData data = cvtest::GoldenReportData();
  const std::vector<TDetailRow> modules = ModuleRows(data);
  ASSERT_EQ(modules.size(), data.Modules.size());
  EXPECT_EQ(modules[0].Cells.size(), 7u);
  // The icon follows the file extension in any case: BPL is a package, EXE a program, DLL a
  // library.
  EXPECT_EQ(ModuleIcon("x.BPL"), riPackage);
  EXPECT_EQ(ModuleIcon("Kalo.EXE"), riProgram);
  EXPECT_EQ(ModuleIcon("kernel32.dll"), riLibrary);
  EXPECT_EQ(ProcessRows(data).at(0).Cells.size(), 8u);
}

TEST(DetailRows, SourceLocationRecord) {
  struct Case {
    const char* cell;
    std::uint32_t line, offset;
  } cases[] = {{"212[9]", 212, 9}, {"212", 212, 0xFFFFFFFF}, {"", 0, 0xFFFFFFFF}, {" 7[x]", 7, 0xFFFFFFFF},
               {"99999999999[99999999999]", 0x7FFFFFFF, 0x7FFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    TSourceLocation l;
    l.ModuleFile = "C:\\Kalo.exe";
    l.Unit = " PaperList.cpp ";
    l.Class = std::string(200, 'C');
    l.Procedure = "ReadNames";
    l.LineCell = c.cell;
    l.ModuleValue1 = 0x11223344;
    l.ModuleValue2 = 5;
    // The record has four zero-ended text fields of 90 bytes at 0, 90, 180 and 270, then four
    // little-endian 32-bit values at 360 to 372. The 200-character class is cut to 89 characters
    // plus its zero, and the unit loses its blanks.
    const TSourceLocationRecord r = BuildSourceLocationRecord(l);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "C:\\Kalo.exe");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 90)), "PaperList.cpp") << "trimmed";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 180)), std::string(89, 'C')) << "cut, zero-ended";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 270)), "ReadNames");
    EXPECT_EQ(ReadLE32(r.data() + 360), c.line);
    EXPECT_EQ(ReadLE32(r.data() + 364), c.offset);
    EXPECT_EQ(ReadLE32(r.data() + 368), 0x11223344u);
    EXPECT_EQ(ReadLE32(r.data() + 372), 5u);
  }
}


// ---------------------------------------------------------------- the classic dialog

// Texts of one line (13 pixels) unless a case says otherwise; Tahoma 8 as Wine draws it.
TClassicInput ClassicBase() {
  TClassicInput in;
  in.HeaderHeight = 26;
  in.MessageHeight = 13;
  in.TerminateHeight = 16;
  in.TellUsHeight = 13;
  in.SendTextHeight = 26;
  in.DetailsTextWidth = 210;
  in.DetailsTextHeight = 13;
  in.LinkWidth = 50;
  in.LinkHeight = 13;
  in.ReproduceLabelHeight = 13;
  // Four lines of 11 pixels plus 8, which is the 52 in the "all" case.
  in.ReproduceEditHeight = 4 * 11 + 8;
  in.EmailLabelWidth = 130;
  in.EmailLabelHeight = 13;
  in.EmailEditHeight = 21;
  in.CustomWidth = in.SendWidth = 110;
  in.DontSendWidth = 75;
  return in;
}

TEST(ClassicLayout, PartsFollowEachOtherFromY59WithTheirGaps) {
  struct TCase {
    const char* name;
    bool terminate, send, link, reproduce, custom;
    int messageHeight;
    int buttonsTop;  // the parts' sum below y 59
  } const cases[] = {
      // message only: 59 + 13, 12, buttons
      {"message only", false, false, false, false, false, 13, 59 + 13 + 12},
      // + terminate: 10 + 16
      {"terminate", true, false, false, false, false, 13, 59 + 13 + 10 + 16 + 12},
      // + send: 10 + 13 + 2 + 26, and the e-mail row 12 + 21
      {"send", false, true, false, false, false, 13, 59 + 13 + 10 + 13 + 2 + 26 + 12 + 21 + 12},
      // everything: the link line 12 + 13, the reproduce part 12 + 13 + 2 + 52
      {"all", true, true, true, true, true, 39,
       59 + 39 + 10 + 16 + 10 + 13 + 2 + 26 + 12 + 13 + 12 + 13 + 2 + 52 + 12 + 21 + 12},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TClassicInput in = ClassicBase();
    in.ShowTerminate = c.terminate;
    in.OfferSend = c.send;
    in.ShowDetailsLink = c.link;
    in.AskReproduce = c.reproduce;
    in.ShowCustom = c.custom;
    in.MessageHeight = c.messageHeight;
    const TClassicLayout l = LayoutClassicDialog(in);
    // The client is 419 - 2 * 3 = 413 wide, the band's width, and the message takes 413 - 2 * 8 =
    // 397.
    EXPECT_EQ(l.Window.Width, 419);
    EXPECT_EQ(l.Band, (TRect{0, 0, 413, 51}));
    EXPECT_EQ(l.Picture, (TRect{372, 9, 32, 32}));
    // (51 - 26) / 2 rounds down to 12.
    EXPECT_EQ(l.Header, (TRect{8, 12, 356, 26})) << "vertically centred in the band";
    EXPECT_EQ(l.Message, (TRect{8, 59, 397, c.messageHeight}));
    EXPECT_EQ(l.DontSend.Top, c.buttonsTop);
    EXPECT_EQ(l.DontSend.Left + l.DontSend.Width, 405);
    EXPECT_EQ(l.Send.Left + l.Send.Width + 6, l.DontSend.Left);
    EXPECT_EQ(l.Custom.Left, 8);
    // The buttons' top plus the 23-pixel button, an 8-pixel margin, both frames and the caption:
    // for "message only", 84 + 23 + 8 + 6 + 18 = 139.
    EXPECT_EQ(l.Window.Height, c.buttonsTop + 23 + 8 + 2 * 3 + 18);
    // Centred on a 1024-pixel screen: 302.
    EXPECT_EQ(l.Window.Left, (1024 - 419) / 2);
    if (c.send) {
      EXPECT_EQ(l.EmailEdit.Left, 8 + 130);
      EXPECT_EQ(l.EmailEdit.Left + l.EmailEdit.Width, 405);
      EXPECT_EQ(l.EmailEdit.Top + l.EmailEdit.Height + 12, l.DontSend.Top);
    }
    if (c.link) {
      EXPECT_EQ(l.Link.Left, 8 + 210) << "the link follows the text on its line";
      EXPECT_EQ(l.Link.Top, l.DetailsText.Top);
    }
  }
}

TEST(ClassicLayout, AWideLinkTextWrapsTheLinkAndALongMessageKeepsTheButtonsOnTheScreen) {
  TClassicInput in = ClassicBase();
  in.ShowDetailsLink = true;
  // Text of 380 plus a link of 50 exceeds the 397-pixel line, so the link moves to the start of
  // the next line, 13 lower.
  in.DetailsTextWidth = 380;
  in.DetailsTextHeight = 13;
  TClassicLayout l = LayoutClassicDialog(in);
  EXPECT_EQ(l.Link.Left, 8);
  EXPECT_EQ(l.Link.Top, l.DetailsText.Top + 13);

  in = ClassicBase();
  // A 2000-pixel message is cut so the window fits within 768, but it keeps at least 39 pixels,
  // three lines of 13.
  in.MessageHeight = 2000;
  l = LayoutClassicDialog(in);
  EXPECT_LE(l.Window.Top + l.Window.Height, 768);
  EXPECT_GE(l.Message.Height, 39);

  // At 144 dots per inch every figure grows by half.
  in = ClassicBase();
  in.Dpi = 144;
  // Half again each figure, rounded up at the half: 419 gives 629, 59 gives 89, 397 gives 596, and
  // the margin of 8 gives 12.
  l = LayoutClassicDialog(in);
  EXPECT_EQ(l.Window.Width, 629);
  EXPECT_EQ(l.Message.Top, 89);
  EXPECT_EQ(l.Message.Width, 596);
  EXPECT_EQ(l.DontSend.Left + l.DontSend.Width, 12 + 596);
}

TEST(ClassicLayout, ButtonsAndEmailCheck) {
  // Button width is at least 75, and text 100 wide gives 120. Height is 23 for 13-pixel text at 96
  // DPI and 32 for 19-pixel text at 144.
  EXPECT_EQ(ClassicButtonWidth(40, 1, 96), 75);
  EXPECT_EQ(ClassicButtonWidth(100, 1, 96), 120);
  EXPECT_EQ(ClassicButtonHeight(13, 1, 96), 23);
  EXPECT_EQ(ClassicButtonHeight(19, 1, 144), 32);
  // In these cases a valid address needs both an '@' and a '.' in any order, and nothing more, so
  // ".@" passes; an empty text is its own result.
  const std::pair<const char*, TEmailCheck> emails[] = {
      {"", TEmailCheck::Empty},        {"a@b.c", TEmailCheck::Valid},  {"ab", TEmailCheck::Invalid},
      {"a@b", TEmailCheck::Invalid},   {"a.b", TEmailCheck::Invalid},  {".@", TEmailCheck::Valid},
  };
  for (const auto& [text, expected] : emails) EXPECT_EQ(CheckUserEmail(text), expected) << text;
}

TEST(RequestLayout, LabelEditAndOkFromTheWindowSize) {
  struct TCase {
    int dpi, width, height, label;
    TRect labelRect, edit, ok;
    int windowHeight;
  } const cases[] = {
      // one line: the window grows by 3
      {96, 480, 280, 13, {10, 10, 453, 13}, {10, 27, 453, 283 - 83 - 27}, {388, 283 - 83 + 6, 75, 23}, 283},
      // two lines: by 16
      {96, 480, 280, 26, {10, 10, 453, 26}, {10, 40, 453, 296 - 83 - 40}, {388, 296 - 83 + 6, 75, 23}, 296},
      // 144 dots per inch
      {144, 720, 420, 19, {15, 15, 679, 19}, {15, 40, 679, 424 - 125 - 40}, {581, 424 - 125 + 9, 113, 35}, 424},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const TRequestLayout l = LayoutRequestDialog({c.dpi, c.width, c.height, c.label});
    EXPECT_EQ(l.WindowHeight, c.windowHeight);
    EXPECT_EQ(l.Label, c.labelRect);
    EXPECT_EQ(l.Edit, c.edit);
    EXPECT_EQ(l.Ok, c.ok);
  }
}

// Each shade is the previous one darkened by 4 percent and rounded: 130 * 0.96 = 124.8 gives 125,
// and 194 * 0.96 = 186.24 gives 186. A height of 4 gives no steps and one shade.
TEST(FlatLook, CaptionShadesDarkenByFourPercentPerStep) {
  const std::vector<TRgb> active = FlatCaptionShades(18, true);
  ASSERT_EQ(active.size(), 4u);  // 18 / 5 = 3 steps
  EXPECT_EQ(active[0], (TRgb{130, 154, 194}));
  EXPECT_EQ(active[1], (TRgb{125, 148, 186}));
  EXPECT_EQ(active[2], (TRgb{120, 142, 179}));
  EXPECT_EQ(active[3], (TRgb{115, 136, 172}));
  const std::vector<TRgb> inactive = FlatCaptionShades(4, false);
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0], (TRgb{151, 151, 151}));
}

TEST(ReportItems, TheUserEmailReplacesItem33AndKeepsTheGeneralEnd) {
  TComposedReport r;
  r.Text = "Corvane 6.0.4\r\n\r\nUser:\r\n-----\r\n  3.1 ID        : me\r\n  3.3 Email     : old@x.y\r\n"
           "  3.4 Company   :\r\n\r\n";
  r.GeneralEnd = r.Text.size();
  const std::string tail = "Call Stack Information:\r\n";
  r.Text += tail;
  ASSERT_TRUE(ReplaceItemValue(r, "3.3", "a@b.c"));
  EXPECT_NE(r.Text.find("  3.3 Email     : a@b.c\r\n  3.4"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.substr(r.GeneralEnd), tail);
  // An empty value whose line lost its blank, and a value with a line break.
  ASSERT_TRUE(ReplaceItemValue(r, "3.4", "ACME\r\nLtd"));
  // A blank is added after the bare colon, and CR and LF each become a blank.
  EXPECT_NE(r.Text.find("  3.4 Company   : ACME  Ltd\r\n"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.substr(r.GeneralEnd), tail);
  // A hidden item: nothing changes.
  const std::string before = r.Text;
  EXPECT_FALSE(ReplaceItemValue(r, "3.2", "x"));
  EXPECT_EQ(r.Text, before);
  // Text after the general part is never taken for an item.
  r.Text += "\r\n  3.2 Name: y\r\n";
  // The item was added after GeneralEnd, and it is still not found.
  EXPECT_FALSE(ReplaceItemValue(r, "3.2", "x"));
}

}  // namespace
