// The [Extensions] section of the options file and the CVEXT resource the tool writes
// from it beside CVDATA, whose bytes must not change with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ExceptionLog/core/moduledata/ModuleExtensions.h"
#include "tools/cvdata/OptionsFile.h"
#include "tools/cvdata/PeImage.h"

using namespace cvtool;

namespace {

// Checks that a good [Extensions] section sets HasExtensions and keeps its value under its key,
// that a file without the section leaves HasExtensions false, and that each bad line throws
// EOptionsFileError naming the file, the line and the key.
TEST(CvDataExtensions, SectionIsCheckedKeyByKey) {
  cv::TCorvaneModuleOptions o;
  TDataSettings d;
  // The quoted "heap" is stored without its quotes and without the spaces around the equals sign.
  ApplyOptionsText("[Options]\nDialogType=0\n[Extensions]\nMiniDump = \"heap\"\n", "e.ini", o, d);
  EXPECT_TRUE(d.HasExtensions);
  ASSERT_EQ(d.Extensions.size(), 1u);
  EXPECT_EQ(d.Extensions.at("MiniDump"), "heap");
  // The module options o are reused, but each run gets fresh data settings, because HasExtensions
  // and Extensions live there.
  TDataSettings none;
  ApplyOptionsText("[Options]\nDialogType=0\n", "e.ini", o, none);
  EXPECT_FALSE(none.HasExtensions);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[Extensions]\n\nDumpKind = small\n", "e.ini:3: DumpKind: unknown extension"},
      {"[Extensions]\nMiniDump = full\n", "e.ini:2: MiniDump: \"full\" is not a dump kind (none, small, heap)"},
      {"[Extensions]\nMiniDump = small\nMiniDump = heap\n", "e.ini:3: MiniDump: set twice in [Extensions]"},
  };
  for (const Case& c : cases) {
    TDataSettings s;
    try {
      ApplyOptionsText(c.text, "e.ini", o, s);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const EOptionsFileError& e) {
      // The whole message must match, not only its start.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

#if defined(CV_FIXTURE_DIR) && defined(CV_CVDATA_EXE)
std::string Slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the tool on the test program with an options text; the output's bytes.
std::string RunTool(const std::string& input, const std::string& options, const std::string& tag, int* status) {
  const std::string dir = CV_FIXTURE_DIR;
  // Each tag has its own options, output and error files in the fixture directory, and they stay
  // after the run, so the later write can read ext_with.exe back as its input.
  const std::string ini = dir + "/ext_" + tag + ".ini", out = dir + "/ext_" + tag + ".exe";
  std::ofstream(ini, std::ios::binary) << options;
  // The old output is removed first, so a failed run leaves no file and Slurp then returns an
  // empty string.
  std::remove(out.c_str());
  // SOURCE_DATE_EPOCH gets a fixed value, so any time the tool takes from it is the same in each
  // run. Standard error goes to the tag's .err file.
  const std::string cmd = "SOURCE_DATE_EPOCH=1700000000 '" CV_CVDATA_EXE "' -o '" + out + "' --options '" + ini +
                          "' '" + input + "' 2>'" + dir + "/ext_" + tag + ".err'";
  *status = std::system(cmd.c_str());
  return Slurp(out);
}

TEST(CvDataExtensions, CvextBesideAnUnchangedCvdata) {
  const std::string fixture = CV_FIXTURE_DIR "/fixture.exe";
  const std::string base = "[Options]\nDialogType = 0\nSmtpHost = mail.example.com\n";
  int status = 0;
  const std::string plain = RunTool(fixture, base, "plain", &status);
  ASSERT_EQ(status, 0);
  const std::string with = RunTool(fixture, base + "[Extensions]\nMiniDump = small\n", "with", &status);
  ASSERT_EQ(status, 0);
  std::string a, b, ext;
  ASSERT_TRUE(FindRcDataResource(plain, u"CVDATA", a));
  ASSERT_TRUE(FindRcDataResource(with, u"CVDATA", b));
  EXPECT_EQ(a, b) << "the CVDATA bytes changed with [Extensions]";
  EXPECT_FALSE(FindRcDataResource(plain, u"CVEXT", ext));
  ASSERT_TRUE(FindRcDataResource(with, u"CVEXT", ext));
  // The CVEXT text is a "CVEXT 1" line followed by key=value lines, each ended by CR LF.
  EXPECT_EQ(ext, "CVEXT 1\r\nMiniDump=small\r\n");
  cv::TModuleExtensions read;
  std::string error;
  ASSERT_TRUE(cv::ParseExtensionsText(ext, read, error)) << error;
  EXPECT_EQ(read.MiniDump, cv::TMiniDumpKind::Small);

  // Written again without the section: the stale CVEXT goes, CVDATA stays the same.
  const std::string again = RunTool(CV_FIXTURE_DIR "/ext_with.exe", base, "again", &status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(FindRcDataResource(again, u"CVEXT", ext));
  ASSERT_TRUE(FindRcDataResource(again, u"CVDATA", b));
  EXPECT_EQ(a, b);

  // An unknown key fails the tool with the file, the line and the key; nothing written.
  RunTool(fixture, base + "[Extensions]\nMiniDmp = small\n", "bad", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(Slurp(CV_FIXTURE_DIR "/ext_bad.err").find("ext_bad.ini:5: MiniDmp: unknown extension"),
            std::string::npos)
      << Slurp(CV_FIXTURE_DIR "/ext_bad.err");
  EXPECT_TRUE(Slurp(CV_FIXTURE_DIR "/ext_bad.exe").empty());
}
#endif

}  // namespace
