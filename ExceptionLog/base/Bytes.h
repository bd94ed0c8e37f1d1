// Little-endian fields of stored and wire formats (the data resource, the debug
// block, PE headers, code bytes): read from and written to byte buffers without
// regard to the host's own byte order or alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cv {

inline std::uint16_t ReadLE16(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t ReadLE32(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
         (std::uint32_t(b[3]) << 24);
}

inline std::uint64_t ReadLE64(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::uint64_t(ReadLE32(b)) | (std::uint64_t(ReadLE32(b + 4)) << 32);
}

// An IEEE double stored as its little-endian bit pattern.
inline double ReadLEDouble(const void* p) {
  const std::uint64_t bits = ReadLE64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void WriteLE16(void* p, std::uint16_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void WriteLE32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void AppendU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

inline void AppendLE16(std::string& out, std::uint16_t v) {
  char b[2];
  WriteLE16(b, v);
  out.append(b, 2);
}

inline void AppendLE32(std::string& out, std::uint32_t v) {
  char b[4];
  WriteLE32(b, v);
  out.append(b, 4);
}

inline void AppendLE64(std::string& out, std::uint64_t v) {
  AppendLE32(out, static_cast<std::uint32_t>(v));
  AppendLE32(out, static_cast<std::uint32_t>(v >> 32));
}

inline void AppendLEDouble(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  AppendLE64(out, bits);
}

// A bounds-checked little-endian reader over bytes that the caller keeps alive. Every
// read checks first that the field fits, so a length taken from damaged data never
// leads past the end; a failed read leaves the cursor where it was.
struct TByteCursor {
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;

  TByteCursor() = default;
  TByteCursor(const void* first, const void* last)
      : begin(static_cast<const std::uint8_t*>(first)), p(begin), end(static_cast<const std::uint8_t*>(last)) {}
  explicit TByteCursor(std::string_view bytes) : TByteCursor(bytes.data(), bytes.data() + bytes.size()) {}

  std::size_t Left() const { return static_cast<std::size_t>(end - p); }
  // Bytes read so far.
  std::size_t Position() const { return static_cast<std::size_t>(p - begin); }
  bool Has(std::size_t n) const { return Left() >= n; }

  bool U8(std::uint8_t& v) {
    if (!Has(1)) return false;
    v = *p++;
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (!Has(2)) return false;
    v = ReadLE16(p);
    p += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (!Has(4)) return false;
    v = ReadLE32(p);
    p += 4;
    return true;
  }
  bool Double(double& v) {
    if (!Has(8)) return false;
    v = ReadLEDouble(p);
    p += 8;
    return true;
  }
  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    p += n;
    return true;
  }
  // The next n bytes as a view, consumed.
  bool Take(std::size_t n, std::string_view& out) {
    if (!Has(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

}  // namespace cv
