/*
 * Turns a report page's plain text into an RTF document: a header with one fixed-pitch font and a
 * seven-colour table, then the lines, each coloured by its shape and ended by \par.
 * BuildPageRichText splits the text into lines and picks a colouring for each from the page kind,
 * its position and whether the next line underlines it. The line writers all append to the one
 * output string through a TRichWriter. Text passes through EscapeRichText in each Run, while Raw
 * adds only spaces and control words.
 */
#include "ExceptionLog/ui/RichText.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace cv {

namespace {

// Colours of the document's colour table (1-based, as the text refers to them).
enum : int {
  cTeal = 1,      // the first line
  cBlack = 2,     // labels, register values
  cDarkGrey = 3,  // titles and their underlines
  cBlue = 4,      // values, instructions
  cRed = 5,       // item numbers, addresses
  cGrey = 6,      // comments
  cGreen = 7,     // operands
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Splits on LF and drops one CR before it. An empty last segment is not kept, so "a\r\nb\r\n"
// gives "a" and "b", and "" gives no lines. "a\n\nb" keeps its empty middle line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::size_t cut = end;
    if (cut > start && text[cut - 1] == '\r') --cut;
    lines.push_back(text.substr(start, cut - start));
    start = end + 1;
  }
  return lines;
}

// An empty or all-space line is not an underline; at least one dash is needed.
bool IsUnderline(std::string_view line) {
  bool dash = false;
  for (char c : line) {
    if (c == '-') dash = true;
    else if (c != ' ') return false;
  }
  return dash;
}

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

class TRichWriter {
 public:
  explicit TRichWriter(std::string& out) : out_(out) {}
  // Empty text writes nothing, so callers pass empty substrings freely. Each run is its own group,
  // so its colour and bold end with it.
  void Run(int colour, std::string_view text, bool bold = false) {
    if (text.empty()) return;
    out_ += "{\\cf" + std::to_string(colour) + (bold ? "\\b " : " ") + EscapeRichText(text) + "}";
  }
  void Raw(std::string_view text) { out_ += text; }
  void EndLine() { out_ += "\\par\r\n"; }

 private:
  std::string& out_;
};

// "  2.6 Message       : text": the number, the label with its colon, the value.
bool WriteItemLine(TRichWriter& w, std::string_view line) {
  // Needs a run of digits and dots that starts with a digit, then a space, then a colon somewhere
  // after. Otherwise it returns false having written nothing. For "  2.6 Message : x": "  " raw,
  // "2.6" red, " Message :" black, " x" blue.
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t numberStart = i;
  while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '.')) ++i;
  if (i == numberStart || i >= line.size() || line[i] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(line[numberStart])))
    return false;
  const std::size_t colon = line.find(':', i);
  if (colon == std::string_view::npos) return false;
  w.Raw(std::string(numberStart, ' '));
  w.Run(cRed, line.substr(numberStart, i - numberStart));
  w.Run(cBlack, line.substr(i, colon + 1 - i));
  w.Run(cBlue, line.substr(colon + 1));
  return true;
}

// "00401A2C  mov ecx, [edx]  ; comment".
void WriteAssemblerLine(TRichWriter& w, std::string_view line) {
  std::string_view comment;
  // The comment, from the first ';', is cut off first and written grey last, also on lines without
  // an address.
  const std::size_t semi = line.find(';');
  if (semi != std::string_view::npos) {
    comment = line.substr(semi);
    line = line.substr(0, semi);
  }
  // Eight hex digits and a space mark an address. The word after the spaces is the bold
  // instruction, and everything after it is operands.
  if (line.size() > 8 && IsHex(line.substr(0, 8)) && line[8] == ' ') {
    w.Run(cRed, line.substr(0, 8));
    std::size_t i = 8;
    while (i < line.size() && line[i] == ' ') ++i;
    w.Raw(std::string(i - 8, ' '));
    std::size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    w.Run(cBlue, line.substr(i, end - i), true);
    w.Run(cGreen, line.substr(end));
  } else {
    w.Run(cBlue, line);
  }
  w.Run(cGrey, comment);
}

