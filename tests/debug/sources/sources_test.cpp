// The map, JCL and TD32 sources: one content written in all three formats and looked
// up through one table; where each finds its data; hand-made inputs; damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"
#include "tests/debug/sources/SourcesContent.h"
#include "tests/debug/sources/SourcesTestSupport.h"

using namespace cv;
using namespace cvtest;

namespace {

const char* const kMapFile = "C:\\Program Files\\Sample\\sample.map";
const char* const kJdbgFile = "C:\\Program Files\\Sample\\sample.jdbg";
const char* const kTdsFile = "C:\\Program Files\\Sample\\sample.tds";

std::unique_ptr<TCVDebugInfoSource> SourceFor(TFormat f, const std::string& data) {
  switch (f) {
    case fmMap: return CreateDebugInfoSource(TDebugSourceKind::Map, TestModule({{kMapFile, data}}));
    case fmJcl: return CreateDebugInfoSource(TDebugSourceKind::Jedy, TestModule({{kJdbgFile, data}}));
    case fmTD32: return CreateDebugInfoSource(TDebugSourceKind::TD32, TestModule({{kTdsFile, data}}));
  }
  return nullptr;
}

std::string Write(TFormat f, const TTestContent& c) {
  return f == fmMap ? WriteMapFile(c) : f == fmJcl ? WriteJclBlock(c) : WriteTD32(c);
}

// Checks one source against a table of lookups.
void ExpectLookups(const TCVDebugInfoSource& source, TFormat f, const std::vector<TLookupCase>& cases) {
  ASSERT_TRUE(source.IsValid());
  for (const TLookupCase& c : cases) {
    SCOPED_TRACE(testing::Message() << kFormatNames[f] << ": " << c.What << " (offset " << std::hex << c.Offset << ")");
    const TExpected& e = c.For(f);
    TDebugSourceLocation loc;
    const bool found = source.GetLocationInfo(kCodeStart + c.Offset, loc);
    EXPECT_EQ(found, e.Found);
    if (!e.Found) continue;
    EXPECT_EQ(loc.Address, kCodeStart + c.Offset);
    EXPECT_EQ(loc.UnitName, e.Unit);
    // A map names its publics with their unit in front.
    const std::string proc = f == fmMap && *e.Proc ? std::string(e.Unit) + "." + e.Proc : e.Proc;
    EXPECT_EQ(loc.ProcName, proc);
    EXPECT_EQ(loc.Line, e.Line);
    EXPECT_EQ(loc.LineOffset, e.LineOffset);
    EXPECT_EQ(loc.SourceName, e.Source);
    EXPECT_EQ(loc.Source, &source);
  }
}

TEST(DebugSources, EachFormatOfOneContentAnswersTheLookupTable) {
  for (TFormat f : {fmMap, fmJcl, fmTD32}) {
    SCOPED_TRACE(kFormatNames[f]);
    const auto source = SourceFor(f, Write(f, SampleContent()));
    ExpectLookups(*source, f, SampleLookups());
  }
}

TEST(DebugSources, AMissingFileMakesEachSourceInvalid) {
  for (auto kind : {TDebugSourceKind::Map, TDebugSourceKind::Jedy, TDebugSourceKind::TD32}) {
    const auto source = CreateDebugInfoSource(kind, TestModule({}));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->IsValid());
    TDebugSourceLocation loc;
    EXPECT_FALSE(source->GetLocationInfo(kCodeStart, loc));
  }
}

TEST(DebugSources, FileNamesAreTheModulesWithTheFormatsExtension) {
  // A folder with a dot must not lose its part after the dot.
  TDebugModule m = TestModule({{"C:\\v1.2\\lib.map", WriteMapFile(SampleContent())}});
  m.FileName = "C:\\v1.2\\lib.dll";
  EXPECT_TRUE(CreateDebugInfoSource(TDebugSourceKind::Map, m)->IsValid());
  m.FileName = "C:\\v1.2\\lib";
  EXPECT_TRUE(CreateDebugInfoSource(TDebugSourceKind::Map, m)->IsValid());
}

