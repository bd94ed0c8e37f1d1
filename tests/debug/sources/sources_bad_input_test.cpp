// Damaged map, JCL and TD32 input: every case is refused (an invalid source, or a
// lookup that finds nothing) without reading past the data or hanging. Run under the
// sanitizers in the host build, where each input sits in a heap block of exactly its
// size, so a read one byte too far is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"
#include "ExceptionLog/debug/symbols/DebugInfoTD32.h"
#include "ExceptionLog/debug/symbols/DebugSourceFactory.h"
#include "tests/debug/sources/SourcesContent.h"
#include "tests/debug/sources/SourcesTestSupport.h"

using namespace cv;
using namespace cvtest;

namespace {

// A copy in a heap block of exactly its size.
struct TExact {
  explicit TExact(std::string_view s) : p(new char[s.size() ? s.size() : 1]), n(s.size()) {
    if (n) std::memcpy(p.get(), s.data(), n);
  }
  std::string_view View() const { return {p.get(), n}; }
  std::unique_ptr<char[]> p;
  std::size_t n;
};

// Every lookup over the whole range the sample covers, and a few far away.
template <class Scanner>
void LookEverywhere(const Scanner& s) {
  std::uint32_t procOffset;
  for (std::uint32_t o : {0u, 1u, 0x10u, 0x44u, 0x84u, 0x150u, 0x27Fu, 0x280u, 0x400u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    (void)s.ModuleNameFromAddr(o);
    (void)s.ProcNameFromAddr(o, procOffset);
    (void)s.LineNumberFromAddr(o);
    (void)s.SourceNameFromAddr(o);
  }
}

// ---- JCL -----------------------------------------------------------------------------

// A block from raw tables (units, source names, symbols, lines, words), no checksum.
std::string JclBlock(const std::string& units, const std::string& sources, const std::string& symbols,
                     const std::string& lines, const std::string& words) {
  std::string b = "JDBG";
  b.push_back(1);
  std::uint32_t at = JclLayout::kHeaderSize;
  for (const std::string* t : {&units, &sources, &symbols, &lines, &words}) {
    AppendLE32(b, at);
    at += static_cast<std::uint32_t>(t->size());
  }
  AppendLE32(b, 0);
  AppendLE32(b, 0);
  b.push_back(0);
  b += units + sources + symbols + lines + words;
  while (b.size() % 4) b.push_back('\0');
  return b;
}
const std::string kEnd = "\xFF\xFF\xFF\xFF\x07";
const std::string kEmpty = kEnd;

// The units table after every other part, so nothing but padding and the end of the
// block follows it.
std::string JclBlockUnitsLast(const std::string& units) {
  std::string b = JclBlock(kEmpty, kEmpty, kEmpty, kEmpty, "");
  const auto unitsAt = static_cast<std::uint32_t>(b.size());
  WriteLE32(&b[5], unitsAt);
  WriteLE32(&b[21], JclLayout::kHeaderSize);  // words: anywhere inside
  b += units;
  while (b.size() % 4) b.push_back('\0');
  return b;
}
// "Ab" packed: codes 11, 38, 0.
const std::string kWordAb = std::string("\x8B\x09\x00", 3);

struct JclCase {
  const char* What;
  std::function<std::string()> Make;
};

TEST(DebugSourcesBadInput, DamagedJclBlocksAreInvalid) {
  const std::string good = WriteJclBlock(SampleContent());
  const auto patched = [good](std::size_t at, std::uint32_t v) {
    std::string b = good;
    WriteLE32(&b[at], v);
    return b;
  };
  const JclCase cases[] = {
      {"a block of 34 bytes", [good] { return good.substr(0, 34); }},
      {"a size that is not a multiple of 4",
       [] { return WriteJclBlock(SampleContent(), false) + std::string(1, '\0'); }},
      {"no signature", [good] { return "JDBX" + good.substr(4); }},
      {"version 2", [good] { std::string b = good; b[4] = 2; return b; }},
      {"a wrong checksum", [good] { std::string b = good; b[b.size() - 1] ^= 1; return b; }},
      {"a checksum one off", [good] { std::string b = good; b[29] ^= 1; return b; }},
      {"units table past the end", [patched, good] { return patched(5, static_cast<std::uint32_t>(good.size())); }},
      {"source names past the end", [patched] { return patched(9, 0xFFFFFFFF); }},
      {"symbols past the end", [patched] { return patched(13, 0x80000000); }},
      {"lines past the end", [patched, good] { return patched(17, static_cast<std::uint32_t>(good.size()) + 4); }},
      {"words past the end", [patched] { return patched(21, 0xFFFFFFF0); }},
      {"module name past the end", [patched] { return patched(25, 0x7FFFFFFF); }},
      {"a table without its end", [] { return JclBlockUnitsLast(std::string("\x01\x01", 2)); }},
      {"a six-byte integer", [] { return JclBlock("\x80\x80\x80\x80\x80" + std::string(1, '\0') + kEnd, kEmpty, kEmpty, kEmpty, kWordAb); }},
      {"an integer of more than 32 bits", [] { return JclBlock("\xFF\xFF\xFF\xFF\x1F\x01" + kEnd, kEmpty, kEmpty, kEmpty, kWordAb); }},
      {"addresses going down",
       [] { return JclBlock("\x10\x01\xFF\xFF\xFF\xFF\x0F\x00" + kEnd, kEmpty, kEmpty, kEmpty, kWordAb); }},
  };
  for (const JclCase& c : cases) {
    const TExact block(c.Make());
    const TCVBinDebugScanner s(block.View());
    EXPECT_FALSE(s.ValidFormat()) << c.What;
    LookEverywhere(s);
  }
  // The hand-made table builder itself gives a valid block.
  const TExact ok(JclBlock(std::string("\x01\x01", 2) + kEnd, kEmpty, kEmpty, kEmpty, kWordAb));
  const TCVBinDebugScanner s(ok.View());
  ASSERT_TRUE(s.ValidFormat());
  EXPECT_EQ(s.ModuleNameFromAddr(1), "Ab");
}

TEST(DebugSourcesBadInput, JclNamesOutsideTheBlockFindNothing) {
  // Header 34 + units 7 + three empty tables 15 + words 4: the words end the block.
  struct Case {
    const char* What;
    std::string Units, Words;
  } const cases[] = {
      {"a reference past the words", std::string("\x00\x7F", 2) + kEnd, "\x8B\x09\x00\x00"},
      {"packed text without its end", std::string("\x00\x01", 2) + kEnd, "\xFF\xFF\xFF\xFF"},
      {"masked text without its zero", std::string("\x00\x01", 2) + kEnd, "\x01\x41\x42\x43"},
      {"\"@\" and packed text without its end", std::string("\x00\x01", 2) + kEnd, "\x02\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    const std::string b = JclBlock(c.Units, kEmpty, kEmpty, kEmpty, c.Words);
    ASSERT_EQ(b.size(), 60u) << c.What;
    const TExact block(b);
    const TCVBinDebugScanner s(block.View());
    ASSERT_TRUE(s.ValidFormat()) << c.What;
    EXPECT_EQ(s.ModuleNameFromAddr(0), "") << c.What;
    const auto source = CreateDebugInfoSource(
        TDebugSourceKind::Jedy, TestModule({{"C:\\Program Files\\Sample\\sample.jdbg", b}}));
    TDebugSourceLocation loc;
    EXPECT_FALSE(source->GetLocationInfo(kCodeStart, loc)) << c.What;
  }
}

// ---- TD32 ----------------------------------------------------------------------------

// The offset of the directory and of the first record of a type in a written block.
std::uint32_t DirectoryOf(const std::string& td) { return ReadLE32(td.data() + 4); }
std::size_t FindBytes(const std::string& td, std::string_view bytes) { return td.find(bytes); }

TEST(DebugSourcesBadInput, DamagedTD32DataIsInvalid) {
  const std::string good = WriteTD32(SampleContent());
  const std::uint32_t dir = DirectoryOf(good);
  const auto set16 = [good](std::size_t at, std::uint16_t v) {
    std::string b = good;
    WriteLE16(&b[at], v);
    return b;
  };
  const auto set32 = [good](std::size_t at, std::uint32_t v) {
    std::string b = good;
    WriteLE32(&b[at], v);
    return b;
  };
  const std::size_t firstEntry = dir + 16;
  const std::size_t proc = FindBytes(good, std::string("\x2A\x00\x05\x02", 4));
  const std::size_t names = ReadLE32(good.data() + firstEntry + 12 * (3 * 3) + 4);  // the names subsection
  struct Case {
    const char* What;
    std::string Data;
  } const cases[] = {
      {"eight bytes", good.substr(good.size() - 8)},
      {"no trailer", good + "xxxx"},
      {"a trailer length past the start", set32(good.size() - 4, static_cast<std::uint32_t>(good.size()) + 1)},
      {"a trailer length below 8", set32(good.size() - 4, 4)},
      {"no leading signature", "FB08" + good.substr(4)},
      {"the directory past the end", set32(4, static_cast<std::uint32_t>(good.size()))},
      {"the directory at the very end", set32(4, static_cast<std::uint32_t>(good.size()) - 8)},
      {"an entry size of 11", set16(dir + 2, 11)},
      {"a header shorter than 16", set16(dir, 12)},
      {"more entries than fit", set32(dir + 4, 0x10000000)},
      {"a directory chain that points to itself", set32(dir + 8, dir)},
      {"a subsection past the end", set32(firstEntry + 4, 0xFFFFFFF0)},
      {"a subsection longer than the data", set32(firstEntry + 8, 0x7FFFFFFF)},
      {"a module with more segments than its subsection", set16(8 + 4, 200)},
      {"a procedure record too short for its fields", set16(proc, 30)},
      {"a symbol record without a type", set16(proc, 1)},
      {"a symbol record past its subsection", set16(proc, 0xFFF0)},
      {"more names than there are", set32(names, 0x7FFFFFFF)},
      {"a name without its zero byte", set16(names + 4, 0x7F)},
  };
  for (const Case& c : cases) {
    const TExact data(c.Data);
    const TCVTD32InfoScanner s(data.View());
    EXPECT_FALSE(s.Valid()) << c.What;
    LookEverywhere(s);
  }
  // A chain of two directories that leads back to the first.
  std::string twice = good;
  const std::uint32_t second = static_cast<std::uint32_t>(twice.size()) - 8;
  twice.insert(second, good.substr(dir, good.size() - 8 - dir));
  WriteLE32(&twice[dir + 8], second);
  WriteLE32(&twice[second + 8], dir);
  WriteLE32(&twice[twice.size() - 4], static_cast<std::uint32_t>(twice.size()));
  EXPECT_FALSE(TCVTD32InfoScanner(TExact(twice).View()).Valid());
  // With the second directory last, the same data is fine.
  WriteLE32(&twice[second + 8], 0);
  EXPECT_TRUE(TCVTD32InfoScanner(TExact(twice).View()).Valid());
}

// ---- maps ----------------------------------------------------------------------------

TEST(DebugSourcesBadInput, MapsWithoutCodeRowsOrWithDamagedRows) {
  struct Case {
    const char* What;
    std::string Text;
    bool Valid;
  } const cases[] = {
      {"empty", "", false},
      {"no detailed segments", "Start Length Name Class\n 0001:00000000 00000010H .text CODE\n", false},
      {"only a data segment", "Detailed map of segments\n 0002:00000000 00000010 C=DATA M=Main\n", false},
      {"a code row without M=", "Detailed map of segments\n 0001:00000000 00000010 C=CODE S=.text\n", false},
      {"a code row without C=", "Detailed map of segments\n 0001:00000000 00000010 M=Main\n", false},
      {"an offset of nine digits", "Detailed map of segments\n 0001:100000000 00000010 C=CODE M=Main\n", false},
      {"an end past 32 bits", "Detailed map of segments\n 0001:FFFFFFF0 00000020 C=CODE M=Main\n", false},
      {"a header as the last line", "Detailed map of segments", false},
      {"a code row", "Detailed map of segments\n 0001:00000000 00000010 C=CODE M=Main\n", true},
  };
  for (const Case& c : cases) {
    const TCVMapScanner s(c.Text);
    EXPECT_EQ(s.HasCodeSegment(), c.Valid) << c.What;
    LookEverywhere(s);
  }
  // Damaged line pairs are skipped; the good ones around them stay.
  const TCVMapScanner s(
      "Detailed map of segments\n 0001:00000000 00000100 C=CODE M=Main\n"
      "Address Publics by Value\n 0001:00000000 Main.Go\n\n"
      "Line numbers for Main(Main.pas) segment .text\n"
      "   10 0001:00000000   99999999999 0001:00000008\n   12 0001:00000010   13 0003:00000020   14 0001:00000030\n");
  EXPECT_EQ(s.LineNumberFromAddr(0x08), 10);
  EXPECT_EQ(s.LineNumberFromAddr(0x24), 12);  // the pair of segment 3 is not a code line
  EXPECT_EQ(s.LineNumberFromAddr(0x30), 14);
  EXPECT_EQ(s.LinesRejected(), 1u);
}

// ---- every valid input cut at every length --------------------------------------------

TEST(DebugSourcesBadInput, EveryInputCutShortIsRefusedOrReadSafely) {
  const std::string dir = std::string(CV_TEST_DATA_DIR) + "/debugsources/";
  const std::string jcl[] = {WriteJclBlock(SampleContent()), ReadHexFixture(dir + "hand.jdbg.hex")};
  const std::string td32[] = {WriteTD32(SampleContent()), ReadHexFixture(dir + "hand.tds.hex")};
  for (const std::string& full : jcl) {
    ASSERT_TRUE(TCVBinDebugScanner(full).ValidFormat());
    for (std::size_t n = 0; n < full.size(); ++n) {
      const TExact cut(std::string_view(full).substr(0, n));
      const TCVBinDebugScanner s(cut.View());
      // Only a cut of zero bytes (padding, a name's last zero) keeps the sum and the tables.
      const bool zerosCut = full.find_first_not_of('\0', n) == std::string::npos;
      if (!zerosCut) {
        EXPECT_FALSE(s.ValidFormat()) << "JCL cut at " << n;
      }
      LookEverywhere(s);
    }
  }
  for (const std::string& full : td32) {
    ASSERT_TRUE(TCVTD32InfoScanner(full).Valid());
    for (std::size_t n = 0; n < full.size(); ++n) {
      const TExact cut(std::string_view(full).substr(0, n));
      const TCVTD32InfoScanner s(cut.View());
      EXPECT_FALSE(s.Valid()) << "TD32 cut at " << n;
      LookEverywhere(s);
    }
  }
  // A map is text: cut anywhere it may still hold rows, but is read safely.
  for (const std::string& full : {WriteMapFile(SampleContent()), [&] {
         std::ifstream f(dir + "hand.map", std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(f), {});
       }()}) {
    for (std::size_t n = 0; n < full.size(); ++n) LookEverywhere(TCVMapScanner(full.substr(0, n)));
  }
}

}  // namespace
