// The XML copy of the log: every stored report taken apart by its separators and
// numbers (never by its translated words) into General, CallStack, Modules,
// Processes, Assembler and CPU elements.
#include <algorithm>
#include <memory>

#include "ExceptionLog/debug/symbols/LocationInfo.h"
#include "ExceptionLog/report/log/LogFile.h"
#include "ExceptionLog/report/log/ReportLayout.h"
#include "ExceptionLog/report/log/XmlItems.h"
#include "ExceptionLog/base/Codecs.h"

namespace cv {

namespace {

using Lines = std::vector<std::string_view>;

// Only CR LF splits a line here. A trailing CR LF yields a final empty line, and an empty text
// yields one empty view. The views point into text, which must outlive them.
Lines SplitCrLf(std::string_view text) {
  Lines lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return lines;
}

// Strips every byte up to and including space from both ends.
std::string_view TrimView(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// An empty string is not counted as dashes.
bool IsDashes(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '-'; });
}

// The table mark: the first dashed line directly followed by a table row.
std::size_t FindMarkLine(const Lines& lines, std::size_t from = 0) {
  // A line ending in "-" followed by a line beginning with "|" is a top border followed by a
  // header row. Returns lines.size() when there is none.
  for (std::size_t i = from; i + 1 < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == '-' && !lines[i + 1].empty() && lines[i + 1][0] == '|')
      return i;
  return lines.size();
}

// The closing dashed line of a table: the first dashed line followed by a blank line.
std::size_t FindTableEnd(const Lines& lines, std::size_t from) {
  // Inner separators begin with "|" and so never match. The bottom border is the one WriteTable
  // follows with a blank line. With no match, the last index is returned.
  for (std::size_t i = from; i < lines.size(); ++i)
    if (IsDashes(lines[i]) && (i + 1 >= lines.size() || lines[i + 1].empty())) return i;
  return lines.size() - 1;
}

// "| a | b |" gives {"a", "b"}: the leading bar is dropped and a trailing bar adds no field, while
// an empty cell between two bars gives "". A blank row gives one empty field.
std::vector<std::string> SplitRow(std::string_view row) {
  std::vector<std::string> fields;
  if (!row.empty() && row[0] == '|') row.remove_prefix(1);
  std::size_t pos = 0;
  while (true) {
    const std::size_t bar = row.find('|', pos);
    if (bar == std::string_view::npos) {
      if (pos < row.size()) fields.emplace_back(TrimView(row.substr(pos)));
      break;
    }
    fields.emplace_back(TrimView(row.substr(pos, bar - pos)));
    pos = bar + 1;
  }
  return fields;
}

// The data rows of a table whose first dashed line is lines[top]: from its fourth
// line to the one before its closing line, separators left out.
std::vector<std::vector<std::string>> TableRows(const Lines& lines, std::size_t top, std::size_t* endOut = nullptr) {
  std::vector<std::vector<std::string>> rows;
  // The layout is top border, header row, header separator, then data. The end search starts at
  // the header separator, which is followed by data rather than a blank line unless the table has
  // no rows.
  const std::size_t end = FindTableEnd(lines, top + 2);
  if (endOut) *endOut = end;
  for (std::size_t i = top + 3; i < end && i < lines.size(); ++i) {
    // Separator rows are skipped; span and blank rows still come through as rows with fewer
    // fields.
    if (lines[i].size() >= 2 && lines[i][0] == '|' && lines[i][1] == '-') continue;
    rows.push_back(SplitRow(lines[i]));
  }
  return rows;
}

std::string Field(const std::vector<std::string>& f, std::size_t i) { return i < f.size() ? f[i] : std::string(); }

// A short line gives fewer characters, and a line shorter than first gives an empty string. For
// example, Columns("0012FF40: 00000001", 1, 8) gives "0012FF40".
std::string Columns(std::string_view line, std::size_t first, std::size_t last) {  // 1-based, inclusive
  if (line.size() < first) return std::string();
  return std::string(line.substr(first - 1, last - first + 1));
}

// ---- General ----------------------------------------------------------------------------

std::string XmlValue(const std::string& raw) {
  // Reverses EncodeMultiLineValue. A leading or trailing "." line is dropped whole, other "."
  // lines become empty, and ":_" becomes ": " again.
  std::string v = raw;
  if (v.rfind(".\r\n", 0) == 0) v.erase(0, 3);
  if (v.size() >= 3 && v.compare(v.size() - 3, 3, "\r\n.") == 0) v.resize(v.size() - 3);
  if (v.find("\r\n") == std::string::npos) return v;  // single-line values carry no escapes
  std::string out;
  const Lines lines = SplitCrLf(v);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (lines[i] == ".") continue;
    for (std::size_t k = 0; k < lines[i].size(); ++k) {
      out += lines[i][k];
      if (lines[i][k] == ':' && k + 1 < lines[i].size() && lines[i][k + 1] == '_') {
        out += ' ';
        ++k;
      }
    }
  }
  return out;
}

