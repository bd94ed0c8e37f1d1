// The CVEXT text the build tool writes and the library reads at start-up.
#include <gtest/gtest.h>

#include <string>

#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

namespace {

using cv::TMiniDumpKind;

TEST(Extensions, WrittenTextReadsBackForEveryKind) {
  for (const char* value : {"none", "small", "heap", "0", "1", "2", "on", "OFF", "Heap"}) {
    cv::TModuleExtensions expected, back;
    std::string error;
    ASSERT_TRUE(cv::SetExtension(expected, "MiniDump", value, error)) << value << ": " << error;
    const std::string text = cv::BuildExtensionsText({{"MiniDump", value}});
    EXPECT_EQ(text.rfind("CVEXT 1\r\n", 0), 0u);
    // Written in its canonical form.
    EXPECT_NE(text.find("MiniDump=" + std::string(cv::MiniDumpKindName(expected.MiniDump)) + "\r\n"),
              std::string::npos);
    ASSERT_TRUE(cv::ParseExtensionsText(text, back, error)) << error;
    EXPECT_EQ(back.MiniDump, expected.MiniDump) << value;
  }
  cv::TModuleExtensions e;
  std::string error;
  ASSERT_TRUE(cv::ParseExtensionsText("CVEXT 1\nMiniDump=heap\n\n", e, error)) << error;  // LF only, blank line
  EXPECT_EQ(e.MiniDump, TMiniDumpKind::WithHeap);
  ASSERT_TRUE(cv::ParseExtensionsText("CVEXT 1", e, error)) << error;  // no keys: nothing changes
  EXPECT_EQ(e.MiniDump, TMiniDumpKind::WithHeap);
}

TEST(Extensions, GarbageIsRefusedWithItsLineAndChangesNothing) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"", "line 1"},
      {"CVDATA 1\r\n", "line 1"},
      {"CVEXT \r\n", "line 1"},
      {"CVEXT x1\r\n", "not a number"},
      {"CVEXT 2\r\nMiniDump=small\r\n", "version 2"},
      {"CVEXT 0\r\n", "version 0"},
      {"CVEXT 99999999\r\n", "line 1"},
      {"CVEXT 1\r\nMiniDump small\r\n", "line 2: a line must read key=value"},
      {"CVEXT 1\r\n\r\nDumpKind=small\r\n", "line 3: DumpKind: unknown extension"},
      {"CVEXT 1\r\nMiniDump=full\r\n", "line 2: MiniDump: \"full\" is not a dump kind"},
      {"CVEXT 1\r\nMiniDump=small\r\nMiniDump=heap\r\n", "line 3: MiniDump: set twice"},
      {"CVEXT 1\r\n" + std::string(cv::kMaxExtensionsSize, '\n'), "larger than"},
  };
  for (const Case& c : cases) {
    cv::TModuleExtensions e;
    e.MiniDump = TMiniDumpKind::Small;
    std::string error;
    EXPECT_FALSE(cv::ParseExtensionsText(c.text, e, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(e.MiniDump, TMiniDumpKind::Small) << c.text;
  }
}

}  // namespace
