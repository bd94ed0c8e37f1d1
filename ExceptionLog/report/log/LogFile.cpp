/*
 * Keeps a log of bug reports in memory and rewrites it to disk in one piece, and reads or edits
 * single items of a report's text. A report is CR LF text in which an item sits on a line of its
 * own as two spaces, the item number, a label and ": ", and a value may continue on further
 * indented lines. TLogFile splits the loaded text into reports at runs of four line breaks and
 * stores each report with three breaks at its end. AllReportsText adds one more break to each when
 * they are joined again. The constructor keeps the file open so that SaveLog can later overwrite
 * it and cut it to length.
 */
#include "ExceptionLog/report/log/LogFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/report/log/LogItem.h"
#include "ExceptionLog/report/log/ReportLayout.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cv {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kFourBreaks = "\r\n\r\n\r\n\r\n";
constexpr std::string_view kThreeBreaks = "\r\n\r\n\r\n";

// Rewrites every lone CR and lone LF as CR LF.
std::string RepairLineBreaks(std::string_view in) {
  bool needed = false;
  // A first pass looks for a lone CR or LF, so text that is already correct is copied without
  // being rebuilt, e.g. "a\r\nb" is returned as it is while "a\rb\nc" becomes "a\r\nb\r\nc".
  for (std::size_t i = 0; i < in.size() && !needed; ++i) {
    if (in[i] == '\r') {
      if (i + 1 >= in.size() || in[i + 1] != '\n') needed = true;
      else ++i;
    } else if (in[i] == '\n') {
      needed = true;
    }
  }
  if (!needed) return std::string(in);
  std::string out;
  out.reserve(in.size() + in.size() / 16 + 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      out += kCrLf;
      // A CR that is already followed by LF is written once, not twice: the LF is skipped.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += kCrLf;
    } else {
      out += c;
    }
  }
  return out;
}

// A report text as the list keeps it: its own line breaks at the end replaced by
// exactly three, so that the file holds four after every report.
std::string AsStoredEntry(std::string_view text) {
  std::string s = RepairLineBreaks(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  s += kThreeBreaks;
  return s;
}

std::string ErrnoText() { return std::strerror(errno); }

struct ValueExtent {
  std::size_t lineStart;  // start of the item line
  std::size_t sep;        // position of its first ": " (npos when the line has none)
  std::size_t begin;      // first character of the value
  std::size_t end;        // behind the value's last line (before its line break)
};

std::size_t LineEnd(std::string_view s, std::size_t from) {
  const std::size_t p = s.find(kCrLf, from);
  return p == std::string_view::npos ? s.size() : p;
}

bool IsBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// An item line of the layout: two spaces and then the item number.
bool IsItemLine(std::string_view line) {
  // A line with three leading spaces, or with one space followed by text, is not an item line and
  // can therefore be a continuation line.
  return line.size() >= 3 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ';
}

std::optional<ValueExtent> FindValue(std::string_view report, std::string_view item) {
  if (item.empty()) return std::nullopt;
  // The key begins with a line break and ends with a blank, so "2.1" does not match the line of
  // "2.10". An item on the first line of the text is never found.
  std::string key = "\r\n  ";
  key += item;
  key += ' ';
  const std::size_t p = report.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  ValueExtent v{};
  v.lineStart = p + 2;
  const std::size_t lineEnd = LineEnd(report, v.lineStart);
  // The ": " is searched only after the item number and only up to the end of its line, so a colon
  // in a later line is never taken as the separator.
  const std::size_t sep = report.substr(0, lineEnd).find(": ", p + key.size());
  v.sep = sep;
  if (sep == std::string_view::npos) {
    // "  2.10 Note:" whose blank after the colon was lost: an empty value.
    v.begin = v.end = lineEnd;
  } else {
    v.begin = sep + 2;
    v.end = lineEnd;
  }
  // Continuation lines: indented, neither empty nor a new item line.
  std::size_t next = lineEnd;
  while (next + 2 <= report.size() && report.compare(next, 2, kCrLf) == 0) {
    const std::size_t ls = next + 2;
    const std::size_t le = LineEnd(report, ls);
    const std::string_view line = report.substr(ls, le - ls);
    // IsBlankLine is true for an empty line, so line[0] is only read when the line has at least
    // one character.
    if (IsBlankLine(line) || line[0] != ' ' || IsItemLine(line)) break;
    v.end = le;
    next = le;
  }
  return v;
}

// The value as the layout writes it for an item whose value starts `indent`
// characters into its line.
std::string WrittenValue(std::string_view value, std::size_t indent) {
  const std::vector<std::string> lines = SplitLines(EncodeMultiLineValue(value));
  std::string out = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += kCrLf;
    out.append(indent, ' ');
    // Lines after the first lose their first character and get `indent` spaces instead, so they
    // line up under the first character of the value.
    out.append(lines[i], lines[i].empty() ? 0 : 1, std::string::npos);  // its own leading blank
  }
  return out;
}

