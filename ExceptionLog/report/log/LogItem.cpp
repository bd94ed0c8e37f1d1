/*
 * Builds the numbered sections of a report's general part and lays them out as text. TLogItem
 * counts sections and items as BeginSection and AddItem are called. It stores each shown item as
 * one unaligned line, plus continuation lines made by EncodeMultiLineValue and SplitLines.
 * FormatSections then lines up the first ": " of every line in a section and writes the title and
 * a dashed underline above it. Items added before any BeginSection go into an untitled section
 * that keeps the number given to the constructor.
 */
#include "ExceptionLog/report/log/LogItem.h"

#include <algorithm>

namespace cv {

namespace {

// An empty string counts as blank, because all_of over no characters holds. Every byte up to and
// including space counts as blank, so tabs and other control characters do too.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace

// Each CR, LF or CR LF pair ends a line, and the text after the last break is always pushed. So
// "a\r\nb\n" gives {"a", "b", ""} and an empty text gives one empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      // A CR directly followed by LF is a single break; skipping the LF keeps it from producing an
      // extra empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

std::string EncodeMultiLineValue(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
  std::string out;
  bool first = true;
  for (std::string& line : SplitLines(value)) {
    // A continuation line starts with CR LF and one space, so SplitLines in AddItem turns it back
    // into its own stored line.
    if (!first) out += "\r\n ";
    first = false;
    // Blank lines become "." so the stored value never holds an empty line, which the XML reader
    // would take as the end of the item.
    if (IsBlank(line)) {
      out += '.';
      continue;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      // Changing ": " to ":_" keeps a continuation line from having a separator that
      // FormatSections would align as if it were a label. For example, "a: b" becomes "a:_b".
      if (line[i] == ':' && i + 1 < line.size() && line[i + 1] == ' ') {
        out += '_';
        ++i;
      }
    }
  }
  return out;
}

TLogItem::TLogItem(int firstSection) : section_(firstSection) {}

void TLogItem::BeginSection(std::string_view title) {
  // Sections are numbered from the constructor's value plus one, and item numbers restart at 1 in
  // each section.
  ++section_;
  item_ = 0;
  sections_.push_back(Section{std::string(title), {}});
}

void TLogItem::AddItem(std::string_view label, std::string_view value, bool shown) {
  ++item_;
  // The counter moves before this check, so a hidden item still uses up its number.
  if (!shown) return;
  if (sections_.empty()) sections_.push_back(Section{});  // items before any title
  // The two leading spaces and the "section.item" number are the prefix that ReplaceItemValue and
  // the XML reader search for.
  std::string line = "  " + std::to_string(section_) + "." + std::to_string(item_) + " ";
  line += label;
  line += ": ";
  const std::vector<std::string> parts = SplitLines(EncodeMultiLineValue(value));
  // parts is never empty, because SplitLines always pushes its last line; the first part follows
  // the label on the item's own line.
  line += parts.front();
  Section& sec = sections_.back();
  sec.lines.push_back(std::move(line));
  for (std::size_t i = 1; i < parts.size(); ++i) sec.lines.push_back(parts[i]);
}

std::string TLogItem::FormatSections() const {
  std::string out;
  for (const Section& sec : sections_) {
    if (sec.lines.empty()) continue;  // every item hidden: no title, no underline
    const std::string title = sec.title + ":";
    // The column (from 1) of the rightmost first ": " of the section.
    std::size_t column = 0;
    auto firstSep = [](const std::string& s) { return s.find(": "); };
    // A ": " inside the title also counts, so it can push the column to the right.
    if (std::size_t p = firstSep(title); p != std::string::npos) column = p + 1;
    for (const std::string& l : sec.lines)
      if (std::size_t p = firstSep(l); p != std::string::npos) column = std::max(column, p + 1);
    std::vector<std::string> aligned;
    aligned.reserve(sec.lines.size());
    // The underline is at least as long as the title with its colon.
    std::size_t width = title.size();
    for (const std::string& l : sec.lines) {
      std::string a = l;
      std::size_t p = firstSep(a);
      // A line with no ": " is shifted right by the whole column, which lines its text up with the
      // values. For example, with the rightmost ":" at index 11 (column 12), the continuation " x"
      // gets 12 spaces, so "x" lands at index 13, where values begin.
      if (p == std::string::npos)
        a.insert(0, column, ' ');
      else if (p + 1 < column)
        a.insert(p, column - (p + 1), ' ');
      width = std::max(width, a.size());
      aligned.push_back(std::move(a));
    }
    // Sections after the first are preceded by one empty line.
    if (!out.empty()) out += "\r\n";
    out += title;
    out += "\r\n";
    out.append(width, '-');
    out += "\r\n";
    for (const std::string& a : aligned) {
      out += a;
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace cv
