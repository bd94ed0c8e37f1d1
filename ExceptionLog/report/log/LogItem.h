// TLogItem writes the numbered sections of a bug report ("  2.7 ID: 1A2B") and lays
// them out: labels aligned per section, underlines as long as the widest line,
// multi-line values indented under their first line, hidden items and empty
// sections dropped. Portable: plain strings in, CR LF text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv {

class TLogItem {
 public:
  // firstSection is 0 for the general part (sections 1 to 7) and 7 for the
  // sections inserted later (custom information, reproduce request: all "8.n").
  explicit TLogItem(int firstSection = 0);

  void BeginSection(std::string_view title);
  // Every call takes the next item number, also when the item is not shown, so the
  // numbers of the other items never shift.
  void AddItem(std::string_view label, std::string_view value, bool shown = true);
  // The finished text; ends with one line break (empty when nothing is shown).
  std::string FormatSections() const;

  int SectionNumber() const { return section_; }
  int ItemNumber() const { return item_; }

 private:
  struct Section {
    std::string title;
    std::vector<std::string> lines;  // item and continuation lines, unaligned
  };
  std::vector<Section> sections_;
  int section_;
  int item_ = 0;
};

// The stored form of a value that holds line breaks: ": " becomes ":_", blank lines
// become ".", lines after the first start with one space (the layout adds the
// indentation). A value without line breaks is returned unchanged.
std::string EncodeMultiLineValue(std::string_view value);

// Splits a text at CR LF, lone CR or lone LF.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace cv
