// Random pictures through the octree, the nearest-colour match and the PNG writer,
// decoded by libpng: the same palette, the same indices, and no leak (the fuzzer
// runs with LeakSanitizer).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ExceptionLog/send/screenshot/CaptureArea.h"
#include "ExceptionLog/send/screenshot/PngWriter.h"
#include "png_reader.h"

namespace {

class TFuzzPicture : public cv::TScreenRows {
 public:
  TFuzzPicture(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    width_ = size > 0 ? 1u + data[0] % 40u : 1u;
    height_ = size > 1 ? 1u + data[1] % 40u : 1u;
    // Few colours or many: the third byte masks the channels.
    mask_ = size > 2 ? data[2] : 0xFF;
  }
  std::uint32_t Width() const override { return width_; }
  std::uint32_t Height() const override { return height_; }
  std::uint32_t RowPixels() const override { return cv::StrideWidth(width_); }
  bool ReadRow(std::uint32_t y, std::uint8_t* bgr) override {
    const std::size_t bytes = cv::BgrRowBytes(RowPixels());
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::size_t k = 3 + (std::size_t{y} * bytes + i);
      bgr[i] = size_ > 3 ? static_cast<std::uint8_t>(data_[3 + k % (size_ - 3)] & mask_) : 0;
    }
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint32_t width_, height_;
  std::uint8_t mask_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFuzzPicture picture(data, size);
  std::string png;
  if (!cv::EncodeRowsAsPng(picture, png)) std::abort();
  // The indices the writer must have written.
  cv::TColourOctree octree;
  std::vector<std::uint8_t> row(cv::BgrRowBytes(picture.RowPixels()));
  for (std::uint32_t y = 0; y < picture.Height(); ++y) {
    picture.ReadRow(y, row.data());
    octree.AddBgrRow(row.data(), picture.Width());
  }
  if (octree.LeafCount() > 256) std::abort();
  const cv::TPalette256 palette = octree.Palette();
  cv::TPaletteMatcher matcher(palette);
  const cv::test::TDecodedPng d = cv::test::DecodePng(png);
  if (!d.Ok || d.Width != picture.Width() || d.Height != picture.Height() || d.Palette.size() != 256) std::abort();
  for (std::size_t i = 0; i < 256; ++i)
    if (!(d.Palette[i] == palette[i])) std::abort();
  for (std::uint32_t y = 0; y < picture.Height(); ++y) {
    picture.ReadRow(y, row.data());
    for (std::uint32_t x = 0; x < picture.Width(); ++x)
      if (d.Rows[y][x] != matcher.Nearest(row[3 * x + 2], row[3 * x + 1], row[3 * x])) std::abort();
  }
  return 0;
}