void AddGeneral(TXMLItem& log, const Lines& lines, std::size_t markLine) {
  TXMLItem& general = log.AddChild("General");
  // Up to the table mark, without the call-stack title line and trailing blanks.
  std::size_t end = markLine < lines.size() && markLine > 0 ? markLine - 1 : lines.size();
  while (end > 0 && TrimView(lines[end - 1]).empty()) --end;
  TXMLItem* group = nullptr;
  TXMLItem* line = nullptr;
  std::string title, value;
  bool skipUnderline = false;
  auto closeItem = [&] {
    if (line) line->AddAttribute("Value", XmlValue(value));
    line = nullptr;
    value.clear();
  };
  for (std::size_t i = 2; i < end; ++i) {
    const std::string_view raw = lines[i];
    const std::string_view t = TrimView(raw);
    // A blank line closes the current item and its group; the next text line is read as a new
    // group title.
    if (t.empty()) {
      closeItem();
      group = nullptr;
      continue;
    }
    // The first text line of a group is its title, stored without its final ":".
    if (!group) {
      group = &general.AddChild("Group");
      title = std::string(t.substr(0, t.size() - 1));
      skipUnderline = true;
      continue;
    }
    // Only the line directly after a title is checked for the dashed underline.
    if (skipUnderline) {
      skipUnderline = false;
      if (IsDashes(t)) continue;
    }
    // Item lines start with exactly two spaces. Alignment pads before the ":", so the "  n.m"
    // prefix stays at the start, while continuation lines are indented further.
    const bool indentedItem = raw.size() >= 3 && raw[0] == ' ' && raw[1] == ' ' && raw[2] != ' ';
    const std::size_t sep = t.find(": ");
    // A trimmed line ending in ":" is an item whose empty value lost its trailing blank.
    if (indentedItem && (sep != std::string_view::npos || t.back() == ':')) {
      closeItem();
      const std::size_t cut = sep != std::string_view::npos ? sep : t.size() - 1;
      const std::size_t space = t.find(' ');
      // The id runs up to the first space and the label is the trimmed text between it and the
      // separator. For example, "2.7 ID   : 1A2B" gives "2.7" and "ID"; an empty label, as in "8.1
      // : text", gives "".
      const std::string id(t.substr(0, std::min(space, cut)));
      const std::string label(space < cut ? TrimView(t.substr(space + 1, cut - space - 1)) : std::string_view());
      // The group's ID is the section number taken from its first item, e.g. "2" from "2.7".
      if (group->Children().Count() == 0) {
        group->AddAttribute("ID", id.substr(0, id.find('.')));
        group->AddAttribute("Label", title);
      }
      line = &group->AddChild("Line");
      line->AddAttribute("ID", id);
      line->AddAttribute("Label", label);
      value = sep != std::string_view::npos ? std::string(t.substr(sep + 2)) : std::string();
      continue;
    }
    // Continuation lines are added to the value trimmed and joined by CR LF; lines outside any
    // item are dropped.
    if (line) {
      value += "\r\n";
      value += t;
    }
  }
  closeItem();
}

// ---- CallStack --------------------------------------------------------------------------

bool ValidName(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '.' || (c >= '0' && c <= '9') || (c >= '@' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
  });
}