std::string DecodeValue(std::string_view raw) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t le = LineEnd(raw, pos);
    std::string line(raw.substr(pos, le - pos));
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    // Leading spaces are stripped only from continuation lines; the first line keeps its own.
    if (!lines.empty()) line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    lines.push_back(std::move(line));
    if (le >= raw.size()) break;
    pos = le + 2;
  }
  std::string out;
  if (lines.size() == 1) {
    out = lines.front();
  } else {
    // Only values written over several lines carry the escapes.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string& l = lines[i];
      if (i > 0) out += kCrLf;
      // In a value written over several lines, a line of only "." stands for an empty line, and
      // ":_" is read back as ": ". For example the lines "abc", "." and "x:_y" give "abc", an
      // empty line and "x: y", joined by CR LF.
      if (l == ".") continue;
      for (std::size_t k = 0; k < l.size(); ++k) {
        out += l[k];
        if (l[k] == ':' && k + 1 < l.size() && l[k + 1] == '_') {
          out += ' ';
          ++k;
        }
      }
    }
  }
  // Spaces at both ends are removed, and a value made only of spaces gives an empty string.
  const std::size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  const std::size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

}  // namespace

// ---- Functions over one report --------------------------------------------------------

std::string ReportItemValue(std::string_view report, std::string_view item) {
  const auto v = FindValue(report, item);
  if (!v) return std::string();
  return DecodeValue(report.substr(v->begin, v->end - v->begin));
}

bool ReportItemMatches(std::string_view report, std::string_view item, std::string_view value) {
  const auto v = FindValue(report, item);
  if (!v || v->sep == std::string_view::npos) return false;
  // The whole value must be equal: a multi-line value whose first line happens to
  // equal the text is no match.
  const std::string expected = WrittenValue(value, v->begin - v->lineStart);
  // Comparing the length first means a value whose written text is only a prefix of what is stored
  // does not count as a match.
  return v->end - v->begin == expected.size() && report.compare(v->begin, expected.size(), expected) == 0;
}

bool SetReportItemValue(std::string& report, std::string_view item, std::string_view value,
                        std::string_view label) {
  if (const auto v = FindValue(report, item)) {
    const std::string written = WrittenValue(value, v->begin - v->lineStart);
    // Without a separator the value is empty and begin is at the end of the line, so ": " is
    // inserted there and the indent grows by its two characters.
    if (v->sep == std::string_view::npos)
      report.replace(v->begin, v->end - v->begin, ": " + WrittenValue(value, v->begin - v->lineStart + 2));
    else
      report.replace(v->begin, v->end - v->begin, written);
    return true;
  }
  // A missing item goes behind the highest of the items 1..19 of its section.
  const std::size_t dot = item.find('.');
  // The section is the text before the first dot, e.g. "2" for "2.10". An item with no dot, or one
  // that starts with a dot, cannot be placed.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view section = item.substr(0, dot);
  std::optional<ValueExtent> last;
  // Items are tried from 19 down to 1, so the first one found is the section's highest-numbered
  // item.
  for (int n = 19; n >= 1 && !last; --n) last = FindValue(report, std::string(section) + "." + std::to_string(n));
  if (!last) return false;
  // The blank line that ends the section.
  const std::size_t blank = report.find("\r\n\r\n", last->end);
  if (blank == std::string::npos) return false;
  // Inserting after the first CR LF of the blank run puts the new line directly behind the last
  // item's line, before the blank line that ends the section.
  const std::size_t at = blank + 2;
  std::string line = "  ";
  line += item;
  line += ' ';
  line += label;
  if (last->sep != std::string_view::npos) {
    const std::size_t column = last->sep - last->lineStart;
    // The label is padded so that its ": " lines up with the last item's. For example, with the
    // separator at column 14, "  2.10 Note" (11 characters) gets three more spaces.
    if (line.size() < column) line.append(column - line.size(), ' ');
  }
  line += ": ";
  line += WrittenValue(value, line.size());
  line += kCrLf;
  report.insert(at, line);
  return true;
}

