// A written minidump is kept only when its header and every stream it names fit the
// file: a writer that lost writes on a full disk leaves a file that fails here.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/report/archive/MiniDumpCheck.h"

namespace {

// A dump head: the header and a directory of streams (type, size, rva), then the
// streams' bytes so the file is `size` long.
std::string Dump(std::initializer_list<std::array<std::uint32_t, 3>> streams) {
  const std::uint32_t directoryAt = 32;
  std::string d;
  cv::AppendLE32(d, 0x504D444Du);  // "MDMP"
  cv::AppendLE32(d, 0xA793u);
  cv::AppendLE32(d, static_cast<std::uint32_t>(streams.size()));
  cv::AppendLE32(d, directoryAt);
  cv::AppendLE32(d, 0);
  cv::AppendLE32(d, 0);
  cv::AppendLE64(d, 0);
  d.resize(directoryAt, '\0');
  for (const auto& s : streams)
    for (std::uint32_t v : s) cv::AppendLE32(d, v);
  return d;
}

// A directory said to start inside the header.
std::string InHeader() {
  std::string d = Dump({{3, 1, 40}});
  cv::WriteLE32(d.data() + 12, 8);
  return d;
}

TEST(MiniDumpCheck, WholeDumpsPassAndCutOrForeignOnesFail) {
  const std::string good = Dump({{3, 100, 80}, {4, 20, 180}, {0, 0, 0}});
  ASSERT_EQ(cv::MiniDumpHeadSize(good.substr(0, 32)), good.size());
  std::string error;
  EXPECT_TRUE(cv::MiniDumpLooksWhole(good, 200, error)) << error;

  struct Case {
    std::string head;
    std::uint64_t size;
    const char* error;
  } cases[] = {
      {good, 199, "stream 4 lies past the end"},                           // the last stream cut
      {good.substr(0, 40), 200, "the stream directory lies past the end"},  // a head read short
      {good.substr(0, 20), 20, "shorter than a minidump header"},
      {"PK\x03\x04" + good.substr(4), 200, "no minidump signature"},
      {Dump({}), 200, "impossible number of streams"},
      {Dump({{3, 0xFFFFFFF0u, 0xFFFFFFF0u}}), 200, "stream 3 lies past the end"},  // no wrap-around
      {InHeader(), 200, "the stream directory lies past the end"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(cv::MiniDumpLooksWhole(c.head, c.size, error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.error << " -> " << error;
  }
}

}  // namespace
