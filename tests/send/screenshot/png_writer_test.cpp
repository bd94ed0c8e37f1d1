// The screenshot's colour reduction and PNG writer, read back with libpng and checked
// with pngcheck; the capture rectangle's monitor rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "ExceptionLog/send/screenshot/CaptureArea.h"
#include "ExceptionLog/send/screenshot/ColourOctree.h"
#include "ExceptionLog/send/screenshot/PngWriter.h"
#include "png_reader.h"

namespace cv {
namespace {

using test::DecodePng;
using test::TDecodedPng;

// A picture in memory. Rows are RowPixels wide as a screen bitmap's are; the pixels
// beyond Width hold `padding`, a colour that must never reach the PNG.
class TMemoryPicture : public TScreenRows {
 public:
  TMemoryPicture(std::uint32_t width, std::uint32_t height, std::uint32_t rowPixels, TRgb padding = {255, 0, 255})
      : width_(width), height_(height), rowPixels_(rowPixels), pixels_(std::size_t{rowPixels} * height, padding) {}
  void Set(std::uint32_t x, std::uint32_t y, TRgb c) { pixels_[std::size_t{y} * rowPixels_ + x] = c; }
  TRgb At(std::uint32_t x, std::uint32_t y) const { return pixels_[std::size_t{y} * rowPixels_ + x]; }
  void FailAtRow(std::uint32_t y) { failAt_ = y; }

  std::uint32_t Width() const override { return width_; }
  std::uint32_t Height() const override { return height_; }
  std::uint32_t RowPixels() const override { return rowPixels_; }
  bool ReadRow(std::uint32_t y, std::uint8_t* bgr) override {
    if (y == failAt_) return false;
    const std::size_t bytes = BgrRowBytes(rowPixels_);
    for (std::size_t i = 0; i < bytes; ++i) bgr[i] = 0xEE;  // the row's tail padding
    for (std::uint32_t x = 0; x < rowPixels_; ++x) {
      const TRgb c = At(x, y);
      bgr[3 * x] = c.B;
      bgr[3 * x + 1] = c.G;
      bgr[3 * x + 2] = c.R;
    }
    return true;
  }

 private:
  std::uint32_t width_, height_, rowPixels_;
  std::vector<TRgb> pixels_;
  std::uint32_t failAt_ = ~0u;
};

int Distance2(TRgb a, TRgb b) {
  const int dr = a.R - b.R, dg = a.G - b.G, db = a.B - b.B;
  return dr * dr + dg * dg + db * db;
}

// pngcheck's verdict on the file (its exit code 0: no errors).
bool PngcheckAccepts(const std::string& png, const std::string& name) {
  const std::string path = std::string(CV_BUILD_DIR) + "/" + name + ".png";
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  return std::system(("pngcheck -q '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string Encode(TScreenRows& picture) {
  std::string png;
  EXPECT_TRUE(EncodeRowsAsPng(picture, png));
  return png;
}

TEST(PngWriter, OneColourGivesOneEntryAndBlackAfterIt) {
  TMemoryPicture picture(37, 5, StrideWidth(37));
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 37; ++x) picture.Set(x, y, {10, 200, 30});
  const std::string png = Encode(picture);
  ASSERT_TRUE(PngcheckAccepts(png, "one_colour"));
  const TDecodedPng d = DecodePng(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Width, 37u);
  EXPECT_EQ(d.Height, 5u);
  EXPECT_EQ(d.BitDepth, 8);
  EXPECT_EQ(d.ColourType, PNG_COLOR_TYPE_PALETTE);
  ASSERT_EQ(d.Palette.size(), 256u);
  EXPECT_EQ(d.Palette[0], (TRgb{10, 200, 30}));
  for (std::size_t i = 1; i < 256; ++i) EXPECT_EQ(d.Palette[i], TRgb{}) << i;
  for (const auto& row : d.Rows) EXPECT_EQ(row, std::vector<std::uint8_t>(37, 0));
  EXPECT_EQ(d.IdatLengths.size(), 1u);
}

// A 101-pixel row is read as 104 pixels; the 3 extra ones (magenta here) are neither
// quantized nor written: each row of the stream is 1 + 101 bytes.
TEST(PngWriter, OnlyThePicturesOwnWidthIsQuantizedAndWritten) {
  TMemoryPicture picture(101, 3, StrideWidth(101));
  ASSERT_EQ(picture.RowPixels(), 104u);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 101; ++x) picture.Set(x, y, x < 50 ? TRgb{0, 0, 200} : TRgb{0, 120, 0});
  const std::string png = Encode(picture);
  ASSERT_TRUE(PngcheckAccepts(png, "stride"));
  const TDecodedPng d = DecodePng(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Width, 101u);
  for (const TRgb& c : d.Palette) EXPECT_NE(c, (TRgb{255, 0, 255}));
  // The raw stream: height rows of 1 + width bytes, each starting with filter 0.
  std::string idat;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (std::string(png.data() + at + 4, 4) == "IDAT") idat.append(png.data() + at + 8, len);
    at += 12 + std::size_t{len};
  }
  std::vector<unsigned char> raw(3 * 102 + 16);
  uLongf rawLen = static_cast<uLongf>(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())), Z_OK);
  EXPECT_EQ(rawLen, 3u * 102u);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(raw[static_cast<std::size_t>(y) * 102], 0);
}