// ---- inputs our writers did not make ----------------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(DebugSources, HandMadeFixturesAndTheWritersOutputForTheSameContentAgree) {
  const std::string dir = std::string(CV_TEST_DATA_DIR) + "/debugsources/";
  const std::string fixtures[] = {ReadText(dir + "hand.map"), ReadHexFixture(dir + "hand.jdbg.hex"),
                                  ReadHexFixture(dir + "hand.tds.hex")};
  for (TFormat f : {fmMap, fmJcl, fmTD32}) {
    SCOPED_TRACE(kFormatNames[f]);
    ASSERT_FALSE(fixtures[f].empty());
    ExpectLookups(*SourceFor(f, fixtures[f]), f, FixtureLookups());
    ExpectLookups(*SourceFor(f, Write(f, FixtureContent())), f, FixtureLookups());
  }
  // The data symbol of segment 2 and the data row are not code.
  TCVMapScanner map(fixtures[fmMap]);
  std::uint32_t procOffset = 0;
  EXPECT_EQ(map.ProcNameFromAddr(0x04, procOffset), "Main.TForm1.FormCreate");
  EXPECT_EQ(procOffset, 4u);
}

// ---- data in the image ---------------------------------------------------------------

TEST(DebugSources, JclPrefersTheImagesSectionToTheFile) {
  const std::string block = WriteJclBlock(SampleContent());
  TTestContent other = SampleContent();
  other.Units[0].Name = "FromFile";
  const auto image = BuildImage({{".text", std::string(0x300, '\xC3')}, {"JCLDEBUG", block}});
  auto source = CreateDebugInfoSource(TDebugSourceKind::Jedy, TestModule({{kJdbgFile, WriteJclBlock(other)}}, image));
  ASSERT_TRUE(source->IsValid());
  EXPECT_TRUE(static_cast<TCVDebugInfoJedy&>(*source).FromSection());
  ExpectLookups(*source, fmJcl, SampleLookups());
  // A section whose name only starts with the eight characters is not it.
  const auto longer = BuildImage({{"JCLDEBU", block}});
  source = CreateDebugInfoSource(TDebugSourceKind::Jedy, TestModule({{kJdbgFile, WriteJclBlock(other)}}, longer));
  ASSERT_TRUE(source->IsValid());
  EXPECT_FALSE(static_cast<TCVDebugInfoJedy&>(*source).FromSection());
}

TEST(DebugSources, TD32IsFoundThroughTheImagesDebugDirectory) {
  const std::string td = WriteTD32(SampleContent());
  // One section at 0x1000: a foreign debug entry, a TD32 entry, then the data.
  std::string sec(2 * 28, '\0');
  WriteLE32(&sec[12], 2);                  // a type nobody reads here
  WriteLE32(&sec[16], 16);                 // its data: 16 zero bytes, not TD32
  WriteLE32(&sec[20], 0x1000 + 56);
  WriteLE32(&sec[28 + 12], 9);
  WriteLE32(&sec[28 + 16], static_cast<std::uint32_t>(td.size()));
  WriteLE32(&sec[28 + 20], 0x1000 + 72);
  sec += std::string(16, '\0') + td;
  const auto image = BuildImage({{".debug", sec}}, 0x1000, 56);
  const auto source = CreateDebugInfoSource(TDebugSourceKind::TD32, TestModule({}, image));
  ASSERT_TRUE(source->IsValid());
  EXPECT_TRUE(static_cast<TCVDebugInfoTD32&>(*source).FromImage());
  ExpectLookups(*source, fmTD32, SampleLookups());
  // A debug directory outside every section is not read; the file is used instead.
  const auto stray = BuildImage({{".debug", sec}}, 0x9000, 56);
  const auto fromFile = CreateDebugInfoSource(TDebugSourceKind::TD32, TestModule({{kTdsFile, td}}, stray));
  ASSERT_TRUE(fromFile->IsValid());
  EXPECT_FALSE(static_cast<TCVDebugInfoTD32&>(*fromFile).FromImage());
}

// ---- formats in detail ---------------------------------------------------------------

