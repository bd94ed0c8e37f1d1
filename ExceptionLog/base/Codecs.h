// Small self-contained byte codecs shared by the whole library: Base64 for mail and
// HTTP authentication, CRC-32 (hashing and PNG chunks), CRC-16/XMODEM (the bug
// identifier), MD5 (key derivation only) and the library's own 64-bit block cipher.
//
// Portable: no platform headers, no state between calls. Every routine is safe for
// any input, including empty and null buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// ---- Base64 (RFC 4648 alphabet, "=" padding, one line) ----------------------------

// Length of the Base64 text for n bytes: 4 * ceil(n / 3).
std::size_t Base64EncodedSize(std::size_t n);

std::string Base64Encode(const void* data, std::size_t len);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

// Appends the Base64 text of the bytes to out cut into lines of lineLength characters,
// each full line followed by CR LF (a last shorter line gets none): how mail carries
// an attachment, written in place without a second copy of the text.
void AppendBase64Lines(std::string& out, const void* data, std::size_t len, std::size_t lineLength);

// Decodes a text whose length is a multiple of 4; any other length (and the empty
// text) gives an empty result. Characters outside the alphabet count as zero bits,
// the output is never longer than three bytes per four characters.
std::string Base64Decode(std::string_view text);

// ---- CRCs --------------------------------------------------------------------------

// CRC-32 of ISO-HDLC (zlib, PNG): reflected 0xEDB88320, initial all ones, final
// complement. Crc32("123456789") == 0xCBF43926. A null buffer gives 0.
std::uint32_t Crc32(const void* data, std::size_t len);
inline std::uint32_t Crc32(std::string_view bytes) { return Crc32(bytes.data(), bytes.size()); }

// The same CRC, fed in pieces like zlib's crc32(): pass 0 for the first piece and
// the previous result for the next ones, so a PNG chunk's type and data can be fed
// in two calls: PngCrc32(PngCrc32(0, type, 4), data, n). A null buffer gives 0.
std::uint32_t PngCrc32(std::uint32_t running, const void* data, std::size_t len);

// CRC-16/XMODEM: polynomial 0x1021, not reflected, initial 0, no final complement.
// Crc16("123456789") == 0x31C3; Crc16("") == 0.
std::uint16_t Crc16(std::string_view text);

// ---- MD5 (RFC 1321) ----------------------------------------------------------------

using TMd5Digest = std::array<std::uint8_t, 16>;
TMd5Digest Md5(const void* data, std::size_t len);
inline TMd5Digest Md5(std::string_view bytes) { return Md5(bytes.data(), bytes.size()); }
// Lower-case hexadecimal form of a digest (32 characters).
std::string Md5Hex(const TMd5Digest& digest);

// ---- The library's block cipher --------------------------------------------------
//
// 64-bit blocks (two big-endian words), 128-bit key, 32 cycles, delta 0x9E3779B9.
// Buffers are chained: the chaining value starts as eight 0xFF bytes; each full
// block is XOR-ed with the previous ciphertext block (the chaining value) and
// enciphered; a tail shorter than 8 bytes is XOR-ed with the enciphered chaining
// value. Output length always equals input length.

struct TCipherKey {
  std::uint32_t k[4] = {0, 0, 0, 0};
};

// The key of a password: its MD5 digest read as four big-endian words.
TCipherKey CipherKeyFromPassword(std::string_view password);

// One block, in place (words A = block[0..3], B = block[4..7], big-endian).
void EncryptBlock(const TCipherKey& key, std::uint8_t block[8]);
void DecryptBlock(const TCipherKey& key, std::uint8_t block[8]);

// Whole buffers in place with an explicit key (for tools that write enciphered data).
void EncryptBuffer(const TCipherKey& key, std::uint8_t* data, std::size_t len);
void DecryptBuffer(const TCipherKey& key, std::uint8_t* data, std::size_t len);

// The same on texts: DecryptBuffer(key, EncryptBuffer(key, x)) == x.
std::string DecryptBuffer(const TCipherKey& key, std::string_view cipher);
std::string EncryptBuffer(const TCipherKey& key, std::string_view plain);

// value rotated left by count mod 32.
constexpr std::uint32_t RotateLeft(std::uint32_t value, unsigned count) {
  count &= 31u;
  return count == 0 ? value : static_cast<std::uint32_t>((value << count) | (value >> (32u - count)));
}

}  // namespace cv
