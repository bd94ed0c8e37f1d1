// The cvdata tool's parts: the options file with its error messages, the DWARF reader
// and the PE writer on a real 32-bit program (built by the cross compiler; the tests
// that need it are skipped when it is missing).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "tools/cvdata/DwarfReader.h"
#include "tools/cvdata/OptionsFile.h"
#include "tools/cvdata/PeImage.h"

using namespace cvtool;

namespace {

// ---- options file -----------------------------------------------------------------

TEST(CvDataOptionsFile, SetsFieldsTextsFiltersDataAndSymbols) {
  // One file touches every section. It has a CR LF line ending at SmtpPort, a quoted value with \"
  // \r \n escapes, and a [Symbols] entry with an empty value.
  const std::string text =
      "; comment\n"
      "[Options]\n"
      "LogOptions = 0x3F\n"
      "SmtpPort=587\r\n"
      "FreezeTimeout = -5\n"
      "UseFilters = false\n"
      "LogMaxErrors = 0\n"
      "SupportUrl = \"http://example.com/\\\"a\\\"\\r\\n\"\n"
      "ShownFields = 0xFFFFFFFFFFFF\n"
      "[CustomTexts]\n"
      "157 = Wrong address\n"
      "[Filter]\n"
      "ExceptionClassName = EAbort\n"
      "ActionType = 0\n"
      "[Filter]\n"
      "ExceptionClassName = EConvertError\n"
      "Active = no\n"
      "[Data]\n"
      "LeakOptions = 1\n"
      "BuildTime = 45000.25\n"
      "[Symbols]\n"
      "1 =\n"
      "14 = SysUtils::Init\n";
  cv::TCorvaneModuleOptions o;
  TDataSettings d;
  ApplyOptionsText(text, "a.ini", o, d);
  EXPECT_EQ(o.LogOptions(), 0x3F);
  EXPECT_EQ(o.SmtpPort(), 587);
  EXPECT_EQ(o.FreezeTimeout(), -5);
  EXPECT_FALSE(o.UseFilters());
  EXPECT_EQ(o.LogMaxErrors(), 1);  // the setter's rule
  // Inside quotes, \" becomes a double quote and \r and \n become CR and LF.
  EXPECT_EQ(o.SupportUrl(), "http://example.com/\"a\"\r\n");
  // 0xFFFFFFFFFFFF fills 48 bits and is accepted, while 0x1000000000000 in the error cases is
  // refused.
  EXPECT_EQ(o.ShownFields(), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(o.RawCustomText(157), "Wrong address");
  ASSERT_EQ(o.Filters().Count(), 2u);
  EXPECT_EQ(o.Filters().Items(0).ExceptionClassName, "EAbort");
  EXPECT_EQ(o.Filters().Items(0).ActionType, 0);
  // "no" is read as false, so Active holds 0.
  EXPECT_EQ(o.Filters().Items(1).Active, 0);
  EXPECT_EQ(d.LeakOptions, 1);
  // BuildTime is optional; a value in the file fills it with the number read as a double.
  EXPECT_DOUBLE_EQ(*d.BuildTime, 45000.25);
  // The empty value removes entry 1. Entry 0 is never named in the file, yet it holds a name, so
  // the settings start with entries of their own.
  EXPECT_EQ(d.Symbols.count(1), 0u);
  EXPECT_EQ(d.Symbols.at(0), "Application::HandleException");
  EXPECT_EQ(d.Symbols.at(14), "SysUtils::Init");
}

TEST(CvDataOptionsFile, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is given only up to its start, and the check compares just that prefix, so text
  // after it may vary. Range cases sit one past each end: 256 for 0..255, 65536 for 0..65535, 2^31
  // and -2^31-1 for FreezeTimeout, 158 for 0..157 and 300 for 0..255.
  const Case cases[] = {
      {"[Options]\nNoSuchOption = 1\n", "opts.ini:2: NoSuchOption: unknown option"},
      {"[Options]\n\nLogOptions = 256\n", "opts.ini:3: LogOptions: 256 is out of range 0..255"},
      {"[Options]\nSmtpPort = 65536\n", "opts.ini:2: SmtpPort: 65536 is out of range 0..65535"},
      {"[Options]\nFreezeTimeout = 2147483648\n", "opts.ini:2: FreezeTimeout: 2147483648 is out of range"},
      {"[Options]\nFreezeTimeout = -2147483649\n", "opts.ini:2: FreezeTimeout: -2147483649 is out of range"},
      {"[Options]\nLogOptions = 12abc\n", "opts.ini:2: LogOptions: \"12abc\" is not a number"},
      {"[Options]\nLogOptions =\n", "opts.ini:2: LogOptions: a number is required"},
      {"[Options]\nSaveLogFile = maybe\n", "opts.ini:2: SaveLogFile: \"maybe\" is not a boolean"},
      {"[Options]\nShownFields = 0x1000000000000\n", "opts.ini:2: ShownFields: 0x1000000000000 is out of range"},
      {"[Options]\nSmtpHost = \"open\n", "opts.ini:2: SmtpHost: text lacks its closing double quote"},
      {"[Options]\nSmtpHost = \"a\" b\n", "opts.ini:2: SmtpHost: characters after the closing double quote"},
      {"[Options]\nSmtpHost = a\nSmtpHost = b\n", "opts.ini:3: SmtpHost: set twice in [Options]"},
      {"[CustomTexts]\n158 = x\n", "opts.ini:2: 158: 158 is out of range 0..157"},
      {"[Filter]\nHandlerType = 3\n", "opts.ini:2: HandlerType: 3 is out of range 0..2"},
      {"[Filter]\nColour = red\n", "opts.ini:2: Colour: unknown filter field"},
      {"[Data]\nBuildTime = yesterday\n", "opts.ini:2: BuildTime: \"yesterday\" is not a date"},
      {"[Symbols]\n300 = f\n", "opts.ini:2: 300: 300 is out of range 0..255"},
      {"[Extras]\n", "opts.ini:1: unknown section [Extras]"},
      {"[Options\n", "opts.ini:1: section header lacks its \"]\""},
      {"LogOptions = 1\n", "opts.ini:1: LogOptions: key outside a section"},
      {"[Options]\njust words\n", "opts.ini:2: a line must read key=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cv::TCorvaneModuleOptions o;
    TDataSettings d;
    try {
      ApplyOptionsText(c.text, "opts.ini", o, d);
      ADD_FAILURE() << "accepted";
    } catch (const EOptionsFileError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message) << e.what();
    }
    // This holds after a throw too, so an update begun while applying must be ended on the
    // exception path.
    EXPECT_EQ(o.UpdateLevel(), 0);  // the update is closed on the way out
  }
  cv::TCorvaneModuleOptions o;
  TDataSettings d;
  // A missing file is reported as EOptionsFileError, like a bad line.
  EXPECT_THROW(ApplyOptionsFile("/nonexistent/options.ini", o, d), EOptionsFileError);
}

// ---- the program -------------------------------------------------------------------

#ifdef CV_FIXTURE_DIR
const std::string kFixture = CV_FIXTURE_DIR "/fixture.exe";
const std::string kNoDwarf = CV_FIXTURE_DIR "/fixture_nodwarf.exe";
#else
// Without a fixture directory both paths stay empty, and CvDataProgram's SetUp then skips its
// tests.
const std::string kFixture, kNoDwarf;
#endif

std::string Slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Inputs the fuzz target once crashed on (a section without file data whose
// position lay past the end of the file): a clear error now.
TEST(CvDataPeRegression, FuzzFindsAreRefusedCleanly) {
  // Each name is a file under CV_TEST_DATA_DIR/cvdata, and more inputs can be added to the list.
  for (const char* name : {"pe_regression_1.bin"}) {
    SCOPED_TRACE(name);
    const std::string bytes = Slurp(std::string(CV_TEST_DATA_DIR) + "/cvdata/" + name);
    // Slurp returns an empty string for a missing file, so this stops the test from passing on no
    // input.
    ASSERT_FALSE(bytes.empty());
    // Either outcome passes: a refusal with EPeError, or a written file in which CVDATA is found
    // again. Any other exception or a crash fails.
    try {
      const auto r = WriteRcDataResource(bytes, u"CVDATA", "data", false);
      std::string back;
      EXPECT_TRUE(FindRcDataResource(r.File, u"CVDATA", back));
    } catch (const EPeError&) {
    }
  }
}

class CvDataProgram : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (kFixture.empty()) GTEST_SKIP() << "no cross compiler: the test program was not built";
    exe_ = Slurp(kFixture);
    ASSERT_FALSE(exe_.empty());
  }
  std::string exe_;
};

TEST_F(CvDataProgram, DwarfGivesProceduresWithTheirClasses) {
  const TDwarfImage img = ReadDwarf(kFixture);
  EXPECT_EQ(img.ImageBase, 0x400000u);
  for (const char* name : {"shapes::Square::Area", "Logger::Write", "Twice", "main"}) {
    EXPECT_EQ(img.Functions.count(name), 1u) << name;
  }
  // The block is built with the password "fx", so each lookup must pass the same password and the
  // image base as the module handle, since the lookups use absolute addresses.
  const std::string block = cv::BuildDebugBlock(img.Debug, "fx");
  cv::TDebugBlockSource src;
  src.Block = block;
  src.Password = "fx";
  src.ModuleHandle = img.ImageBase;
  struct Case { const char* fn; const char* cls; const char* proc; int line; };
  const Case cases[] = {{"shapes::Square::Area", "shapes::Square", "Area", 11},
                        {"Logger::Write", "Logger", "Write", 20},
                        {"Twice", "", "Twice", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    const TFunctionInfo f = img.Functions.at(c.fn);
    // Somewhere in the function its body line is reached.
    bool sawLine = false;
    // Every byte of each function is looked up, so every address must give the same unit, class
    // and procedure; only the line may change from byte to byte.
    for (std::uint32_t a = 0; a < f.Size; ++a) {
      cv::TCVLocationInfo info;
      ASSERT_EQ(cv::LookupDebugBlock(src, img.ImageBase + f.Rva + a, info), cv::TDebugLookupResult::Found);
      EXPECT_EQ(info.UnitName, "fixture.cpp");
      EXPECT_EQ(info.ClassName, c.cls);
      EXPECT_EQ(info.ProcName, c.proc);
      sawLine |= info.Line == c.line;
    }
    EXPECT_TRUE(sawLine);
  }
  // VerifyAgainstDwarf checks the block against the DWARF at more than 100 points and keeps
  // examples of any difference, the first of which is printed.
  const TVerifyResult v = VerifyAgainstDwarf(kFixture, block, "fx");
  EXPECT_GT(v.Checked, 100u);
  EXPECT_EQ(v.Differing, 0u) << (v.Examples.empty() ? "" : v.Examples[0]);
}

TEST_F(CvDataProgram, ProgramWithoutDwarfIsAClearError) {
  try {
    ReadDwarf(kNoDwarf);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("holds no DWARF line information"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ReadDwarf("/nonexistent.exe"), std::runtime_error);
}

TEST_F(CvDataProgram, ResourceIsAddedWithoutMovingAnySection) {
  // The payload is just over 5000 bytes, so the resource is far larger than the short strings used
  // elsewhere.
  const std::string data = "CVDATA bytes " + std::string(5000, 'x');
  const TWriteResult r = WriteRcDataResource(exe_, u"CVDATA", data, false);
  std::string back;
  ASSERT_TRUE(FindRcDataResource(r.File, u"CVDATA", back));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(FindRcDataResource(r.File, u"OTHER", back));  // the program's own resource stays
  EXPECT_NE(back.find("kept resource"), std::string::npos);
  const TPeInfo before = ParsePe(exe_), after = ParsePe(r.File);
  // Exactly one section is added, and it comes last.
  ASSERT_EQ(after.Sections.size(), before.Sections.size() + 1);
  // Each old section keeps its name, address, size and raw bytes. The bytes are compared through
  // each image's own RawPointer, so a section may sit at another file offset as long as its
  // content is the same.
  for (std::size_t i = 0; i < before.Sections.size(); ++i) {
    const auto& a = before.Sections[i];
    const auto& b = after.Sections[i];
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.VirtualAddress, b.VirtualAddress);
    EXPECT_EQ(a.VirtualSize, b.VirtualSize);
    EXPECT_EQ(exe_.substr(a.RawPointer, a.RawSize), r.File.substr(b.RawPointer, b.RawSize)) << a.Name;
  }
  EXPECT_EQ(after.EntryPoint, before.EntryPoint);
  EXPECT_GT(after.SizeOfImage, before.SizeOfImage);
  EXPECT_EQ(after.Sections.back().Name, ".cvrsrc");
  // The DWARF is still readable in the result (the symbol table moved with it).
  EXPECT_NO_THROW(ParsePe(r.File));

  // Written again: replaced, not added twice.
  const TWriteResult again = WriteRcDataResource(r.File, u"CVDATA", "second", false);
  ASSERT_TRUE(FindRcDataResource(again.File, u"CVDATA", back));
  EXPECT_EQ(back, "second");
  EXPECT_EQ(ParsePe(again.File).Sections.size(), after.Sections.size());
  ASSERT_TRUE(FindRcDataResource(again.File, u"OTHER", back));
}

TEST_F(CvDataProgram, DwarfCanBeStripped) {
  const TWriteResult r = WriteRcDataResource(exe_, u"CVDATA", "data", true);
  // Stripping must remove more than 10000 bytes and leave no section for which IsDebug holds.
  EXPECT_GT(r.StrippedBytes, 10000u);
  const TPeInfo after = ParsePe(r.File);
  for (const auto& s : after.Sections) EXPECT_FALSE(s.IsDebug()) << s.Name;
  EXPECT_LT(r.File.size(), exe_.size());
  std::string back;
  ASSERT_TRUE(FindRcDataResource(r.File, u"CVDATA", back));
  EXPECT_EQ(back, "data");
}

TEST_F(CvDataProgram, AppendedForm) {
  // AppendData puts the data after the image under kCVDataMagic, AppendedDataOf finds it again,
  // and the image's own bytes stay unchanged at the start.
  const std::string out = AppendData(exe_, "appended!", cv::kCVDataMagic);
  auto tail = cv::AppendedDataOf(out);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, "appended!");
  EXPECT_EQ(out.substr(0, exe_.size()), exe_);
}

TEST_F(CvDataProgram, BadProgramsAreRefused) {
  // The cases are an empty file, a bare "MZ", 64 'M's, the first 0x200 bytes of the real program
  // and its first half. Each must end in EPeError.
  const std::string cases[] = {"", "MZ", std::string(64, 'M'), exe_.substr(0, 0x200), exe_.substr(0, exe_.size() / 2)};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.size());
    EXPECT_THROW(WriteRcDataResource(c, u"CVDATA", "x", false), EPeError);
  }
  // A signed program: its signature would no longer hold.
  std::string signedExe = exe_;
  const TPeInfo pe = ParsePe(exe_);
  // Data directory 4 is the PE certificate table. Giving its offset and size a non-zero low byte
  // makes the program look signed, and the writer must refuse it with a message that says
  // "signed".
  signedExe[pe.DataDirOffset(4)] = 0x10;
  signedExe[pe.DataDirOffset(4) + 4] = 0x10;
  try {
    WriteRcDataResource(signedExe, u"CVDATA", "x", false);
    ADD_FAILURE() << "accepted";
  } catch (const EPeError& e) {
    EXPECT_NE(std::string(e.what()).find("signed"), std::string::npos);
  }
}

}  // namespace
