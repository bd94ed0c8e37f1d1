// The screenshot's PNG: an 8-bit palette image of 256 entries, rows without a filter,
// one zlib stream at level 9 cut into IDAT chunks of 262143 bytes, each chunk with
// its CRC-32. Portable: the picture comes through TScreenRows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ExceptionLog/send/screenshot/ColourOctree.h"

namespace cv {

// The compressed stream goes out in chunks of this many bytes (the last one shorter).
constexpr std::size_t kPngIdatChunkSize = 0x3FFFF;

// Bytes of a 24-bit row of pixels, rounded up to whole 32-bit words.
constexpr std::size_t BgrRowBytes(std::uint32_t pixels) { return ((std::size_t{pixels} * 24 + 31) / 32) * 4; }

// A 24-bit picture read one row at a time, from the top.
class TScreenRows {
 public:
  virtual ~TScreenRows() = default;
  virtual std::uint32_t Width() const = 0;      // pixels of a row in the picture
  virtual std::uint32_t Height() const = 0;
  virtual std::uint32_t RowPixels() const = 0;  // pixels of a row as read, at least Width
  // Row y in blue, green, red order into a buffer of BgrRowBytes(RowPixels()) bytes;
  // false when it cannot be read.
  virtual bool ReadRow(std::uint32_t y, std::uint8_t* bgr) = 0;
};

// Fills indices (width bytes) with the palette indices of row y; false on failure.
using TIndexRowSource = std::function<bool(std::uint32_t y, std::uint8_t* indices)>;

// The PNG file of an 8-bit palette image, appended to out. False (out then holds
// nothing new) when a row cannot be read, the size is 0 or compression fails.
bool WritePalettePng(std::uint32_t width, std::uint32_t height, const TPalette256& palette,
                     const TIndexRowSource& rows, std::string& out);

// Reduces the picture to 256 colours (the octree, then every pixel's nearest entry)
// and writes it as PNG into out. Reads every row twice. False, with out unchanged,
// on any failure.
bool EncodeRowsAsPng(TScreenRows& picture, std::string& out);

}  // namespace cv
