// Reads a PNG back with libpng (an independent reader): the header, the palette, the
// palette indices of every row and the lengths of the IDAT chunks. Host tests only.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/send/screenshot/ColourOctree.h"

namespace cv::test {

struct TDecodedPng {
  bool Ok = false;
  std::string Error;
  std::uint32_t Width = 0, Height = 0;
  int BitDepth = 0, ColourType = 0;
  std::vector<TRgb> Palette;
  std::vector<std::vector<std::uint8_t>> Rows;  // palette indices
  std::vector<std::uint32_t> IdatLengths;
};

inline TDecodedPng DecodePng(const std::string& file) {
  TDecodedPng d;
  // The chunk lengths straight from the file.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (std::memcmp(p + 4, "IDAT", 4) == 0) d.IdatLengths.push_back(len);
    at += 12 + std::size_t{len};
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct TSource {
    const std::string* Data;
    std::size_t At;
  } source{&file, 0};
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<TSource*>(png_get_io_ptr(p));
    if (s->At + n > s->Data->size()) png_error(p, "read past the end");
    std::memcpy(out, s->Data->data() + s->At, n);
    s->At += n;
  });
  // Every check libpng has stays on: a bad CRC is an error.
  if (setjmp(png_jmpbuf(png))) {
    d.Ok = false;
    d.Error = "libpng refused the file";
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
  }
  png_read_info(png, info);
  d.Width = png_get_image_width(png, info);
  d.Height = png_get_image_height(png, info);
  d.BitDepth = png_get_bit_depth(png, info);
  d.ColourType = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries))
    for (int i = 0; i < entries; ++i) d.Palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
  d.Rows.assign(d.Height, std::vector<std::uint8_t>(png_get_rowbytes(png, info)));
  for (auto& row : d.Rows) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  d.Ok = true;
  return d;
}

}  // namespace cv::test
