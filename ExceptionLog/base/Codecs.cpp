/*
 * Implements the byte codecs declared in the header as free functions over caller buffers. Base64
 * encoding writes through one shared group encoder into text sized in advance. The CRC and MD5
 * routines run table or block loops over the input. The cipher chains the blocks of a buffer in
 * place. The lookup tables for both CRC-32 variants and for CRC-16 are function-local statics
 * built on first call. The string overloads of the cipher copy their input and call the pointer
 * forms, so output length matches input length.
 */
#include "ExceptionLog/base/Codecs.h"

#include <algorithm>
#include <cstring>

namespace cv {

// ---- Base64 ------------------------------------------------------------------------

namespace {
// The index is the 6-bit value; B64Value maps each character back to the same index, so encoder
// and decoder agree.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint8_t B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;  // "=" and stray characters contribute zero bits
}
}  // namespace

// Each started group of three bytes costs four characters: n = 4 gives 4 + 4 = 8, n = 3 gives 4, n
// = 0 gives 0.
std::size_t Base64EncodedSize(std::size_t n) {
  return 4 * (n / 3) + (n % 3 != 0 ? 4 : 0);
}

namespace {

// Encodes whole groups of three bytes and the padded rest to o; returns the end.
char* EncodeBase64To(char* o, const std::uint8_t* p, std::size_t len) {
  std::size_t i = 0;
  // Each full group packs three bytes, first byte highest, into 24 bits and emits four 6-bit
  // indices from the top down.
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". Missing
  // bytes are zero in v, so the byte 0x41 alone becomes "QQ==".
  const std::size_t rest = len - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kB64[(v >> 18) & 63];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o;
}

}  // namespace

std::string Base64Encode(const void* data, std::size_t len) {
  std::string out;
  // Null or empty input returns the empty string before anything is sized or encoded.
  if (data == nullptr || len == 0) return out;
  // Written through a pointer into the sized text: a megabyte attachment is encoded
  // for every message, so the per-character append showed in the mail figures.
  out.resize(Base64EncodedSize(len));
  EncodeBase64To(out.data(), static_cast<const std::uint8_t*>(data), len);
  return out;
}

void AppendBase64Lines(std::string& out, const void* data, std::size_t len, std::size_t lineLength) {
  // Empty or null input appends nothing here, since the encoded text is empty and the loop never
  // runs; lineLength 0 appends the whole text once with no CR LF.
  if (data == nullptr || len == 0 || lineLength == 0 || lineLength % 4 != 0) {
    // Lines that do not hold whole groups are cut from the one-line text.
    const std::string text = Base64Encode(data, len);
    for (std::size_t at = 0; at < text.size(); at += lineLength == 0 ? text.size() : lineLength) {
      const std::size_t n = lineLength == 0 ? text.size() : std::min(lineLength, text.size() - at);
      out.append(text, at, n);
      // Only a chunk of exactly lineLength gets CR LF, so a shorter last chunk ends bare.
      if (lineLength != 0 && n == lineLength) out += "\r\n";
    }
    return;
  }
  // The output is sized once: the encoded characters plus two per full line. A padded tail that
  // reaches lineLength counts as a full line here and gets its CR LF below, so the buffer is
  // filled exactly.
  const std::size_t encoded = Base64EncodedSize(len);
  const std::size_t fullLines = encoded / lineLength;
  const std::size_t at = out.size();
  out.resize(at + encoded + 2 * fullLines);
  char* o = out.data() + at;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // lineLength 76 gives 57 bytes per line. With len 113 the loop writes one line, and the 56-byte
  // rest encodes to 76 characters, a full line that gets CR LF below: 152 characters plus 4.
  const std::size_t bytesPerLine = lineLength / 4 * 3;
  for (; len >= bytesPerLine; p += bytesPerLine, len -= bytesPerLine) {
    o = EncodeBase64To(o, p, bytesPerLine);
    *o++ = '\r';
    *o++ = '\n';
  }
  // The rest; padded, it may still fill a whole line.
  o = EncodeBase64To(o, p, len);
  // len 0 here means the input was a whole number of lines, and nothing is left to write or
  // terminate.
  if (len != 0 && Base64EncodedSize(len) == lineLength) {
    *o++ = '\r';
    *o++ = '\n';
  }
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0) return out;
  std::size_t outLen = n / 4 * 3;
  // The second-to-last character is checked first: with "==" both it and the last are "=", and two
  // bytes are dropped. "QQ==" gives 3 - 2 = 1 byte.
  if (text[n - 2] == '=')
    outLen -= 2;
  else if (text[n - 1] == '=')
    outLen -= 1;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < n; i += 4) {
    // Each group of four characters yields 24 bits, emitted as three bytes, high byte first.
    // Padding contributes zeros, which the final resize cuts off.
    const std::uint32_t v = (std::uint32_t{B64Value(static_cast<unsigned char>(text[i]))} << 18) |
                            (std::uint32_t{B64Value(static_cast<unsigned char>(text[i + 1]))} << 12) |
                            (std::uint32_t{B64Value(static_cast<unsigned char>(text[i + 2]))} << 6) |
                            B64Value(static_cast<unsigned char>(text[i + 3]));
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  out.resize(outLen);
  return out;
}