// The text is base64-decoded, then decrypted in place with the key.
std::string Decipher(const TCipherKey& key, std::string_view base64) {
  std::string bytes = Base64Decode(base64);
  DecryptBuffer(key, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

// Acts only with a password and a unit cell that begins with "?". The procedure cell is deciphered
// after its first character, and a dot in its result splits off the class, which then ignores the
// class cell. If any result has characters that ValidName rejects, all three cells are left
// unchanged.
void DecipherNames(const std::string& password, std::string& unit, std::string& cls, std::string& proc) {
  if (password.empty() || unit.size() < 2 || unit[0] != '?') return;
  const TCipherKey key = CipherKeyFromPassword(password);
  const char mark = unit[1];
  std::string u = Decipher(key, std::string_view(unit).substr(2));
  // A unit name without an extension gets kBareUnitSuffix when the mark is "p", and ".cpp"
  // otherwise.
  if (u.find('.') == std::string::npos) u += mark == 'p' ? kBareUnitSuffix : ".cpp";
  std::string p = proc.size() > 1 ? Decipher(key, std::string_view(proc).substr(1)) : std::string();
  std::string c;
  if (const std::size_t dot = p.find('.'); dot != std::string::npos) {
    c = p.substr(0, dot);
    p.erase(0, dot + 1);
  } else {
    c = cls.size() > 1 ? Decipher(key, std::string_view(cls).substr(1)) : std::string();
  }
  if (!ValidName(u) || !ValidName(c) || !ValidName(p)) return;
  unit = std::move(u);
  cls = std::move(c);
  proc = std::move(p);
}

void AddCallStack(TXMLItem& log, const Lines& lines, std::size_t markLine, bool oldVersion,
                  const std::string& password) {
  TXMLItem& stack = log.AddChild("CallStack");
  if (markLine >= lines.size()) return;
  TXMLItem* top = nullptr;
  TXMLItem* current = nullptr;
  // Reports below 5.0 get an ExceptionThread element first, so data rows have a parent before any
  // thread row.
  if (oldVersion) top = current = &stack.AddChild("ExceptionThread");
  bool newTop = true;
  for (const std::vector<std::string>& f : TableRows(lines, markLine)) {
    // Rows with fewer than six fields are thread texts (one span field) or blank rows; only data
    // rows have six fields.
    if (f.size() < 6) {
      const bool empty = std::all_of(f.begin(), f.end(), [](const std::string& s) { return s.empty(); });
      if (empty) {
        // CallStackTable writes a blank row before each later primary stack, so the next thread
        // text becomes a new top-level element instead of a CallingThread.
        newTop = true;
        continue;
      }
      const std::string text = Field(f, 0);
      const std::size_t colon = text.find(':');
      // Fields are taken by position, not by their translated words. The text after "label: " is
      // split at ";", and the value after "=" in the first three parts becomes ID, Priority and
      // Class. The log form always writes the class part, so a fourth part can only be the
      // main-thread mark.
      const std::string rest = colon == std::string::npos ? std::string() : text.substr(std::min(text.size(), colon + 2));
      std::vector<std::string> parts;
      for (std::size_t pos = 0; pos <= rest.size();) {
        std::size_t sc = rest.find(';', pos);
        if (sc == std::string::npos) sc = rest.size();
        parts.emplace_back(TrimView(std::string_view(rest).substr(pos, sc - pos)));
        pos = sc + 1;
      }
      TXMLItem* el;
      if (newTop || !top) {
        // The first top-level element is named ExceptionThread and later ones RunningThread.
        el = &stack.AddChild(stack.Children().Count() == 0 ? "ExceptionThread" : "RunningThread");
        top = el;
        newTop = false;
      } else {
        el = &top->AddChild("CallingThread");
      }
      static const char* const kNames[3] = {"ID", "Priority", "Class"};
      for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
        const std::size_t eq = parts[i].find('=');
        el->AddAttribute(kNames[i], eq == std::string::npos ? std::string() : parts[i].substr(eq + 1));
      }
      el->AddAttribute("MainThread", parts.size() > 3 ? "True" : "False");
      current = el;
      continue;
    }
    // A data row with no thread row before it gets its own ExceptionThread parent.
    if (!current) top = current = &stack.AddChild("ExceptionThread");
    std::string unit = f[2], cls = f[3], proc = f[4];
    DecipherNames(password, unit, cls, proc);
    // A leading "@" of the procedure name is stored as "_".
    if (!proc.empty() && proc[0] == '@') proc[0] = '_';
    const std::string& lineField = f[5];
    std::string number = lineField, offset;
    // "120[4]" gives Number "120" and Offset "4"; a field without "[" stays whole as Number, with
    // an empty Offset.
    if (const std::size_t br = lineField.find('['); br != std::string::npos) {
      number = lineField.substr(0, br);
      offset = lineField.size() > br + 1 ? lineField.substr(br + 1, lineField.size() - br - 2) : std::string();
    }
    TXMLItem& l = current->AddChild("Line");
    l.AddAttribute("Address", f[0]);
    l.AddAttribute("Module", f[1]);
    l.AddAttribute("Unit", unit);
    l.AddAttribute("Class", cls);
    l.AddAttribute("Procedure", proc);
    l.AddAttribute("Number", number);
    l.AddAttribute("Offset", offset);
  }
}

// Lines that carry a title: a text line whose next line is dashes only.
std::vector<std::size_t> TitledBlocks(const Lines& lines, std::size_t from) {
  // A table's title line also counts, because the next line is its top border of dashes.
  std::vector<std::size_t> out;
  for (std::size_t i = from; i + 1 < lines.size(); ++i)
    if (!lines[i].empty() && lines[i][0] != '|' && !IsDashes(lines[i]) && IsDashes(lines[i + 1])) out.push_back(i);
  return out;
}

}  // namespace

