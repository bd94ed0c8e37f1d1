// The codecs against their published check values, and the cipher against itself
// and a vector computed by an independent script, so the stored format cannot drift.
#include "ExceptionLog/base/Codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns each byte into two lower-case digits, high nibble first, so 0xAE becomes "ae"; the cipher
// tests compare enciphered bytes through it.
std::string Hex(std::string_view bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // The loop variable is unsigned char, so bytes above 0x7F give a nibble of 8 to 15 rather than
    // a negative index.
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // Each pair is checked in both directions, and its length against Base64EncodedSize; inputs of 1
  // to 6 bytes cover two padding characters, one, and none.
  static constexpr Case kCases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                                    {"foo", "Zm9v"},    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                    {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(cv::Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(cv::Base64Decode(c.encoded), c.plain);
    // For example "fooba" has 5 bytes, which round up to two groups of three, so 8 characters.
    EXPECT_EQ(cv::Base64EncodedSize(std::string_view(c.plain).size()), std::string_view(c.encoded).size());
  }
  // 4 bytes need two groups, the second padded with "==", so 8 characters.
  EXPECT_EQ(cv::Base64EncodedSize(4), 8u);
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Each part is the first n bytes followed by the last n % 7; for n = 37 that is 37 + 2 = 39
  // bytes.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n) + all.substr(256 - n % 7);
    EXPECT_EQ(cv::Base64Decode(cv::Base64Encode(part)), part);
  }
  // The one-line encoder puts no line break even into a long text: 256 bytes give 86 groups, 344
  // characters on one line.
  EXPECT_EQ(cv::Base64Encode(all).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, LengthsThatAreNotMultiplesOfFourDecodeToNothing) {
  // A text whose length is not a multiple of four decodes to the empty string, and so does the
  // empty text.
  for (const char* text : {"Zm9vY", "Z", "Zm", "Zm9", "Zm9vYmFy=", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cv::Base64Decode(text), "");
  }
  // Garbage of a right length decodes to bytes of the announced size, no more.
  EXPECT_EQ(cv::Base64Decode("!!!!").size(), 3u);
  // The size follows from the length and the trailing '=' signs, not from the characters' values:
  // four characters give 3 bytes, and here the padding leaves 1.
  EXPECT_EQ(cv::Base64Decode("====").size(), 1u);
}

TEST(Base64, LinesEqualTheOneLineTextCut) {
  // Every length around a line's edge, for whole-group lines (written in place) and
  // lines that split a group (cut from the one-line text): the same as cutting by hand.
  std::string bytes;
  // i * 37 + 11 wraps around in a char, so the bytes spread over the whole byte range and not just
  // printable text.
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 37 + 11);
  // 4, 76 and 80 are multiples of four, so lines hold whole groups; 6 ends a line in the middle of
  // a group.
  for (std::size_t lineLength : {4u, 76u, 80u, 6u}) {
    // 57 bytes encode to exactly 76 characters and 60 bytes to 80, so 56 to 62 fall on both sides
    // of a line's edge.
    for (std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 59u, 60u, 61u, 62u, 120u, 200u}) {
      SCOPED_TRACE(std::to_string(lineLength) + "/" + std::to_string(n));
      const std::string one = cv::Base64Encode(bytes.substr(0, n));
      std::string cut;
      for (std::size_t at = 0; at < one.size(); at += lineLength) {
        cut += one.substr(at, lineLength);
        // A break follows every full line, including the last one when the text ends exactly on
        // the edge, so 57 bytes at 76 characters end in "\r\n".
        if (one.size() - at >= lineLength) cut += "\r\n";
      }
      // The leading "head" checks that the lines are appended and what the string held is kept.
      std::string out = "head";
      cv::AppendBase64Lines(out, bytes.data(), n, lineLength);
      EXPECT_EQ(out, "head" + cut);
    }
  }
}

TEST(Crc, CheckValues) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789"; the empty input and a null
  // pointer with any length both give 0.
  EXPECT_EQ(cv::Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(cv::Crc32(""), 0u);
  EXPECT_EQ(cv::Crc32(nullptr, 10), 0u);
  EXPECT_EQ(cv::Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(cv::Crc16("123456789"), 0x31C3);
  // The empty input gives 0, so the 16-bit register starts at zero and nothing is XORed into the
  // result.
  EXPECT_EQ(cv::Crc16(""), 0);
  EXPECT_EQ(cv::Crc16("A"), 0x58E5);
}

TEST(Crc, PngCrcFedInTwoCallsEqualsOneCall) {
  // The IEND chunk's CRC over its type alone is a well-known constant.
  EXPECT_EQ(cv::PngCrc32(0, "IEND", 4), 0xAE426082u);
  const std::string type = "IHDR";
  const std::string data("\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00", 13);
  // The first call's result is the seed of the second call, so a chunk's CRC can be fed its type
  // and then its data and still equal one CRC over both.
  const std::uint32_t twoCalls = cv::PngCrc32(cv::PngCrc32(0, type.data(), 4), data.data(), data.size());
  EXPECT_EQ(twoCalls, cv::Crc32(type + data));
  // With seed 0, PngCrc32 over the check string gives the plain CRC-32 check value.
  EXPECT_EQ(cv::PngCrc32(0, "123456789", 9), 0xCBF43926u);
  // A null pointer gives 0 whatever the seed and the length.
  EXPECT_EQ(cv::PngCrc32(1234, nullptr, 3), 0u);
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  static constexpr Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Md5 returns the raw digest and Md5Hex renders it as lower-case hex, which is compared with
    // the expected text.
    EXPECT_EQ(cv::Md5Hex(cv::Md5(c.text)), c.digest);
  }
}

