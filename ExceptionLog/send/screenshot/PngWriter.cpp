// The PNG writer of the screenshot.
#include "ExceptionLog/send/screenshot/PngWriter.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <vector>

#include "ExceptionLog/base/Codecs.h"

namespace cv {

namespace {

// The fixed eight bytes every PNG file starts with.
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Big-endian, as PNG stores every number.
void PutU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Writes the length, the type, the data, then a CRC over the type and the data but not the length,
// run through PngCrc32 from 0 in two parts.
void PutChunk(std::string& out, const char (&type)[5], const void* data, std::size_t len) {
  PutU32(out, static_cast<std::uint32_t>(len));
  out.append(type, 4);
  if (len > 0) out.append(static_cast<const char*>(data), len);
  std::uint32_t crc = PngCrc32(0, type, 4);
  if (len > 0) crc = PngCrc32(crc, data, len);
  PutU32(out, crc);
}

// The zlib stream of the rows, cut into IDAT chunks as the output buffer fills.
class TIdatStream {
 public:
  // The output buffer is one chunk long and goes out as an IDAT chunk whenever deflate fills it,
  // so every chunk but the last holds kPngIdatChunkSize bytes. ok_ records whether deflateInit
  // succeeded, and only then does the destructor end the stream.
  explicit TIdatStream(std::string& out) : out_(out), buffer_(kPngIdatChunkSize) {
    ok_ = deflateInit(&z_, 9) == Z_OK;
    z_.next_out = buffer_.data();
    z_.avail_out = static_cast<uInt>(buffer_.size());
  }
  ~TIdatStream() {
    if (ok_) deflateEnd(&z_);
  }
  bool Ok() const { return ok_; }

  // Runs deflate until all input is taken, emitting the buffer each time it fills; only
  // Z_STREAM_ERROR fails.
  bool Feed(const std::uint8_t* data, std::size_t len) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(len);
    while (z_.avail_in > 0) {
      if (deflate(&z_, Z_NO_FLUSH) == Z_STREAM_ERROR) return false;
      if (z_.avail_out == 0) Flush();
    }
    return true;
  }

  // Z_FINISH repeats until zlib reports the stream's end; then the partly filled buffer becomes
  // the last, shorter chunk.
  bool Finish() {
    for (;;) {
      const int rc = deflate(&z_, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return false;
      if (rc == Z_STREAM_END) break;
      if (z_.avail_out == 0) Flush();
    }
    if (z_.avail_out < buffer_.size()) Flush();
    return true;
  }

 private:
  void Flush() {
    PutChunk(out_, "IDAT", buffer_.data(), buffer_.size() - z_.avail_out);
    z_.next_out = buffer_.data();
    z_.avail_out = static_cast<uInt>(buffer_.size());
  }

  std::string& out_;
  std::vector<Bytef> buffer_;
  // Zeroed, so zalloc, zfree and opaque are null and zlib uses its own allocator.
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

// Any failure after the size checks is thrown as std::bad_alloc, so the single handler cuts out
// back to start. The header holds 13 bytes (width, height, depth 8, type 3 and three zeros). The
// palette chunk always carries all 256 entries, 768 bytes.
bool WritePalettePng(std::uint32_t width, std::uint32_t height, const TPalette256& palette,
                     const TIndexRowSource& rows, std::string& out) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
  const std::size_t start = out.size();
  try {
    out.append(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    std::string ihdr;
    PutU32(ihdr, width);
    PutU32(ihdr, height);
    ihdr += '\x08';  // bit depth
    ihdr += '\x03';  // colour type: palette
    ihdr.append(3, '\0');  // compression, filter, interlace
    PutChunk(out, "IHDR", ihdr.data(), ihdr.size());
    std::string plte;
    for (const TRgb& c : palette) {
      plte += static_cast<char>(c.R);
      plte += static_cast<char>(c.G);
      plte += static_cast<char>(c.B);
    }
    PutChunk(out, "PLTE", plte.data(), plte.size());

    TIdatStream idat(out);
    if (!idat.Ok()) throw std::bad_alloc();
    // One row: the filter byte 0 (none), then width indices.
    std::vector<std::uint8_t> row(std::size_t{width} + 1, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
      row[0] = 0;
      if (!rows(y, row.data() + 1) || !idat.Feed(row.data(), row.size())) throw std::bad_alloc();
    }
    if (!idat.Finish()) throw std::bad_alloc();
    PutChunk(out, "IEND", nullptr, 0);
    return true;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return false;
  }
}

// Makes two passes over the rows: the first feeds the octree, and the second maps each pixel
// through the matcher while the writer compresses. Palette() is called twice on the unchanged
// octree and gives the same entries both times, so the indices match the written PLTE. The lambda
// shares bgr with the first pass and keeps the matcher's cache across rows.
bool EncodeRowsAsPng(TScreenRows& picture, std::string& out) {
  const std::uint32_t width = picture.Width(), height = picture.Height();
  if (width == 0 || height == 0 || picture.RowPixels() < width) return false;
  try {
    // The row buffer holds a whole row as it is read; only the picture's own width
    // of it is quantized and written.
    std::vector<std::uint8_t> bgr(BgrRowBytes(picture.RowPixels()));
    TColourOctree octree;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!picture.ReadRow(y, bgr.data())) return false;
      octree.AddBgrRow(bgr.data(), width);
    }
    TPaletteMatcher matcher(octree.Palette());
    const TPalette256 palette = octree.Palette();
    return WritePalettePng(width, height, palette,
                           [&](std::uint32_t y, std::uint8_t* indices) {
                             if (!picture.ReadRow(y, bgr.data())) return false;
                             const std::uint8_t* p = bgr.data();
                             // The bytes come as blue, green, red, so p[2] is red.
                             for (std::uint32_t x = 0; x < width; ++x, p += 3) indices[x] = matcher.Nearest(p[2], p[1], p[0]);
                             return true;
                           },
                           out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace cv