// Many colours: every pixel gets a nearest palette entry, and that entry lies within
// the octree cell the pixel fell into (at worst a cell of side 64, so within 110 in
// RGB distance).
TEST(PngWriter, ManyColoursMapToANearestEntryWithinTheBound) {
  std::mt19937 random(7);
  TMemoryPicture picture(300, 200, StrideWidth(300));
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 300; ++x)
      picture.Set(x, y, {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                         static_cast<std::uint8_t>(random())});
  const std::string png = Encode(picture);
  ASSERT_TRUE(PngcheckAccepts(png, "many_colours"));
  const TDecodedPng d = DecodePng(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  ASSERT_EQ(d.Palette.size(), 256u);
  int worst = 0;
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) {
      const TRgb pixel = picture.At(x, y);
      int nearest = 1 << 30;
      for (const TRgb& c : d.Palette) nearest = std::min(nearest, Distance2(c, pixel));
      const int got = Distance2(d.Palette[d.Rows[y][x]], pixel);
      ASSERT_EQ(got, nearest) << x << "," << y;
      worst = std::max(worst, got);
    }
  EXPECT_LE(std::sqrt(worst), 110.0);
}

// Noise compresses badly: the stream is cut into chunks of exactly 262143 bytes and a
// shorter last one, and libpng reads it whole.
TEST(PngWriter, LargeStreamsGoOutInSeveralIdatChunks) {
  std::mt19937 random(11);
  TMemoryPicture picture(1024, 600, 1024);
  std::vector<TRgb> colours(256);
  for (auto& c : colours)
    c = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())};
  for (std::uint32_t y = 0; y < 600; ++y)
    for (std::uint32_t x = 0; x < 1024; ++x) picture.Set(x, y, colours[random() % 200]);
  const std::string png = Encode(picture);
  ASSERT_TRUE(PngcheckAccepts(png, "large"));
  const TDecodedPng d = DecodePng(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  ASSERT_GE(d.IdatLengths.size(), 2u);
  for (std::size_t i = 0; i + 1 < d.IdatLengths.size(); ++i) EXPECT_EQ(d.IdatLengths[i], kPngIdatChunkSize);
  EXPECT_GT(d.IdatLengths.back(), 0u);
  EXPECT_LE(d.IdatLengths.back(), kPngIdatChunkSize);
  // 200 colours fit the palette: every pixel comes back exactly.
  for (std::uint32_t y = 0; y < 600; y += 37)
    for (std::uint32_t x = 0; x < 1024; x += 13) ASSERT_EQ(d.Palette[d.Rows[y][x]], picture.At(x, y));
}