TEST(Md5, PaddingBoundaries) {
  // 55, 56 and 64 bytes sit on the edges of the one- and two-block padding.
  EXPECT_EQ(cv::Md5Hex(cv::Md5(std::string(55, 'a'))), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(cv::Md5Hex(cv::Md5(std::string(56, 'a'))), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(cv::Md5Hex(cv::Md5(std::string(64, 'a'))), "014842d480b571495a4a0363793f7367");
}

TEST(Cipher, RotateLeft) {
  // The top bit wraps around to bit 0, so 0x80000001 becomes 0x00000003.
  EXPECT_EQ(cv::RotateLeft(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(cv::RotateLeft(0x12345678u, 0), 0x12345678u);
  // The count is taken modulo 32: 32 leaves the word unchanged and 36 acts as 4.
  EXPECT_EQ(cv::RotateLeft(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(cv::RotateLeft(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(cv::RotateLeft(0x12345678u, 8), 0x34567812u);
}

TEST(Cipher, KeyIsTheBigEndianMd5OfThePassword) {
  // The four key words are the 16 digest bytes read four at a time, most significant byte first.
  const cv::TCipherKey k = cv::CipherKeyFromPassword("Corvane");
  EXPECT_EQ(k.k[0], 0x280b0823u);
  EXPECT_EQ(k.k[1], 0x61da0ab7u);
  EXPECT_EQ(k.k[2], 0xa29ef5a0u);
  EXPECT_EQ(k.k[3], 0x442abaadu);
}

// Computed by a separate script written from the algorithm's description; pinning it
// keeps the enciphered data that the build tool writes readable.
TEST(Cipher, PinnedVectors) {
  const cv::TCipherKey key = cv::CipherKeyFromPassword("Corvane");
  // 25 bytes of input give 50 hex digits, so the cipher pads nothing and keeps the length.
  EXPECT_EQ(Hex(cv::EncryptBuffer(key, "The quick brown fox jumps")),
            "98c186b46daa037acacd993299147ae8b56cd0fe73e756e469");
  std::uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // EncryptBlock enciphers the 8 bytes in place, and DecryptBlock must bring back 0 to 7.
  cv::EncryptBlock(key, block);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(block), 8)), "2eb569feb618b77e");
  cv::DecryptBlock(key, block);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], i);
}

TEST(Cipher, ThreeBytesUseOnlyTheEncipheredChainingValue) {
  const cv::TCipherKey key = cv::CipherKeyFromPassword("Corvane");
  // The chaining start value is taken as eight 0xFF bytes, enciphered once.
  std::uint8_t chain[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  cv::EncryptBlock(key, chain);
  const std::string cipher = "\x01\x02\x03";
  const std::string plain = cv::DecryptBuffer(key, cipher);
  ASSERT_EQ(plain.size(), 3u);
  // With input shorter than a block, each decrypted byte is the cipher byte XORed with the same
  // position of the enciphered start value; for example byte 0 is 1 ^ chain[0].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<std::uint8_t>(plain[i]), (i + 1) ^ chain[i]);
  EXPECT_EQ(Hex(cv::EncryptBuffer(key, "abc")), "d724ea");
}

TEST(Cipher, EncryptThenDecryptEveryLengthUpTo40) {
  // The passwords include the empty one and one longer than 16 bytes; each gives a key from its
  // digest.
  for (const char* password : {"", "secret", "a much longer password than sixteen bytes"}) {
    const cv::TCipherKey key = cv::CipherKeyFromPassword(password);
    for (std::size_t n = 0; n <= 40; ++n) {
      SCOPED_TRACE(n);
      std::string plain;
      for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 37 + 11);
      const std::string cipher = cv::EncryptBuffer(key, plain);
      // Lengths 0 to 40 cover inputs under one block, exact multiples of 8, and tails after full
      // blocks, and the length is kept in every case.
      ASSERT_EQ(cipher.size(), n);
      if (n != 0) {
        // Only non-empty inputs are checked for a change, since an empty input enciphers to an
        // empty output.
        EXPECT_NE(cipher, plain);
      }
      EXPECT_EQ(cv::DecryptBuffer(key, cipher), plain);
    }
  }
}

TEST(Cipher, WrongKeyDoesNotDecrypt) {
  const std::string cipher = cv::EncryptBuffer(cv::CipherKeyFromPassword("right"), "sixteen byte msg");
  // The same ciphertext under a key from another password must not give back the plaintext.
  EXPECT_NE(cv::DecryptBuffer(cv::CipherKeyFromPassword("wrong"), cipher), "sixteen byte msg");
}

TEST(Cipher, ChainingMakesEqualBlocksDiffer) {
  const std::string cipher = cv::EncryptBuffer(cv::CipherKeyFromPassword("k"), std::string(16, 'x'));
  // The two identical 8-byte blocks of 'x' encipher differently, so the second block's output does
  // not depend on its own bytes alone.
  EXPECT_NE(cipher.substr(0, 8), cipher.substr(8, 8));
}

}  // namespace
