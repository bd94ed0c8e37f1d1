// The base floor's shared helpers at their edges: bounded little-endian reads that
// must stop at the end of damaged data, text compares that must not depend on the
// locale (the library sorts and searches its own unit names with them), hexadecimal
// as reports write it, Windows file-name parts, and the PE header walk on garbage.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/DataVersion.h"
#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/PeHeaders.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"

namespace {

// Fields are read least significant byte first: 01 02 becomes 0x0201, and 03 to 06 becomes
// 0x06050403, which leaves the cursor at 6.
TEST(ByteCursor, ReadsLittleEndianAndRefusesFieldsPastTheEnd) {
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x07", 7);
  cv::TByteCursor c(bytes);
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  ASSERT_TRUE(c.U16(a));
  EXPECT_EQ(a, 0x0201u);
  ASSERT_TRUE(c.U32(b));
  EXPECT_EQ(b, 0x06050403u);
  EXPECT_EQ(c.Position(), 6u);
  // One byte left: a wider field fails and leaves the cursor where it was.
  EXPECT_FALSE(c.U16(a));
  EXPECT_FALSE(c.U32(b));
  std::string_view v;
  // Take also fails without moving when 2 bytes are asked for and only 1 is left, so Left still
  // reports 1.
  EXPECT_FALSE(c.Take(2, v));
  EXPECT_EQ(c.Left(), 1u);
  ASSERT_TRUE(c.Take(1, v));
  EXPECT_EQ(v, "\x07");
  // After the last byte the cursor is at the end, so even a one-byte Skip fails.
  EXPECT_FALSE(c.Skip(1));
}

TEST(ByteCursor, WritersAndReadersAgree) {
  std::string out;
  cv::AppendU8(out, 0xAB);
  cv::AppendLE16(out, 0xBEEF);
  cv::AppendLE32(out, 0xDEADBEEF);
  cv::AppendLEDouble(out, -2.5);
  // 1 + 2 + 4 + 8 = 15: the double is written as its 8 bytes, which is why the wider values start
  // at offsets 1, 3 and 7.
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(cv::ReadLE16(out.data() + 1), 0xBEEFu);
  EXPECT_EQ(cv::ReadLE32(out.data() + 3), 0xDEADBEEFu);
  EXPECT_EQ(cv::ReadLEDouble(out.data() + 7), -2.5);
  std::uint8_t buf[4];
  cv::WriteLE32(buf, 0x11223344);
  // The lowest byte, 0x44, comes first and the highest, 0x11, comes last.
  EXPECT_EQ(buf[0], 0x44);
  EXPECT_EQ(buf[3], 0x11);
}

TEST(TextNoCase, FoldsOnlyAsciiLettersAndOrdersByByteValue) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"EAbort", "eabort", 0},
      {"Unit.cpp", "UNIT.CPP", 0},
      {"a", "B", -1},          // folded: a < b
      {"Z", "a", 1},           // folded: z > a (byte order would say Z < a)
      {"ab", "abc", -1},
      {"", "", 0},
      {"\xC4", "\xE4", -1},    // Latin-1 letters are not folded, whatever the locale says
      {"_x", "Ax", -1},        // '_' (0x5F) before 'a' (0x61) once folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const int got = cv::CompareNoCase(c.a, c.b);
    // Only the sign of CompareNoCase is checked, reduced to -1, 0 or 1; EqualNoCase and LessNoCase
    // must agree with it for each pair.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
    EXPECT_EQ(cv::EqualNoCase(c.a, c.b), c.order == 0);
    EXPECT_EQ(cv::LessNoCase(c.a, c.b), c.order < 0);
  }
}