// "EAX: 00B21F40   EDI: 0012F6C4" and "0012F59C: 19161310   00401A2C: 20 27 ...  chars".
void WriteCpuLine(TRichWriter& w, std::string_view line) {
  if (line.size() >= 8 && IsHex(line.substr(0, 8)) && line.size() > 8 && line[8] == ':') {
    // A dump line: stack address, value, memory address, bytes and characters.
    const std::size_t memory = line.find_first_not_of(' ', 18);
    // "0012F59C:" is nine characters: the stack address with its colon.
    w.Run(cBlue, line.substr(0, 9));
    if (memory == std::string_view::npos || memory < 18) {
      w.Run(cBlack, line.substr(9));
      return;
    }
    w.Run(cBlack, line.substr(9, memory - 9));
    // memory + 9 covers the memory address's eight digits and its colon.
    const std::size_t bytes = std::min(line.size(), memory + 9);
    w.Run(cBlue, line.substr(memory, bytes - memory));
    // The characters follow the 16 bytes (48 characters) and their gap.
    const std::size_t chars = std::min(line.size(), bytes + 48);
    w.Run(cBlack, line.substr(bytes, chars - bytes));
    w.Run(cRed, line.substr(chars));
    return;
  }
  // Register lines: NAME: VALUE pairs.
  std::size_t i = 0;
  // For "EAX: 00B21F40   EDI: 0012F6C4": "EAX:" blue, " 00B21F40" black, "   EDI:" blue, "
  // 0012F6C4" black. Each name run takes the spaces before it.
  while (i < line.size()) {
    const std::size_t colon = line.find(':', i);
    if (colon == std::string_view::npos) {
      w.Run(cBlack, line.substr(i));
      return;
    }
    w.Run(cBlue, line.substr(i, colon + 1 - i));
    std::size_t end = line.find_first_not_of(' ', colon + 1);
    end = end == std::string_view::npos ? line.size() : line.find(' ', end);
    if (end == std::string_view::npos) end = line.size();
    w.Run(cBlack, line.substr(colon + 1, end - colon - 1));
    i = end;
  }
}

}  // namespace

std::string EscapeRichText(std::string_view line) {
  std::string out;
  // Reserves an eighth extra for escapes. For example, byte 0xE9 becomes \'e9 and LF becomes \'0a.
  out.reserve(line.size() + line.size() / 8);
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '{' || c == '}') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\tab ";
    } else if (c < 0x20 || c >= 0x80) {
      out += "\\'";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string BuildPageRichText(TRichPage page, std::string_view text, const TRichFont& font) {
  std::string face;
  // Drops characters that would end the font-table entry or its group.
  for (char c : font.Face)
    if (c != '{' && c != '}' && c != ';' && c != '\\') face += c;
  std::string out =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset" +
      std::to_string(font.Charset) + " " + face +
      ";}}\r\n{\\colortbl ;\\red0\\green100\\blue100;\\red0\\green0\\blue0;\\red40\\green40\\blue40;"
      "\\red0\\green0\\blue160;\\red160\\green0\\blue0;\\red80\\green80\\blue80;\\red0\\green100\\blue0;}\r\n";
  // \fs counts half-points, so BaseSize 8 gives \fs16.
  out += "\\f0\\fs" + std::to_string(2 * font.BaseSize) + "\r\n";
  out.reserve(out.size() + text.size() * 2);
  TRichWriter w(out);
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // The last line can never be a title, because an underline must follow it.
    const bool titled = n + 1 < lines.size() && !line.empty() && !IsUnderline(line) && IsUnderline(lines[n + 1]);
    // The General page's first line is teal and bold even when an underline follows it.
    if (page == TRichPage::General && n == 0) {
      w.Run(cTeal, line, true);
    } else if (titled) {
      if (page == TRichPage::Cpu && line.find("   ") != std::string_view::npos) {
        // "Stack:               Memory Dump:": two titles split by a tab stop.
        const std::size_t gap = line.find("   ");
        const std::size_t second = line.find_first_not_of(' ', gap);
        // The tab stop holds only for this paragraph. The \pard after the line resets it, and
        // continue skips the EndLine already written.
        out += "\\pard\\tx" + std::to_string(font.DumpTabTwips) + " ";
        w.Run(cDarkGrey, line.substr(0, gap), true);
        w.Raw("\\tab ");
        if (second != std::string_view::npos) w.Run(cDarkGrey, line.substr(second), true);
        w.EndLine();
        w.Raw("\\pard ");
        continue;
      }
      w.Run(cDarkGrey, line, true);
    } else if (IsUnderline(line)) {
      w.Run(cDarkGrey, line);
    } else if (page == TRichPage::General) {
      if (!WriteItemLine(w, line)) w.Run(cBlue, line);
    } else if (page == TRichPage::Assembler) {
      WriteAssemblerLine(w, line);
    } else {
      WriteCpuLine(w, line);
    }
    // Every line ends with \par, the last included.
    w.EndLine();
  }
  out += "}";
  return out;
}

}  // namespace cv