// ---- CRC-32 ------------------------------------------------------------------------
//
// Two tables of the same CRC: the hashing one is built from the generator's list of
// exponents, the PNG one straight from the reflected constant. They are built on
// first use; building is idempotent, so a race between threads only repeats work.

namespace {

// The array is wrapped in a struct so a table can be returned by value and initialise a static in
// one expression.
struct TCrcTable {
  std::uint32_t v[256];
};

// Bitwise reflected CRC: each byte value is shifted right eight times, and poly is folded in
// whenever the dropped low bit is 1.
TCrcTable MakeReflectedTable(std::uint32_t poly) {
  TCrcTable t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (poly ^ (c >> 1)) : (c >> 1);
    t.v[n] = c;
  }
  return t;
}

const TCrcTable& HashTable() {
  static const TCrcTable table = [] {
    static constexpr int kExponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    std::uint32_t poly = 0;  // reflected: exponent e is bit 31 - e
    // Exponent 0 sets bit 31 and exponent 26 sets bit 5; the fourteen exponents give 0xEDB88320,
    // the constant PngTable uses.
    for (int e : kExponents) poly |= 1u << (31 - e);
    return MakeReflectedTable(poly);
  }();
  return table;
}

const TCrcTable& PngTable() {
  static const TCrcTable table = MakeReflectedTable(0xEDB88320u);
  return table;
}

std::uint32_t CrcUpdate(const TCrcTable& t, std::uint32_t c, const std::uint8_t* p, std::size_t len) {
  // Reflected update: the low byte of the register, XOR-ed with the input byte, selects the entry
  // that is folded into the register shifted right by one byte.
  for (std::size_t i = 0; i < len; ++i) c = t.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t len) {
  // Null gives 0 before any table is built; a non-null empty buffer also gives 0, as ~0xFFFFFFFF.
  if (data == nullptr) return 0;
  return ~CrcUpdate(HashTable(), 0xFFFFFFFFu, static_cast<const std::uint8_t*>(data), len);
}

std::uint32_t PngCrc32(std::uint32_t running, const void* data, std::size_t len) {
  if (data == nullptr) return 0;
  // Complementing running undoes the previous call's final complement and restores the raw
  // register, so pieces chain; running 0 starts from all ones, like Crc32.
  return ~CrcUpdate(PngTable(), ~running, static_cast<const std::uint8_t*>(data), len);
}

// ---- CRC-16/XMODEM -----------------------------------------------------------------

std::uint16_t Crc16(std::string_view text) {
  // MSB-first table: each entry is byte n placed in the top of the 16-bit register and divided
  // bitwise by 0x1021.
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
      unsigned c = n << 8;
      for (int k = 0; k < 8; ++k) c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
      t[n] = static_cast<std::uint16_t>(c & 0xFFFFu);
    }
    return t;
  }();
  std::uint16_t v = 0;
  // The top byte of v, XOR-ed with the input byte, indexes the table; v shifts left one byte,
  // truncated to 16 bits.
  for (unsigned char b : text)
    v = static_cast<std::uint16_t>(table[((v >> 8) ^ b) & 0xFF] ^ static_cast<std::uint16_t>(v << 8));
  return v;
}

// ---- MD5 (RFC 1321) ----------------------------------------------------------------

namespace {

// The four chaining words start at the RFC 1321 initial values and accumulate each block's result.
struct TMd5State {
  std::uint32_t a = 0x67452301u, b = 0xEFCDAB89u, c = 0x98BADCFEu, d = 0x10325476u;
};

void Md5Block(TMd5State& s, const std::uint8_t* blk) {
  static constexpr std::uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr unsigned R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::uint32_t m[16];
  // The 64-byte block is read as sixteen little-endian words.
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t{blk[i * 4]} | (std::uint32_t{blk[i * 4 + 1]} << 8) |
           (std::uint32_t{blk[i * 4 + 2]} << 16) | (std::uint32_t{blk[i * 4 + 3]} << 24);
  std::uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  // Four rounds of 16 steps, each round with its own mixing function f and message-word order g; R
  // gives the rotation for each step.
  for (unsigned i = 0; i < 64; ++i) {
    std::uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The words shift one place each step (a takes old d, d old c, c old b); only b gets the newly
    // mixed value.
    const std::uint32_t t = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + K[i] + m[g], R[i]);
    a = t;
  }
  // Adding, not replacing, carries this block's result forward into the next.
  s.a += a;
  s.b += b;
  s.c += c;
  s.d += d;
}

}  // namespace

