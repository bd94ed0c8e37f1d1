// The Format tester's paper lists without a window: the field helpers, the tag
// table, the line forms of names and tags, and the listing of a driver's papers.
#include "app/PaperFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(FieldHelpers, FieldCountAndFieldAtOverATable) {
  struct Case {
    const char* text;
    int index;
    const char* field;
    int count;
  };
  const Case cases[] = {
      {"", 0, "", 1},                 // empty text: one (empty) field
      {"", 1, "", 1},                 // ... but FieldAt of an empty text is empty
      {"A,B", 0, "", 2},              // index below 1
      {"A,B", -5, "", 2},
      {"A,B", 1, "A", 2},
      {"A,B", 2, "B", 2},
      {"A,B", 3, "", 2},              // fewer fields than the index
      {"ABC", 1, "ABC", 1},           // no separator: the whole text
      {"ABC", 2, "", 1},
      {"A,B,", 2, "B", 3},            // trailing separator: a last, empty field
      {"A,B,", 3, "", 3},
      {"A,B,", 4, "", 3},
      {",A", 1, "", 2},               // leading separator: an empty first field
      {",A", 2, "A", 2},
      {"A,,C", 2, "", 3},             // empty field in the middle
      {"A,,C", 3, "C", 3},
      {",", 1, "", 2},
      {",", 2, "", 2},
      {"LONGER FIELD,X", 1, "LONGER FIELD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" index " + std::to_string(c.index));
    EXPECT_EQ(FieldAt(c.index, c.text, ','), c.field);
    EXPECT_EQ(FieldCount(c.text, ','), c.count);
  }
}

TEST(FieldHelpers, OtherSeparatorsAreOrdinaryCharacters) {
  EXPECT_EQ(FieldCount("A;B,C", ';'), 2);
  EXPECT_EQ(FieldAt(2, "A;B,C", ';'), "B,C");
  EXPECT_EQ(FieldAt(2, "A;B,C", ','), "C");
}

// The tag table read field by field, against the table by id written separately:
// a lost or doubled comma shifts every tag after it.
TEST(PaperFormatsTable, EveryIdHasItsTag) {
  static const std::array<const char*, 69> by_id = {
      "LETTER", "LETTERSMALL", "TABLOID", "LEDGER", "LEGAL", "STATEMENT", "EXECUTIVE", "A3", "A4", "A4SMALL",
      "A5", "B4", "B5", "FOLIO", "QUARTO", "10X14", "11X17", "NOTE", "ENV_9", "ENV_10",
      "ENV_11", "ENV_12", "ENV_14", "CSHEET", "DSHEET", "ESHEET", "ENV_DL", "ENV_C5", "ENV_C3", "ENV_C4",
      "ENV_C6", "ENV_C65", "ENV_B4", "ENV_B5", "ENV_B6", "ENV_ITALY", "ENV_MONARCH", "ENV_PERSONAL", "FANFOLD_US",
      "FANFOLD_STD_GERMAN",
      "FANFOLD_LGL_GERMAN", "ISO_B4", "JAPANESE_POSTCARD", "X11", "10X11", "15X11", "ENV_INVITE", "RESERVED_48",
      "RESERVED_49", "LETTER_EXTRA",
      "LEGAL_EXTRA", "TABLOID_EXTRA", "A4_EXTRA", "LETTER_TRANSVERSE", "A4_TRANSVERSE", "LETTER_EXTRA_TRANSVERSE",
      "A_PLUS", "B_PLUS", "LETTER_PLUS", "A4_PLUS",
      "A5_TRANSVERSE", "B5_TRANSVERSE", "A3_EXTRA", "A5_EXTRA", "B5_EXTRA", "A2", "A3_TRANSVERSE",
      "A3_EXTRA_TRANSVERSE", "CUSTOM"};
  ASSERT_EQ(FieldCount(PaperFormats, ','), 69);
  for (int id = 1; id <= 69; ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(FieldAt(id, PaperFormats, ','), by_id[static_cast<std::size_t>(id - 1)]);
  }
}