std::string ReportVersionOf(std::string_view report) {
  // The version is whatever follows the first blank of the first line, trimmed, e.g. "Name 1.2 "
  // gives "1.2". A first line without a blank gives an empty string.
  const std::string_view first = report.substr(0, LineEnd(report, 0));
  const std::size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return std::string();
  return TrimText(first.substr(sp + 1));
}

// ---- TLogFile ---------------------------------------------------------------------------

TLogFile::TLogFile(const std::string& fileName, bool readOnly, TPlatform& fs)
    : fileName_(UsableLogFileName(fileName, readOnly, fs)), readOnly_(readOnly) {
  std::FILE* probe = std::fopen(fileName_.c_str(), "rb");
  // A missing file leaves file_ null, and SaveLog then creates the file.
  if (!probe) return;  // no file yet: an empty log
  std::fclose(probe);
  // The handle stays open after reading, so SaveLog writes through the same file.
  file_ = std::fopen(fileName_.c_str(), readOnly ? "rb" : "r+b");
  if (!file_) throw ELogFileError("Cannot open the log file \"" + fileName_ + "\": " + ErrnoText());
  std::string content;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) content.append(buf, n);
  if (std::ferror(file_)) {
    std::fclose(file_);  // the destructor does not run when the constructor throws
    file_ = nullptr;
    throw ELogFileError("Cannot read the log file \"" + fileName_ + "\"");
  }
  LoadFromText(content);
}

TLogFile::~TLogFile() {
  if (file_) std::fclose(file_);
}

void TLogFile::LoadFromText(std::string_view content) {
  reports_.clear();
  damagedText_.clear();
  // A NUL byte anywhere marks the text as damaged, even when every fragment in it reads as a
  // report.
  bool damaged = content.find('\0') != std::string_view::npos;
  if (content.size() < 6) {
    // Text shorter than six bytes holds no report; it is kept as damaged only when it is not
    // blank.
    if (!TrimText(content).empty()) damagedText_.assign(content);
    return;
  }
  std::string text = RepairLineBreaks(content);
  std::size_t trailing = 0;
  while (trailing < 4 && text.size() >= 2 * (trailing + 1) &&
         text.compare(text.size() - 2 * (trailing + 1), 2, kCrLf) == 0)
    ++trailing;
  // The end is padded to four breaks, so the last report is cut off by a run just like the others.
  for (; trailing < 4; ++trailing) text += kCrLf;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = text.find(kFourBreaks, pos);
    if (run == std::string::npos) break;  // text behind the last run is no report
    const std::string_view fragment = std::string_view(text).substr(pos, run - pos);
    std::size_t next = run;
    while (next + 2 <= text.size() && text.compare(next, 2, kCrLf) == 0) next += 2;
    // A fragment counts as a report only when a line ending in "-" is followed by a line starting
    // with "|". Other text that is not blank marks the log as damaged.
    if (fragment.find("-\r\n|") != std::string_view::npos) {
      std::string entry(fragment);
      entry += kThreeBreaks;
      reports_.push_back(std::move(entry));
    } else if (!TrimText(fragment).empty()) {
      damaged = true;
    }
    pos = next;
  }
  if (pos < text.size() && !TrimText(std::string_view(text).substr(pos)).empty()) damaged = true;
  // The whole original content is kept, not just the bad fragments, so the .damaged copy is the
  // file as it was.
  if (damaged) damagedText_.assign(content);
}