TMd5Digest Md5(const void* data, std::size_t len) {
  TMd5State s;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (p == nullptr) len = 0;
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) Md5Block(s, p + i);
  // Room for two blocks: the 0x80 byte plus the 8-byte length do not fit after a rest of 56 or
  // more.
  std::uint8_t tail[128] = {};
  const std::size_t rest = len - i;
  if (rest != 0) std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // A rest of 55 puts 0x80 at 55 and the length at 56..63 in one block; a rest of 56 puts 0x80 at
  // 56 and the length at 120..127, so it needs two.
  const std::size_t tailLen = rest < 56 ? 64 : 128;
  // The length in bits, stored little-endian in the last eight bytes of the tail; the
  // multiplication wraps modulo 2^64.
  const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8u;
  for (int k = 0; k < 8; ++k) tail[tailLen - 8 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  Md5Block(s, tail);
  if (tailLen == 128) Md5Block(s, tail + 64);
  TMd5Digest out{};
  const std::uint32_t w[4] = {s.a, s.b, s.c, s.d};
  // The digest is a, b, c, d in turn, each written low byte first.
  for (int k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>(w[k / 4] >> (8 * (k % 4)));
  return out;
}

std::string Md5Hex(const TMd5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : digest) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// ---- Block cipher ------------------------------------------------------------------

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;

std::uint32_t LoadBE(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void StoreBE(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}


}  // namespace

TCipherKey CipherKeyFromPassword(std::string_view password) {
  // The 16 digest bytes become k[0] from bytes 0..3 through k[3] from bytes 12..15, each read
  // big-endian.
  const TMd5Digest d = Md5(password.data(), password.size());
  TCipherKey k;
  for (int i = 0; i < 4; ++i) k.k[i] = LoadBE(d.data() + 4 * i);
  return k;
}

// The round adds the three terms (not the exclusive-or of the published TEA round);
// data written by the build tool depends on exactly this order.
void EncryptBlock(const TCipherKey& key, std::uint8_t block[8]) {
  std::uint32_t a = LoadBE(block), b = LoadBE(block + 4), sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += kDelta;
    a += (b << 4) + (b ^ key.k[0]) + ((b >> 5) ^ sum) + key.k[1];
    b += (a << 4) + (a ^ key.k[2]) + ((a >> 5) ^ sum) + key.k[3];
  }
  StoreBE(block, a);
  StoreBE(block + 4, b);
}

void DecryptBlock(const TCipherKey& key, std::uint8_t block[8]) {
  // 0xC6EF3720 is 32 * 0x9E3779B9 modulo 2^32, the sum EncryptBlock ends with. The cycles run
  // backward, undoing b before a and lowering sum after each cycle.
  std::uint32_t a = LoadBE(block), b = LoadBE(block + 4), sum = 0xC6EF3720u;
  for (int i = 0; i < 32; ++i) {
    b -= (a << 4) + (a ^ key.k[2]) + ((a >> 5) ^ sum) + key.k[3];
    a -= (b << 4) + (b ^ key.k[0]) + ((b >> 5) ^ sum) + key.k[1];
    sum -= kDelta;
  }
  StoreBE(block, a);
  StoreBE(block + 4, b);
}

void EncryptBuffer(const TCipherKey& key, std::uint8_t* data, std::size_t len) {
  if (data == nullptr) return;
  std::uint8_t chain[8];
  // The first chaining value is eight 0xFF bytes; DecryptBuffer must start from the same bytes.
  std::memset(chain, 0xFF, sizeof chain);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    // Each block is XOR-ed with the previous ciphertext block (or the initial bytes) and
    // enciphered in place; that ciphertext then becomes the next chaining value.
    for (int k = 0; k < 8; ++k) data[i + k] ^= chain[k];
    EncryptBlock(key, data + i);
    std::memcpy(chain, data + i, 8);
  }
  // A short tail is XOR-ed with the enciphered chaining value, so its length is kept. len 13 gives
  // one full block and a 5-byte tail; len 5 gives only a tail, masked by the enciphered 0xFF
  // block.
  if (i < len) {
    EncryptBlock(key, chain);
    for (std::size_t k = 0; i + k < len; ++k) data[i + k] ^= chain[k];
  }
}

void DecryptBuffer(const TCipherKey& key, std::uint8_t* data, std::size_t len) {
  if (data == nullptr) return;
  std::uint8_t chain[8];
  std::memset(chain, 0xFF, sizeof chain);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint8_t cipher[8];
    // The ciphertext is kept before it is deciphered in place, because it is the chaining value
    // for the next block.
    std::memcpy(cipher, data + i, 8);
    DecryptBlock(key, data + i);
    for (int k = 0; k < 8; ++k) data[i + k] ^= chain[k];
    std::memcpy(chain, cipher, 8);
  }
  if (i < len) {
    // The tail was masked, not block-enciphered, so decryption enciphers the same chaining value
    // (the last ciphertext block) to rebuild the mask.
    EncryptBlock(key, chain);
    for (std::size_t k = 0; i + k < len; ++k) data[i + k] ^= chain[k];
  }
}

std::string DecryptBuffer(const TCipherKey& key, std::string_view cipher) {
  std::string out(cipher);
  DecryptBuffer(key, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

std::string EncryptBuffer(const TCipherKey& key, std::string_view plain) {
  std::string out(plain);
  EncryptBuffer(key, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

}  // namespace cv