TEST(DebugSources, TD32NamesAreDemangled) {
  struct Case {
    const char* Name;
    const char* Module;
    const char* Expected;
  } const cases[] = {
      {"@Unit1@TForm1@Button1Click$qqrp14System@TObject", "Unit1", "TForm1.Button1Click"},
      {"@Unit1@TForm1@$bctr$qqrv", "Unit1", "TForm1"},
      {"@System@@LStrAsg$qqrv", "System", "@LStrAsg"},
      {"@System@@LStrAsg$qqrv", "sYSTEM", "@LStrAsg"},
      {"@Other@Proc$qqrv", "Unit1", "Other.Proc"},
      {"@Plain", "", "Plain"},
      {"@Unit1", "Unit1", ""},
      {"plain_c_function", "Unit1", "plain_c_function"},
      {"@", "Unit1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DemangleTD32Name(c.Name, c.Module), c.Expected) << c.Name;
}

TEST(DebugSources, JclNamesInEveryEncoding) {
  TTestContent c = SampleContent();
  c.Units[0].Name = "Has Space";      // not packable: the masked form
  c.Units[0].File = "x\xA7y.pas";      // holds the mask byte itself
  c.Units[1].Name = std::string(255, 'z');  // the longest name
  const auto source = SourceFor(fmJcl, WriteJclBlock(c));
  ASSERT_TRUE(source->IsValid());
  TDebugSourceLocation loc;
  ASSERT_TRUE(source->GetLocationInfo(kCodeStart + 0x84, loc));
  EXPECT_EQ(loc.UnitName, "Has Space");
  EXPECT_EQ(loc.SourceName, "x\xA7y.pas");
  EXPECT_EQ(loc.ProcName, "@Helper");
  ASSERT_TRUE(source->GetLocationInfo(kCodeStart + 0x200, loc));
  EXPECT_EQ(loc.UnitName, std::string(255, 'z'));
  EXPECT_EQ(static_cast<const TCVDebugInfoJedy&>(*source).Scanner()->ModuleName(), "Sample");
}

TEST(DebugSources, JclChecksumIsTheWrappingSumOfTheWords) {
  const std::string block = WriteJclBlock(SampleContent());
  EXPECT_EQ(ReadLE32(block.data() + JclLayout::kChecksumOffset), JclBlockChecksum(block));
  // Without the flag the checksum field is not looked at.
  std::string unchecked = WriteJclBlock(SampleContent(), false);
  WriteLE32(&unchecked[JclLayout::kChecksumOffset], 0xDEADBEEF);
  EXPECT_TRUE(TCVBinDebugScanner(unchecked).ValidFormat());
}

TEST(DebugSources, MapLineEntriesThatDoNotRiseAreDropped) {
  TTestContent c = SampleContent();
  // Beta's second entry goes back below its first: dropped, the unit noted.
  c.Units[1].Lines[1] = {0x1F0, 42};
  const std::string text = WriteMapFile(c);
  TCVMapScanner scanner(text);
  EXPECT_EQ(scanner.LinesRejected(), 1u);
  EXPECT_EQ(scanner.LineAnomalyUnit().substr(0, 4), "Beta");
  EXPECT_EQ(scanner.LineNumberFromAddr(0x214), 40);  // the entry at 0x210 is gone
  // An entry equal to the one before is dropped too, without an anomaly.
  c = SampleContent();
  c.Units[1].Lines[1] = {0x200, 42};
  TCVMapScanner same(WriteMapFile(c));
  EXPECT_EQ(same.LinesRejected(), 1u);
  EXPECT_TRUE(same.LineAnomalyUnit().empty());
}

TEST(DebugSources, LineOffsetIsZeroWhenTheStartLineIsUnknown) {
  TTestContent c = SampleContent();
  // Start's first byte has no line of its own in JCL's view once the unit's lines
  // begin after it.
  c.Units[0].Lines.erase(c.Units[0].Lines.begin(), c.Units[0].Lines.begin() + 2);  // first line now at 0x18
  c.Units[0].Procs[0].Start = 0x10;
  for (TFormat f : {fmMap, fmJcl, fmTD32}) {
    SCOPED_TRACE(kFormatNames[f]);
    const auto source = SourceFor(f, Write(f, c));
    TDebugSourceLocation loc;
    ASSERT_TRUE(source->GetLocationInfo(kCodeStart + 0x2C, loc));
    EXPECT_EQ(loc.Line, 15);
    EXPECT_EQ(loc.LineOffset, 0);
  }
}

}  // namespace