TEST(HexText, UpperCaseAndPaddedToTheWidth) {
  // Hex8 always gives eight upper-case digits, zeros included.
  EXPECT_EQ(cv::Hex8(0), "00000000");
  EXPECT_EQ(cv::Hex8(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(cv::HexText(0xAB, 2), "AB");
  EXPECT_EQ(cv::HexText(0x1ABC, 2), "1ABC");  // never cut
  EXPECT_EQ(cv::HexText(5, 4), "0005");
  // Both values are written as eight hex digits and joined, and MODULE is appended: 0x1F4 gives
  // 000001F4 and 0x400000 gives 00400000.
  EXPECT_EQ(cv::ModuleBlockName(0x1F4, 0x400000), "000001F400400000MODULE");
}

TEST(FileNames, PartsOfWindowsPaths) {
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
    const char* withoutExtension;
  } cases[] = {
      {"C:\\Program Files\\Kalo.exe", "Kalo.exe", "C:\\Program Files\\", "C:\\Program Files\\Kalo"},
      {"C:\\a.b\\c", "c", "C:\\a.b\\", "C:\\a.b\\c"},  // a dot in a folder is no extension
      {"logs/x.cvf", "x.cvf", "logs/", "logs/x"},
      {"D:name.txt", "name.txt", "D:", "D:name"},
      {"plain", "plain", "", "plain"},
      {"", "", "", ""},
  };
  // Both kinds of slash and a drive colon end the folder part, and FolderOf keeps that character;
  // WithoutExtension drops only a dot that comes after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cv::FileNameOf(c.path), c.name);
    EXPECT_EQ(cv::FolderOf(c.path), c.folder);
    EXPECT_EQ(cv::WithoutExtension(c.path), c.withoutExtension);
  }
}

TEST(DataVersion, EarlySixThousandNumbersAreMapped) {
  // 600 and 602 become 6000 and 6002, while 599 and 603 pass through unchanged, and so does the
  // current kDataVersion.
  EXPECT_EQ(cv::NormalizedDataVersion(600), 6000u);
  EXPECT_EQ(cv::NormalizedDataVersion(602), 6002u);
  EXPECT_EQ(cv::NormalizedDataVersion(603), 603u);
  EXPECT_EQ(cv::NormalizedDataVersion(599), 599u);
  EXPECT_EQ(cv::NormalizedDataVersion(cv::kDataVersion), cv::kDataVersion);
}

// ---- PE headers -------------------------------------------------------------------