void TLogFile::AddReport(std::string_view text, int limit) {
  // A limit of 0 acts as 1. A limit of -1, or any other negative one, drops nothing.
  if (limit == 0) limit = 1;
  if (limit > 0 && reports_.size() >= static_cast<std::size_t>(limit)) {
    // Enough reports are dropped that the count equals the limit after the push. For example, 5
    // reports with limit 3 drop the oldest 3, keep 2 and then hold 3.
    const std::size_t drop = reports_.size() - static_cast<std::size_t>(limit) + 1;
    reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  reports_.push_back(AsStoredEntry(text));
}

std::string TLogFile::LogText() const {
  std::string out = AllReportsText();
  // When the joined text ends with five breaks, it is cut back to four.
  if (out.size() >= 10 && out.compare(out.size() - 10, 10, "\r\n\r\n\r\n\r\n\r\n") == 0)
    out.resize(out.size() - 2);
  return out;
}

void TLogFile::SaveLog() {
  if (readOnly_) throw ELogFileError("The log file \"" + fileName_ + "\" is open for reading only");
  if (Damaged()) {
    // What could not be read stays on record beside the log before the log is rewritten.
    const std::string copy = DamagedCopyName();
    std::FILE* f = std::fopen(copy.c_str(), "wb");
    if (!f) throw ELogFileError("Cannot keep the damaged log file as \"" + copy + "\": " + ErrnoText());
    const bool ok = std::fwrite(damagedText_.data(), 1, damagedText_.size(), f) == damagedText_.size();
    if (std::fclose(f) != 0 || !ok) throw ELogFileError("Cannot write \"" + copy + "\"");
    // Clearing the text makes Damaged() false, so later saves do not write the copy again.
    damagedText_.clear();
  }
  if (!file_) {
    file_ = std::fopen(fileName_.c_str(), "w+b");
    if (!file_) throw ELogFileError("Cannot create the log file \"" + fileName_ + "\": " + ErrnoText());
  }
  const std::string text = LogText();
  // The text is written from offset 0 over the old content. The following cut removes any old
  // bytes behind it when the new text is shorter.
  if (std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
    throw ELogFileError("Cannot write the log file \"" + fileName_ + "\": " + ErrnoText());
#if defined(_WIN32)
  const int cut = _chsize_s(_fileno(file_), static_cast<long long>(text.size()));
#else
  const int cut = ftruncate(fileno(file_), static_cast<off_t>(text.size()));
#endif
  if (cut != 0) throw ELogFileError("Cannot cut the log file \"" + fileName_ + "\"");
}

const std::string& TLogFile::Report(int index) const {
  // A single empty string is allocated once and never destroyed, so the reference returned for an
  // index out of range stays valid.
  static const std::string& empty = *new std::string();
  if (index < 0 || index >= ReportCount()) return empty;
  return reports_[static_cast<std::size_t>(index)];
}

std::string TLogFile::AllReportsText() const {
  std::size_t total = 0;
  // The 2 added per report is the CR LF that the loop below appends behind it.
  for (const std::string& r : reports_) total += r.size() + 2;
  std::string out;
  out.reserve(total);
  for (const std::string& r : reports_) {
    out += r;
    out += kCrLf;
  }
  return out;
}

int TLogFile::FindReport(const std::vector<std::string>& items, const std::vector<std::string>& values) const {
  const std::size_t n = std::min(items.size(), values.size());
  // Reports are searched from the newest down. Within a report, any one item that matches is
  // enough. Entries beyond the shorter of the two lists are ignored, and empty lists give -1.
  for (int i = ReportCount() - 1; i >= 0; --i)
    for (std::size_t k = 0; k < n; ++k)
      if (ReportItemMatches(reports_[static_cast<std::size_t>(i)], items[k], values[k])) return i;
  return -1;
}

std::string TLogFile::GetItemValue(std::string_view item, int index) const {
  if (index < 0 || index >= ReportCount()) return std::string();
  return ReportItemValue(reports_[static_cast<std::size_t>(index)], item);
}

void TLogFile::SetItemValue(std::string_view item, std::string_view value, int index, std::string_view label) {
  if (index < 0 || index >= ReportCount()) return;
  SetReportItemValue(reports_[static_cast<std::size_t>(index)], item, value, label);
}

std::string TLogFile::ReportVersion(int index) const {
  if (index < 0 || index >= ReportCount()) return std::string();
  return ReportVersionOf(reports_[static_cast<std::size_t>(index)]);
}

void TLogFile::SaveAsXml(const std::string& fileName) const {
  // The XML is built before the file is created, so no file is created when building it throws.
  const std::string text = XmlText();
  std::FILE* f = std::fopen(fileName.c_str(), "wb");
  if (!f) throw ELogFileError("Cannot create the XML file \"" + fileName + "\": " + ErrnoText());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw ELogFileError("Cannot write the XML file \"" + fileName + "\"");
}

// ---- File name --------------------------------------------------------------------------

std::string UsableLogFileName(const std::string& configured, bool readOnly, TPlatform& fs) {
  // An empty name is returned as it is, without looking for a fallback.
  if (configured.empty() || fs.CanUse(configured, readOnly)) return configured;
  const std::string file(FileNameOf(configured));
  const std::string program(WithoutExtension(FileNameOf(fs.ProgramFileName())));
  std::string folder = fs.Environment("UserProfile");
  if (folder.empty()) folder = "\\";
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // For example, with UserProfile "D:\Home" and program "Tool.exe", the folder is "D:\Home\" plus
  // the fixed subfolder and "Tool". Without UserProfile the folder starts at the root "\".
  folder += "Corvane\\" + program;
  const std::string fallback = folder + "\\" + file;
  // When the folder cannot be made or the fallback fails the check, the configured name is
  // returned even though it failed the check too.
  if (fs.MakeFolders(folder) && fs.CanUse(fallback, readOnly)) return fallback;
  return configured;
}

// ---- The copies made for sending -------------------------------------------------------

TSendingCopies WriteSendingCopies(std::string_view textForSending, const std::string& logFileName,
                                  const std::string& tempFolder, bool withXml,
                                  const std::string& namesPassword) {
  TSendingCopies c;
  const std::string base(FileNameOf(logFileName));
  std::string folder = tempFolder;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  c.LogCopy = folder + base;
  try {
    // Four line breaks at the end, as every report in a log file.
    const std::string text = AsStoredEntry(textForSending) + std::string(kCrLf);
    std::FILE* f = std::fopen(c.LogCopy.c_str(), "wb");
    if (!f) throw ELogFileError("Cannot create \"" + c.LogCopy + "\": " + ErrnoText());
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) throw ELogFileError("Cannot write \"" + c.LogCopy + "\"");
    if (withXml) {
      const std::size_t dot = base.rfind('.');
      // The dot is searched only in the file name, so a dot in the folder path is never taken as
      // the start of an extension.
      c.XmlCopy = folder + (dot == std::string::npos ? base : base.substr(0, dot)) + ".xml";
      // The empty name makes the constructor skip the fallback search, and opening "" fails, so
      // the log starts empty and touches no file.
      TLogFile copy("", true);
      copy.LoadFromText(text);
      copy.NamesPassword = namesPassword;
      copy.SaveAsXml(c.XmlCopy);
    }
  } catch (const std::exception& e) {
    // Every error, including a failed allocation, ends up in Result. LogCopy (and XmlCopy, once it
    // is set) still names a file that may be missing or incomplete.
    c.Result = {false, e.what()};
  }
  return c;
}

}  // namespace cv