TEST(PngWriter, FailuresLeaveTheOutputAsItWas) {
  TMemoryPicture picture(8, 8, 8, {1, 2, 3});
  picture.FailAtRow(5);
  std::string out = "kept";
  EXPECT_FALSE(EncodeRowsAsPng(picture, out));
  EXPECT_EQ(out, "kept");
  const TPalette256 palette{};
  int calls = 0;
  EXPECT_FALSE(WritePalettePng(4, 4, palette, [&](std::uint32_t, std::uint8_t*) { return ++calls < 3; }, out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(WritePalettePng(0, 4, palette, [](std::uint32_t, std::uint8_t*) { return true; }, out));
  EXPECT_EQ(out, "kept");
}

TEST(ColourOctree, KeepsAtMost256LeavesAndExactColoursWhileTheyFit) {
  TColourOctree octree;
  std::vector<TRgb> seen;
  for (int i = 0; i < 256; ++i) {
    const TRgb c{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 7)};
    octree.Add(c.R, c.G, c.B);
    octree.Add(c.R, c.G, c.B);  // twice: the mean stays the colour
    seen.push_back(c);
  }
  std::size_t used = 0;
  const TPalette256 exact = octree.Palette(&used);
  EXPECT_EQ(used, 256u);
  for (const TRgb& c : seen) EXPECT_NE(std::find(exact.begin(), exact.end(), c), exact.end());
  octree.Add(1, 2, 3);  // the 257th colour forces a reduction
  EXPECT_LE(octree.LeafCount(), 256u);
  octree.Palette(&used);
  EXPECT_EQ(used, octree.LeafCount());
}

TEST(PaletteMatcher, PicksTheNearestAndTheLowestIndexAmongEquals) {
  TPalette256 palette{};  // all black
  palette[3] = {100, 100, 100};
  palette[7] = {100, 100, 100};
  palette[9] = {250, 0, 0};
  TPaletteMatcher matcher(palette);
  EXPECT_EQ(matcher.Nearest(90, 110, 100), 3);
  EXPECT_EQ(matcher.Nearest(90, 110, 100), 3);  // from the cache
  EXPECT_EQ(matcher.Nearest(240, 10, 0), 9);
  EXPECT_EQ(matcher.Nearest(10, 10, 10), 0);
}

// ---------------------------------------------------------------- the monitor rule

TEST(CaptureArea, Table) {
  const TScreenRect desktop{0, 0, 1024, 768};
  const TScreenRect primary{0, 0, 1024, 768};
  const TScreenRect belowLeft{-800, 768, 0, 1368};
  // A lookup answering by a table of points; other points have no monitor.
  const auto lookup = [](std::vector<std::pair<std::pair<int, int>, TScreenRect>> table) -> TMonitorLookup {
    return [table](std::int32_t x, std::int32_t y) -> std::optional<TScreenRect> {
      for (const auto& [point, rect] : table)
        if (point.first == x && point.second == y) return rect;
      return std::nullopt;
    };
  };
  struct TCase {
    const char* Name;
    std::vector<TScreenRect> Windows;
    TMonitorLookup Monitors;
    TScreenRect Expected;
  };
  const std::vector<TCase> cases = {
      {"no window", {}, lookup({}), desktop},
      {"only windows of no width", {{50, 50, 50, 400}}, lookup({{{50, 50}, primary}}), desktop},
      {"no monitor interface", {{10, 20, 300, 400}}, TMonitorLookup(), desktop},
      {"a corner without a monitor", {{10, 20, 300, 400}}, lookup({{{10, 20}, primary}}), desktop},
      {"one monitor", {{10, 20, 300, 400}, {0, 0, 0, 0}}, lookup({{{10, 20}, primary}, {{300, 400}, primary}}), primary},
      // The first corner's monitor gives left and top, the second's right and
      // bottom: right 0, left 0, a width of zero. The union is the true area.
      {"second monitor below-left",
       {{10, 20, 300, 400}, {-700, 900, -20, 1300}},
       lookup({{{-700, 20}, primary}, {{300, 1300}, belowLeft}}),
       {-800, 0, 1024, 1368}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TScreenRect r = CaptureArea(c.Windows, desktop, c.Monitors);
    EXPECT_EQ(r, c.Expected);
    EXPECT_GE(CaptureWidth(r), 1u);
    EXPECT_GE(CaptureHeight(r), 1u);
  }
  EXPECT_EQ(CaptureHeight({0, 5, 10, 5}), 1u);  // a zero-height rectangle is one row
  EXPECT_EQ(StrideWidth(101), 104u);
  EXPECT_EQ(StrideWidth(104), 104u);
}

}  // namespace
}  // namespace cv