// Adds one Log element for the report and returns its version. Versions are compared as strings,
// character by character.
static std::string ReportToXmlItem(std::string_view report, const std::string& password, TXMLItem& doc) {
  const Lines lines = SplitCrLf(report);
  const std::string version = ReportVersionOf(report);
  const bool below5 = version < "5.0";
  const bool from6 = version >= "6.0";
  TXMLItem& log = doc.AddChild("Log");
  log.AddAttribute("Version", version);
  const std::size_t mark = FindMarkLine(lines);
  AddGeneral(log, lines, mark);
  AddCallStack(log, lines, mark, below5, password);

  // stackEnd is the call stack's bottom border. The titled blocks after it are Modules, then
  // Processes and Assembler, in the order ComposeReport writes them.
  std::size_t stackEnd = lines.size();
  if (mark < lines.size()) TableRows(lines, mark, &stackEnd);
  const std::vector<std::size_t> blocks =
      stackEnd < lines.size() ? TitledBlocks(lines, stackEnd + 1) : std::vector<std::size_t>();

  TXMLItem& modules = log.AddChild("Modules");
  // The modules table is read only when the line two below its title is a header row. A ShortBlock
  // (title, underline, blank line) has none and leaves Modules empty.
  if (!blocks.empty() && blocks[0] + 2 < lines.size() && !lines[blocks[0] + 2].empty() &&
      lines[blocks[0] + 2][0] == '|') {
    for (const auto& f : TableRows(lines, blocks[0] + 1)) {
      TXMLItem& m = modules.AddChild("Module");
      m.AddAttribute("Handle", Field(f, 0));
      m.AddAttribute("Name", Field(f, 1));
      m.AddAttribute("Description", Field(f, 2));
      m.AddAttribute("Version", Field(f, 3));
      m.AddAttribute("Size", Field(f, 4));
      // Seven fields include the modified time; with six, the sixth field is the path.
      if (f.size() >= 7) {
        m.AddAttribute("Modified", Field(f, 5));
        m.AddAttribute("Path", Field(f, 6));
      } else {
        m.AddAttribute("Path", Field(f, 5));
      }
    }
  }
  if (from6) {
    TXMLItem& processes = log.AddChild("Processes");
    if (blocks.size() > 1 && blocks[1] + 2 < lines.size() && !lines[blocks[1] + 2].empty() &&
        lines[blocks[1] + 2][0] == '|') {
      static const char* const kNames[8] = {"ID", "Name", "Description", "Version",
                                            "Memory", "Priority", "Threads", "Path"};
      for (const auto& f : TableRows(lines, blocks[1] + 1)) {
        TXMLItem& p = processes.AddChild("Process");
        for (std::size_t i = 0; i < 8; ++i) p.AddAttribute(kNames[i], Field(f, i));
      }
    }
    TXMLItem& assembler = log.AddChild("Assembler");
    if (blocks.size() > 2) {
      // Assembler lines run from two below the title up to the next blank line.
      for (std::size_t i = blocks[2] + 2; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string_view t = TrimView(lines[i]);
        TXMLItem& l = assembler.AddChild("Line");
        // A line beginning with ";" is a comment only.
        if (!t.empty() && t[0] == ';') {
          l.AddAttribute("Address", "");
          l.AddAttribute("Command", "");
          l.AddAttribute("Comment", t.substr(1));
          continue;
        }
        const std::size_t semi = t.find(';');
        // The address is the first eight characters, the command starts at index 10 and runs up to
        // ";", and the comment follows ";". For example, "00401000  mov eax,1 ; x" gives
        // "00401000", "mov eax,1" and " x".
        const std::string_view cmd = t.size() > 10 ? t.substr(10, semi == std::string_view::npos ? std::string_view::npos : semi - 10)
                                                   : std::string_view();
        l.AddAttribute("Address", t.substr(0, 8));
        // A ";" before index 10 leaves the command empty.
        l.AddAttribute("Command", TrimView(semi != std::string_view::npos && semi < 10 ? std::string_view() : cmd));
        l.AddAttribute("Comment", semi == std::string_view::npos ? std::string_view() : t.substr(semi + 1));
      }
    }
  }

  // CPU: after the fourth blank line behind the table mark (the second before 6.0).
  TXMLItem& cpu = log.AddChild("CPU");
  if (mark < lines.size()) {
    const int wanted = from6 ? 4 : 2;
    int blanks = 0;
    std::size_t start = lines.size();
    for (std::size_t i = mark; i < lines.size(); ++i)
      if (lines[i].empty() && ++blanks == wanted) {
        start = i + 1;
        break;
      }
    std::size_t end = start;
    int seen = 0;
    // The block ends at its second blank line: the first follows the register lines and the second
    // ends the stack and dump part.
    for (; end < lines.size(); ++end)
      if (lines[end].empty() && ++seen == 2) break;
    bool hasEax = false;
    for (std::size_t i = start; i < end; ++i)
      if (lines[i].find("EAX") != std::string_view::npos) hasEax = true;
    // Only a block mentioning "EAX" is read; CpuBlock writes register names only when
    // AssemblerAndCpu is set. Block lines are: title, dashes, four register lines, blank, stack
    // title, dashes, then the rows from index 9.
    if (hasEax) {
      const std::size_t n = end - start;  // block lines, 0-based from start
      auto at = [&](std::size_t k) { return k < n ? lines[start + k] : std::string_view(); };
      TXMLItem& regs = cpu.AddChild("Registers");
      struct RegPos { const char* name; std::size_t line; std::size_t col; };
      // The positions match CpuBlock's layout. "EAX: " takes five characters, so its value starts
      // at column 6; 5 + 8 + 3 + 5 puts EDI's value at column 22.
      static const RegPos kRegs[8] = {{"EAX", 2, 6},  {"EBX", 3, 6},  {"ECX", 4, 6},  {"EDX", 5, 6},
                                      {"EDI", 2, 22}, {"ESI", 3, 22}, {"ESP", 4, 22}, {"EIP", 5, 22}};
      for (const RegPos& r : kRegs) {
        const std::string v = Columns(at(r.line), r.col, r.col + 7);
        if (v != "????    ") regs.AddAttribute(r.name, v);
      }
      TXMLItem& st = cpu.AddChild("Stack");
      TXMLItem& dump = cpu.AddChild("MemoryDump");
      // Each row holds the stack address in columns 1-8 and the stack value in 11-18. The dump
      // address is in 22-29, and 16 bytes of "XX " start at column 32, so 32-78 leaves out the
      // last space. The 16 characters sit in 81-96.
      for (std::size_t k = 9; k < n; ++k) {
        const std::string_view l = at(k);
        TXMLItem& s = st.AddChild("Line");
        s.AddAttribute("Address", Columns(l, 1, 8));
        s.AddAttribute("Value", Columns(l, 11, 18));
        TXMLItem& d = dump.AddChild("Line");
        d.AddAttribute("Address", Columns(l, 22, 29));
        d.AddAttribute("Bytes", Columns(l, 32, 78));
        d.AddAttribute("Chars", Columns(l, 81, 96));
      }
    }
  }

  if (below5) {
    // The reproduce text of old reports: below the third titled block after the
    // third table.
    std::size_t m = mark;
    // Two passes move from the call-stack mark to the third table's mark.
    for (int k = 1; k < 3 && m < lines.size(); ++k) {
      std::size_t e = lines.size();
      TableRows(lines, m, &e);
      m = FindMarkLine(lines, e + 1);
    }
    std::string text;
    if (m < lines.size()) {
      std::size_t e = lines.size();
      TableRows(lines, m, &e);
      const std::vector<std::size_t> b = TitledBlocks(lines, e + 1);
      if (b.size() > 2) {
        // The reproduce text runs from two lines below the third titled block after that table up
        // to the next blank line.
        for (std::size_t i = b[2] + 2; i < lines.size() && !lines[i].empty(); ++i) {
          if (!text.empty()) text += "\r\n";
          text += lines[i];
        }
        if (!text.empty()) text.pop_back();
      }
    }
    log.AddChild("HoToReproduce").AddAttribute("Text", TrimView(text));
  }
  return version;
}

// Builds a temporary Doc root and renders only its single Log child with the given indent.
std::string ReportToXml(std::string_view report, const std::string& namesPassword, const std::string& indent) {
  TXMLItem doc("Doc");
  ReportToXmlItem(report, namesPassword, doc);
  TXMLItem& log = doc.Children().Items(0);
  log.SetIndent(indent);
  return log.AsText();
}

std::string TLogFile::XmlText() const {
  // An empty log still gives an empty Doc element.
  if (reports_.empty()) return "<Doc>\r\n</Doc>\r\n";
  TXMLItem doc("Doc");
  for (const std::string& r : reports_) ReportToXmlItem(r, NamesPassword, doc);
  return doc.AsText();
}

}  // namespace cv
