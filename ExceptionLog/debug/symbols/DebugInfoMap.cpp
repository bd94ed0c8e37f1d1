/*
 * Reads a linker map text in one pass: Parse seeks the segment table, the detailed segments and
 * both publics tables in that order, then the line-number sections, handing each row to a virtual
 * callback. TCVMapScanner keeps only the detailed segments, publics by value and line numbers of
 * segment 1, as views into the text it owns, then sorts segments and publics and builds a running
 * maximum of segment ends. Line numbers are accepted only while offsets strictly grow, so the line
 * and source tables come out sorted. Proc, line and source lookups take the last entry at or below
 * an offset, not below its segment's start.
 */
#include "ExceptionLog/debug/symbols/DebugInfoMap.h"

#include <algorithm>
#include <functional>

namespace cv {

namespace {

constexpr std::uint32_t kCodeSegment = 1;
constexpr std::uint32_t kNoSegmentStart = 0xFFFFFFFFu;

bool IsMapSpace(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A cursor over the map text. Every read stops at the end of the text; a number
// with more digits than 32 bits hold is refused (the row is skipped).
class TMapCursor {
 public:
  explicit TMapCursor(std::string_view text) : t_(text) {}

  bool AtEnd() const { return p_ >= t_.size(); }
  char Peek() const { return AtEnd() ? '\0' : t_[p_]; }
  void Seek(std::size_t p) { p_ = std::min(p, t_.size()); }

  void SkipWhite() {
    while (!AtEnd() && IsMapSpace(t_[p_])) ++p_;
  }
  void SkipBlanks() {
    while (!AtEnd() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }
  void NextLine() {
    while (!AtEnd() && t_[p_] != '\n' && t_[p_] != '\r') ++p_;
    SkipWhite();
  }
  // The rest of the current line, without its line break.
  std::string_view RestOfLine() const {
    std::size_t e = p_;
    while (e < t_.size() && t_[e] != '\n' && t_[e] != '\r') ++e;
    return t_.substr(p_, e - p_);
  }
  bool StartsWith(std::string_view s) const { return t_.substr(p_, s.size()) == s; }
  void Advance(std::size_t n) { Seek(p_ + n); }

  // Reads hex digits with an optional trailing H, so "00401000" and "401000H" both give 0x401000;
  // false when there are no digits or the value passes 32 bits, which leaves the cursor inside the
  // number.
  bool Hex(std::uint32_t& v) {
    std::uint64_t x = 0;
    std::size_t n = 0;
    while (!AtEnd() && HexDigit(t_[p_]) >= 0) {
      x = x * 16 + static_cast<unsigned>(HexDigit(t_[p_]));
      if (x > 0xFFFFFFFFu) return false;
      ++p_;
      ++n;
    }
    if (!AtEnd() && (t_[p_] == 'H' || t_[p_] == 'h')) ++p_;
    v = static_cast<std::uint32_t>(x);
    return n > 0;
  }
  bool Decimal(std::uint32_t& v) {
    std::uint64_t x = 0;
    std::size_t n = 0;
    while (!AtEnd() && IsDigit(t_[p_])) {
      x = x * 10 + static_cast<unsigned>(t_[p_] - '0');
      // Capped at 0x7FFFFFFF so a line number fits the int32 it becomes.
      if (x > 0x7FFFFFFFu) return false;
      ++p_;
      ++n;
    }
    v = static_cast<std::uint32_t>(x);
    return n > 0;
  }
  // Text such as "0001:00401000" gives Segment 1, Offset 0x401000; without a colon the offset is
  // 0.
  bool Address(TMapAddress& a) {
    if (!Hex(a.Segment)) return false;
    a.Offset = 0;
    if (Peek() == ':') {
      ++p_;
      if (!Hex(a.Offset)) return false;
    }
    return true;
  }
  // To the next space or control character.
  std::string_view String() {
    const std::size_t b = p_;
    while (!AtEnd() && static_cast<unsigned char>(t_[p_]) > ' ') ++p_;
    return t_.substr(b, p_ - b);
  }

  // Moves past the first line (from here on) that holds the words in order, and the
  // white space after it. False, with the cursor unmoved, when no line does.
  bool FindHeader(std::initializer_list<std::string_view> words) {
    // Words are found as substrings, in order, within one line, so spacing or extra columns
    // between them do not matter. Staying put on failure lets a later header still be found from
    // the same place when a table is missing.
    std::size_t line = p_;
    while (line < t_.size()) {
      std::size_t e = line;
      while (e < t_.size() && t_[e] != '\n' && t_[e] != '\r') ++e;
      const std::string_view text = t_.substr(line, e - line);
      std::size_t at = 0;
      bool all = true;
      for (std::string_view w : words) {
        const std::size_t f = text.find(w, at);
        if (f == std::string_view::npos) {
          all = false;
          break;
        }
        at = f + w.size();
      }
      while (e < t_.size() && (t_[e] == '\n' || t_[e] == '\r')) ++e;
      if (all) {
        p_ = e;
        SkipWhite();
        return true;
      }
      line = e;
    }
    return false;
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

void TCVAbstractMapParser::Parse() {
  TMapCursor c(text_);
  c.SkipWhite();
  // Rows are read while a line starts with a digit; each row is one text line, and a
  // row whose fields do not read is passed over.
  const auto rows = [&c](const std::function<void()>& row) {
    // A failed row leaves the cursor mid-line; NextLine moves past it, and its SkipWhite skips the
    // indent so Peek sees the next row's digit.
    while (IsDigit(c.Peek())) {
      row();
      c.NextLine();
    }
  };
  // The address and length that start the two segment tables.
  const auto addressAndLength = [&c](TMapAddress& a, std::uint32_t& length) {
    if (!c.Address(a)) return false;
    c.SkipBlanks();
    if (!c.Hex(length)) return false;
    c.SkipBlanks();
    return true;
  };
  const auto addressAndName = [&c](TMapAddress& a, std::string_view& name) {
    if (!c.Address(a)) return false;
    c.SkipBlanks();
    name = c.String();
    return true;
  };
  TMapAddress a;
  std::uint32_t length = 0;
  std::string_view name;
  if (c.FindHeader({"Start", "Length", "Name", "Class"})) {
    rows([&] {
      if (!addressAndLength(a, length)) return;
      name = c.String();
      c.SkipBlanks();
      ClassTableItem(a, length, name, c.String());
    });
  }
  if (c.FindHeader({"Detailed", "map", "of", "segments"})) {
    rows([&] {
      if (!addressAndLength(a, length) || !c.StartsWith("C=")) return;
      c.Advance(2);
      // A row such as "0001:00000000 0000A3F4 C=CODE S=.text M=System ACBP=A9" gives class "CODE"
      // and module text "System ACBP=A9"; ModuleNameFromAddr trims the rest.
      const std::string_view className = c.String();
      // Other fields may stand between the class and the module.
      const std::string_view rest = c.RestOfLine();
      const std::size_t m = rest.find("M=");
      if (m != std::string_view::npos) SegmentItem(a, length, className, rest.substr(m + 2));
    });
  }
  if (c.FindHeader({"Address", "Publics", "by", "Name"})) {
    rows([&] {
      if (addressAndName(a, name)) PublicsByNameItem(a, name);
    });
  }
  if (c.FindHeader({"Address", "Publics", "by", "Value"})) {
    rows([&] {
      if (addressAndName(a, name)) PublicsByValueItem(a, name);
    });
  }
  constexpr std::string_view kLineHeader = "Line numbers for";
  // Only consecutive line-number sections are read; any other text after them ends the loop.
  while (c.StartsWith(kLineHeader)) {
    c.Advance(kLineHeader.size());
    c.SkipBlanks();
    LineNumberUnitItem(c.RestOfLine());
    c.NextLine();
    while (IsDigit(c.Peek())) {
      std::uint32_t line = 0;
      TMapAddress a;
      const bool ok = c.Decimal(line);
      c.SkipWhite();
      if (!ok || !c.Address(a)) {
        c.NextLine();  // a damaged pair: the rest of its line goes with it
        continue;
      }
      LineNumbersItem(line, a);
      // SkipWhite crosses line breaks, so pairs run on over several lines until a line no longer
      // starts with a digit.
      c.SkipWhite();
    }
  }
}

TCVMapScanner::TCVMapScanner(std::string text) : TCVAbstractMapParser(std::move(text)) {
  // Parse runs here, not in the base constructor, so its virtual calls reach these overrides.
  Parse();
  const auto byOffset = [](const auto& a, const auto& b) { return a.Offset < b.Offset; };
  std::stable_sort(segments_.begin(), segments_.end(), [](const Segment& a, const Segment& b) { return a.Start < b.Start; });
  // lines_ and sources_ need no sort, since LineNumbersItem only accepts growing offsets. The
  // stable sort keeps map order among publics at one offset, and lookups then take the last of
  // them.
  std::stable_sort(procs_.begin(), procs_.end(), byOffset);
  maxEnd_.resize(segments_.size());
  std::uint32_t m = 0;
  // Segments {0,100}, {50,60}, {70,200} give maxEnd_ 100, 100, 200.
  for (std::size_t i = 0; i < segments_.size(); ++i) maxEnd_[i] = m = std::max(m, segments_[i].End);
  segments_.shrink_to_fit();
  procs_.shrink_to_fit();
  lines_.shrink_to_fit();
  sources_.shrink_to_fit();
}

void TCVMapScanner::SegmentItem(const TMapAddress& address, std::uint32_t length, std::string_view,
                                std::string_view module) {
  // Only code-segment rows are kept; an end past 32 bits drops the row.
  if (address.Segment != kCodeSegment) return;
  const std::uint64_t end = std::uint64_t(address.Offset) + length;
  if (end > 0xFFFFFFFFu) return;
  segments_.push_back({address.Offset, static_cast<std::uint32_t>(end), module});
  // Detailed segments are read before line numbers, so this is final when LineNumbersItem checks
  // against it.
  topValid_ = std::max(topValid_, static_cast<std::uint32_t>(end));
}

void TCVMapScanner::PublicsByValueItem(const TMapAddress& address, std::string_view name) {
  if (address.Segment == kCodeSegment && !name.empty()) procs_.push_back({address.Offset, name});
}

void TCVMapScanner::LineNumberUnitItem(std::string_view unitText) {
  currentUnit_ = unitText;
  pendingSource_ = {};
  // From "System(System.pas) segment .text" the source is "System.pas"; it goes with the unit's
  // first accepted line only.
  const std::size_t open = unitText.find('(');
  if (open != std::string_view::npos) {
    const std::size_t close = unitText.find(')', open + 1);
    if (close != std::string_view::npos) pendingSource_ = unitText.substr(open + 1, close - open - 1);
  }
}

void TCVMapScanner::LineNumbersItem(std::uint32_t line, const TMapAddress& address) {
  // Lines of other segments would mix their offsets into the code's.
  if (address.Segment != kCodeSegment) {
    ++linesRejected_;
    return;
  }
  const std::uint32_t offset = address.Offset;
  // The first line is taken as it comes; later ones must be nonzero, at most topValid_ and above
  // the last accepted offset, across all units. A rejected line leaves lastLineOffset_ unchanged.
  if (anyLine_) {
    // Only the first unit that goes backwards is recorded; an equal offset is rejected without
    // being recorded.
    if (offset < lastLineOffset_ && anomalyUnit_.empty()) anomalyUnit_ = currentUnit_;
    if (offset == 0 || offset > topValid_ || offset <= lastLineOffset_) {
      ++linesRejected_;
      return;
    }
  }
  lines_.push_back({offset, static_cast<std::int32_t>(line)});
  if (!pendingSource_.empty()) {
    sources_.push_back({offset, pendingSource_});
    pendingSource_ = {};
  }
  anyLine_ = true;
  lastLineOffset_ = offset;
}

const TCVMapScanner::Segment* TCVMapScanner::SegmentOf(std::uint32_t offset) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                             [](std::uint32_t o, const Segment& s) { return o < s.Start; });
  // upper_bound gives the first segment starting above the offset; the walk goes back while an
  // earlier segment could still reach it, and End counts as inside. With the segments above,
  // offset 65 skips {50,60} and lands in {0,100}.
  for (std::size_t i = static_cast<std::size_t>(it - segments_.begin()); i > 0 && maxEnd_[i - 1] >= offset; --i) {
    if (segments_[i - 1].End >= offset) return &segments_[i - 1];
  }
  return nullptr;
}

std::uint32_t TCVMapScanner::SegmentStart(std::uint32_t offset) const {
  const Segment* s = SegmentOf(offset);
  return s ? s->Start : kNoSegmentStart;
}

namespace {
// The entry at or below offset in a table sorted by offset; nullptr when it lies before from.
template <class T>
const T* AtOrBelow(const std::vector<T>& table, std::uint32_t offset, std::uint32_t from) {
  auto it = std::upper_bound(table.begin(), table.end(), offset,
                             [](std::uint32_t o, const T& e) { return o < e.Offset; });
  if (it == table.begin()) return nullptr;
  --it;
  // With kNoSegmentStart as from, an offset in no segment finds nothing unless an entry sits at
  // 0xFFFFFFFF itself.
  return it->Offset < from ? nullptr : &*it;
}
}  // namespace

std::string_view TCVMapScanner::ModuleNameFromAddr(std::uint32_t offset) const {
  const Segment* s = SegmentOf(offset);
  if (!s) return {};
  // The module text holds the rest of the row; it is cut at the first space, '(' or line break.
  const std::size_t e = s->Module.find_first_of(" (\r\n");
  return s->Module.substr(0, e);
}

std::string_view TCVMapScanner::ProcNameFromAddr(std::uint32_t offset, std::uint32_t& procOffset) const {
  procOffset = 0;
  const Proc* p = AtOrBelow(procs_, offset, SegmentStart(offset));
  if (!p) return {};
  procOffset = offset - p->Offset;
  return p->Name;
}

std::int32_t TCVMapScanner::LineNumberFromAddr(std::uint32_t offset) const {
  const Line* l = AtOrBelow(lines_, offset, SegmentStart(offset));
  return l ? l->Number : 0;
}

std::string_view TCVMapScanner::SourceNameFromAddr(std::uint32_t offset) const {
  const Source* s = AtOrBelow(sources_, offset, SegmentStart(offset));
  return s ? s->Name : std::string_view{};
}

std::size_t TCVMapScanner::MemoryUsed() const {
  return sizeof *this + Text().size() + segments_.capacity() * sizeof(Segment) + maxEnd_.capacity() * 4 +
         procs_.capacity() * sizeof(Proc) + lines_.capacity() * sizeof(Line) + sources_.capacity() * sizeof(Source);
}

bool TCVDebugInfoMap::InitializeSource() {
  // The old scanner and its text go first. The new one owns the map text, and its views stay valid
  // because the scanner stays behind its pointer and cannot be copied.
  scanner_.reset();
  std::string text;
  if (!LoadFile(SiblingFile(".map"), text)) return false;
  scanner_ = std::make_unique<TCVMapScanner>(std::move(text));
  return IsValid();
}

// A map without a row of the code segment describes nothing we can look up (a GNU
// ld map beside a mingw DLL is one); taking it would hide the module's other data.
bool TCVDebugInfoMap::IsValid() const { return scanner_ && scanner_->HasCodeSegment(); }

bool TCVDebugInfoMap::GetLocationInfo(std::uint32_t address, TDebugSourceLocation& location) const {
  return IsValid() && Locate(*scanner_, address, location);
}

}  // namespace cv