std::vector<std::uint8_t> MinimalImage() {
  // A 512-byte zero buffer with just enough of a PE32 image: the offset at 0x3C points to the
  // signature at 0x80, the file header follows at 0x84, and the optional header starts at 0x98.
  std::vector<std::uint8_t> b(0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  cv::WriteLE32(&b[0x3C], 0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  cv::WriteLE16(&b[0x84], cv::PeLayout::kMachineI386);
  cv::WriteLE16(&b[0x86], 3);     // sections
  // 0xE0 is 224 bytes: the 96 bytes before the directories plus 16 directories of 8 bytes each.
  cv::WriteLE16(&b[0x94], 0xE0);  // optional header size
  cv::WriteLE16(&b[0x98], cv::PeLayout::kPe32Magic);
  cv::WriteLE32(&b[0x98 + 28], 0x00400000);  // image base
  cv::WriteLE32(&b[0x98 + 56], 0x5000);      // size of image
  // The directories start 96 bytes into the optional header, 8 bytes each, so +96+8 is the second
  // entry, the import directory.
  cv::WriteLE32(&b[0x98 + 92], 16);          // directories
  cv::WriteLE32(&b[0x98 + 96 + 8], 0x1234);  // import directory
  return b;
}

cv::TPeByteReader ReaderOf(const std::vector<std::uint8_t>& b) {
  return [&b](std::uint32_t at, void* out, std::size_t n) {
    // The reader refuses a read past the buffer; it compares n with size - at only after it knows
    // at <= size, so at + n is never computed and cannot overflow.
    if (at > b.size() || n > b.size() - at) return false;
    std::memcpy(out, b.data() + at, n);
    return true;
  };
}

TEST(PeHeaders, ReadsTheFieldsOfAPe32Image) {
  const auto image = MinimalImage();
  cv::TPeHeaders h;
  std::string error;
  ASSERT_TRUE(cv::ReadPeHeaders(ReaderOf(image), h, error)) << error;
  EXPECT_EQ(h.NtOffset, 0x80u);
  EXPECT_EQ(h.SectionCount, 3u);
  EXPECT_EQ(h.ImageBase, 0x00400000u);
  EXPECT_EQ(h.SizeOfImage, 0x5000u);
  EXPECT_EQ(h.DirectoryCount, 16u);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header: 0x80 + 24 + 0xE0 = 0x1B8.
  EXPECT_EQ(h.SectionTable, 0x80u + 24 + 0xE0);
  std::uint32_t rva = 0, size = 0;
  ASSERT_TRUE(cv::ReadDataDirectory(ReaderOf(image), h, cv::PeLayout::kImportDirectory, rva, size));
  EXPECT_EQ(rva, 0x1234u);
  // Index 16 is one past the 16 directories and is refused.
  EXPECT_FALSE(cv::ReadDataDirectory(ReaderOf(image), h, 16, rva, size));
}

TEST(PeHeaders, GarbageIsRefusedWithAReason) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<std::uint8_t>&);
    const char* error;
  } cases[] = {
      {"empty", [](std::vector<std::uint8_t>& b) { b.clear(); }, "no MZ signature"},
      {"no MZ", [](std::vector<std::uint8_t>& b) { b[1] = 'X'; }, "no MZ signature"},
      {"header far out", [](std::vector<std::uint8_t>& b) { cv::WriteLE32(&b[0x3C], 0xFFFFFFF0u); }, "no PE header"},
      {"header cut off", [](std::vector<std::uint8_t>& b) { b.resize(0xA0); }, "no PE header"},
      {"PE32+", [](std::vector<std::uint8_t>& b) { cv::WriteLE16(&b[0x98], 0x20B); }, "not a 32-bit image"},
      {"optional header too small", [](std::vector<std::uint8_t>& b) { cv::WriteLE16(&b[0x94], 95); },
       "not a 32-bit image"},
  };
  // Each case spoils a fresh copy of the minimal image, and the reason must match exactly; 95 is
  // one byte short of the 96 bytes before the directories.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = MinimalImage();
    c.spoil(image);
    cv::TPeHeaders h;
    std::string error;
    EXPECT_FALSE(cv::ReadPeHeaders(ReaderOf(image), h, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(PeHeaders, DirectoriesAreLimitedToWhatTheOptionalHeaderHolds) {
  auto image = MinimalImage();
  // 96 + 8 = 104 bytes hold the fixed part and one directory, so the count is cut to 1 and the
  // import directory, index 1, is refused.
  cv::WriteLE16(&image[0x94], 96 + 8);           // room for one directory only
  cv::WriteLE32(&image[0x98 + 92], 0x7FFFFFFF);  // but claims many
  cv::TPeHeaders h;
  std::string error;
  ASSERT_TRUE(cv::ReadPeHeaders(ReaderOf(image), h, error));
  EXPECT_EQ(h.DirectoryCount, 1u);
  std::uint32_t rva = 0, size = 0;
  EXPECT_FALSE(cv::ReadDataDirectory(ReaderOf(image), h, cv::PeLayout::kImportDirectory, rva, size));
}

// ---- the internal guard --------------------------------------------------------------

std::vector<std::string> g_reported;
// Section and message are joined with '|' so that one string checks both.
void Record(const std::string& section, const std::string& message) { g_reported.push_back(section + "|" + message); }
void Throwing(const std::string&, const std::string&) { throw 1; }

TEST(Guard, NothingEscapesAndTheReporterHearsOfIt) {
  g_reported.clear();
  // SetInternalErrorReporter returns the reporter it replaces; that one is put back at the end so
  // other tests keep it.
  const cv::TInternalErrorReporter previous = cv::SetInternalErrorReporter(&Record);
  bool ran = false;
  cv::Guarded("Unit.Init", [&] { ran = true; });
  cv::Guarded("Unit.Init", [] { throw std::runtime_error("broken"); });
  cv::Guarded("Unit.Done", [] { throw 42; });
  EXPECT_TRUE(ran);
  // A std::exception is reported with its message and any other thrown value as "unknown
  // exception"; the body that ran without a throw reports nothing.
  EXPECT_EQ(g_reported, (std::vector<std::string>{"Unit.Init|broken", "Unit.Done|unknown exception"}));
  // A reporter that fails itself is swallowed too.
  cv::SetInternalErrorReporter(&Throwing);
  cv::Guarded("Unit.Done", [] { throw std::runtime_error("again"); });
  // Restoring the previous reporter returns Throwing, so Throwing stayed installed even after it
  // threw itself.
  EXPECT_EQ(cv::SetInternalErrorReporter(previous), &Throwing);
}

}  // namespace