TEST(PaperTagLine, LineOfAnIdOverATable) {
  struct Case {
    std::uint16_t id;
    const char* line;
  };
  const Case cases[] = {
      {0, "<FORMAT=>"},  // field 0 is empty
      {1, "<FORMAT=LETTER>"},
      {9, "<FORMAT=A4>"},
      {20, "<FORMAT=ENV_10>"},
      {44, "<FORMAT=X11>"},
      {48, "<FORMAT=RESERVED_48>"},
      {68, "<FORMAT=A3_EXTRA_TRANSVERSE>"},
      {69, "<FORMAT=CUSTOM>"},
      {70, "*** Unsupported (70) ***"},
      {255, "*** Unsupported (255) ***"},
      {256, "<FORMAT=CUSTOM,xxx,yyy>"},
      {257, "*** Unsupported (257) ***"},
      {65535, "*** Unsupported (65535) ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    EXPECT_EQ(PaperTagLine(c.id), c.line);
  }
}

TEST(PaperNameLine, StopsAtTheZeroOrTakesAll64) {
  // Slots inside a larger buffer, the next slot's bytes right behind: a name
  // without a zero must not run into them.
  std::vector<char> buf(3 * PaperNameSize, 'Z');
  std::memset(&buf[0], 'N', PaperNameSize);              // 64 characters, no zero
  std::memcpy(&buf[PaperNameSize], "A4\0junk", 7);       // stops at its zero
  std::memset(&buf[2 * PaperNameSize], 0, PaperNameSize);  // empty name
  EXPECT_EQ(PaperNameLine(&buf[0]), std::string(64, 'N'));
  EXPECT_EQ(PaperNameLine(&buf[PaperNameSize]), "A4");
  EXPECT_EQ(PaperNameLine(&buf[2 * PaperNameSize]), "");
  std::vector<char> exact(PaperNameSize, 'x');  // nothing after the slot at all
  EXPECT_EQ(PaperNameLine(exact.data()).size(), 64u);
}

// A driver made of tables. No real driver here reports more ids than names or
// fails half-way, so these cases use this stand-in; the listing of real drivers is
// tested end to end against CUPS queues.
class TableDriver : public PaperCapabilities {
 public:
  std::vector<std::string> names;
  std::vector<std::uint16_t> ids;
  std::int32_t names_count = -2;  // -2: the size of the table
  std::int32_t ids_count = -2;
  std::vector<std::uint16_t> asked;

  std::int32_t Query(std::uint16_t cap, void* out) override {
    asked.push_back(cap);
    if (cap == CapPaperNames) {
      const std::int32_t n = names_count == -2 ? static_cast<std::int32_t>(names.size()) : names_count;
      if (out == nullptr || n <= 0) return n;
      // Like a driver, it writes every name it has, whatever the caller asked for.
      for (std::size_t i = 0; i < names.size(); ++i) {
        char* slot = static_cast<char*>(out) + i * PaperNameSize;
        std::memset(slot, 0, PaperNameSize);
        std::memcpy(slot, names[i].data(), std::min(names[i].size(), PaperNameSize));
      }
      return static_cast<std::int32_t>(names.size());
    }
    if (cap == CapPapers) {
      const std::int32_t n = ids_count == -2 ? static_cast<std::int32_t>(ids.size()) : ids_count;
      if (out == nullptr || n <= 0) return n;
      std::memcpy(out, ids.data(), ids.size() * sizeof(std::uint16_t));
      return static_cast<std::int32_t>(ids.size());
    }
    return -1;
  }
};

TEST(ListPapers, NamesAndTagsInTheDriversOrder) {
  TableDriver d;
  d.names = {"US Letter", "A4", "Envelope #10", "Custom", "Huge", std::string(64, 'L')};
  d.ids = {1, 9, 20, 256, 300, 69};
  auto list = ListPapers(d);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Names, (std::vector<std::string>{"US Letter", "A4", "Envelope #10", "Custom", "Huge",
                                                   std::string(64, 'L')}));
  EXPECT_EQ(list->Tags, (std::vector<std::string>{"<FORMAT=LETTER>", "<FORMAT=A4>", "<FORMAT=ENV_10>",
                                                  "<FORMAT=CUSTOM,xxx,yyy>", "*** Unsupported (300) ***",
                                                  "<FORMAT=CUSTOM>"}));
}

TEST(ListPapers, NoPapersOrAFailingDriverGiveNothing) {
  for (std::int32_t count : {0, -1}) {
    SCOPED_TRACE(count);
    TableDriver d;
    d.names = {"A4"};
    d.ids = {9};
    d.names_count = count;
    EXPECT_FALSE(ListPapers(d).has_value());
    // The names are not asked for into a buffer, nor the ids at all.
    EXPECT_EQ(d.asked, std::vector<std::uint16_t>{CapPaperNames});
  }
}

// A driver with more ids than names writes all its ids: the buffer must hold
// them (under AddressSanitizer an undersized buffer is a reported overflow), and
// there is still one tag line per name.
TEST(ListPapers, MoreIdsThanNamesFitAndEachNameKeepsItsTag) {
  TableDriver d;
  d.names = {"A4", "A3"};
  d.ids = {9, 8, 1, 5, 7, 11, 13, 20, 27, 28, 34, 37};
  auto list = ListPapers(d);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Names, (std::vector<std::string>{"A4", "A3"}));
  EXPECT_EQ(list->Tags, (std::vector<std::string>{"<FORMAT=A4>", "<FORMAT=A3>"}));
}

TEST(ListPapers, FewerIdsThanNamesGiveTheLineOfIdZero) {
  TableDriver d;
  d.names = {"A4", "A3", "A5"};
  d.ids = {9};
  auto list = ListPapers(d);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Tags, (std::vector<std::string>{"<FORMAT=A4>", "<FORMAT=>", "<FORMAT=>"}));
}

TEST(ListPapers, IdsThatFailLeaveOneLineOfIdZeroPerName) {
  TableDriver d;
  d.names = {"A4", "A3"};
  d.ids = {};
  d.ids_count = -1;
  auto list = ListPapers(d);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Names.size(), 2u);
  EXPECT_EQ(list->Tags, (std::vector<std::string>{"<FORMAT=>", "<FORMAT=>"}));
}

// A count whose buffer size would wrap around on a 32-bit system must not become
// a small buffer: the listing fails with an allocation error instead.
TEST(ListPapers, ACountTooLargeForMemoryIsAnAllocationFailure) {
  TableDriver d;
  d.names_count = 0x7FFFFFFF;
  if (sizeof(std::size_t) == 4) {
    EXPECT_THROW(ListPapers(d), std::bad_alloc);
  } else {
    GTEST_SKIP() << "on a 64-bit host the size does not wrap; the 32-bit build runs this case";
  }
}

}  // namespace
