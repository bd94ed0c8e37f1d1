/*
 * Builds test inputs in three debug formats from one TTestContent: the map text, the JCL block and
 * the TD32 data. Each writer walks units, procedures and lines in the order given, sorting
 * nothing. The JCL writer stores every name once in a words area referenced by position plus one,
 * and each of its tables holds differences from the previous row; the TD32 writer appends
 * subsections while collecting names into a 1-based table, then writes the names, a directory of
 * all subsections and a trailer. WriteMapFile reads the first unit, so the content needs at least
 * one.
 */
#include "tests/debug/sources/DebugWriters.h"

#include <algorithm>
#include <cstdio>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/debug/symbols/DebugInfoJedy.h"

namespace cvtest {

namespace {

// Upper-case hex zero-padded to the given digit count; the map uses 9 digits for the segment
// length and 8 elsewhere.
std::string Hex(std::uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, static_cast<unsigned>(v));
  return b;
}

std::string Qualified(const TTestProc& p) { return p.ClassName.empty() ? p.Name : p.ClassName + "." + p.Name; }

}  // namespace

// ---- map ---------------------------------------------------------------------------

std::string WriteMapFile(const TTestContent& c) {
  // The .text length is the furthest unit end: units at 0 sized 0x100 and at 0x100 sized 0x80 give
  // 000000180H.
  std::uint32_t codeEnd = 0;
  for (const auto& u : c.Units) codeEnd = std::max(codeEnd, u.Start + u.Size);
  std::string m = "\r\n Start         Length     Name                   Class\r\n";
  m += " 0001:00401000 " + Hex(codeEnd, 9) + "H .text                   CODE\r\n";
  m += " 0002:00500000 00000100H .data                   DATA\r\n\r\n\r\nDetailed map of segments\r\n\r\n";
  for (const auto& u : c.Units)
    m += " 0001:" + Hex(u.Start, 8) + " " + Hex(u.Size, 8) + " C=CODE     S=.text    G=(none)   M=" + u.Name +
         "   ACBP=A9\r\n";
  // The data segment, like the SomeData public below, is credited to the first unit.
  m += " 0002:00000000 00000100 C=DATA     S=.data    G=DGROUP   M=" + c.Units.front().Name + "   ACBP=A9\r\n";
  m += "\r\n\r\n  Address             Publics by Name\r\n\r\n";
  for (const auto& u : c.Units)
    for (const auto& p : u.Procs) m += " 0001:" + Hex(p.Start, 8) + "       " + u.Name + "." + Qualified(p) + "\r\n";
  m += "\r\n\r\n  Address             Publics by Value\r\n\r\n";
  for (const auto& u : c.Units)
    for (const auto& p : u.Procs) m += " 0001:" + Hex(p.Start, 8) + "       " + u.Name + "." + Qualified(p) + "\r\n";
  m += " 0002:00000010       " + c.Units.front().Name + ".SomeData\r\n";
  for (const auto& u : c.Units) {
    m += "\r\n\r\nLine numbers for " + u.Name + "(" + u.File + ") segment .text\r\n\r\n";
    for (std::size_t i = 0; i < u.Lines.size(); ++i) {
      char pair[40];
      std::snprintf(pair, sizeof pair, "%6d 0001:%08X", u.Lines[i].Line, u.Lines[i].Offset);
      m += pair;
      // A break follows every fourth pair and the last, so a unit with six lines gives a row of
      // four pairs and a row of two.
      m += (i % 4 == 3 || i + 1 == u.Lines.size()) ? "\r\n" : "";
    }
  }
  m += "\r\n\r\nBound resource files\r\n\r\n";
  return m;
}

// ---- JCL ---------------------------------------------------------------------------

namespace {

// Seven bits at a time, low bits first, the top bit set while more follow: 300 becomes AC 02, and
// 0x7FFFFFFF takes five bytes.
void AppendValue(std::string& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

// Digits, letters and "_" map to 6-bit codes 1 to 63, leaving 0 for the end marker AppendPacked
// writes; -1 marks a character that cannot be packed.
int PackCode(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  if (c >= 'a' && c <= 'z') return c - 'a' + 37;
  if (c == '_') return 63;
  return -1;
}

bool Packable(const std::string& s) {
  for (char c : s)
    if (PackCode(c) < 0) return false;
  return !s.empty();
}

// Codes are laid six bits each into bytes from the low bits up, followed by a 0 code and a flush
// of leftover bits: "A" (code 11) gives 0B 00.
void AppendPacked(std::string& out, const std::string& s) {
  std::uint32_t bits = 0;
  int have = 0;
  auto put = [&](unsigned code) {
    bits |= code << have;
    have += 6;
    while (have >= 8) {
      out.push_back(static_cast<char>(bits & 0xFF));
      bits >>= 8;
      have -= 8;
    }
  };
  for (char c : s) put(static_cast<unsigned>(PackCode(c)));
  put(0);
  if (have > 0) out.push_back(static_cast<char>(bits & 0xFF));
}

// Names stored once each in the words area; a reference is its position + 1.
struct TWords {
  std::string Area;
  std::vector<std::pair<std::string, std::uint32_t>> Known;
  // Empty names give 0 and repeats their first reference. Packable names are stored packed, with a
  // leading 2 byte when an "@" precedes a packable rest; anything else gets a leading 1 byte, its
  // bytes masked, and a closing zero.
  std::uint32_t Ref(const std::string& name) {
    if (name.empty()) return 0;
    for (const auto& [n, r] : Known)
      if (n == name) return r;
    // Position plus one, so the first name stored is 1 and 0 stays free for no name.
    const std::uint32_t ref = static_cast<std::uint32_t>(Area.size()) + 1;
    if (name[0] == '@' && Packable(name.substr(1))) {
      Area.push_back(2);
      AppendPacked(Area, name.substr(1));
    } else if (Packable(name) && name[0] != '\x01' && name[0] != '\x02') {
      AppendPacked(Area, name);
    } else {
      Area.push_back(1);
      for (char ch : name) {
        const auto c = static_cast<std::uint8_t>(ch);
        // A byte equal to the mask would turn into zero under the XOR and end the name early, so
        // it is kept unchanged.
        Area.push_back(static_cast<char>(c == cv::JclLayout::kNameMask ? c : c ^ cv::JclLayout::kNameMask));
      }
      Area.push_back(0);
    }
    Known.emplace_back(name, ref);
    return ref;
  }
};

}  // namespace

// Each table stores unsigned differences from its previous row, carried across units rather than
// restarted: procedures at 0x10 then 0x40 store 0x10 and 0x30, and a step back wraps modulo 2^32
// into a five-byte value.
std::string WriteJclBlock(const TTestContent& c, bool withChecksum) {
  TWords words;
  std::string units, sources, symbols, lines;
  std::uint32_t ua = 0, un = 0, sa = 0, sn = 0, ya = 0, y1 = 0, y2 = 0, la = 0, ll = 0;
  for (const auto& u : c.Units) {
    const std::uint32_t name = words.Ref(u.Name), file = words.Ref(u.File);
    AppendValue(units, u.Start - ua);
    AppendValue(units, name - un);
    ua = u.Start, un = name;
    AppendValue(sources, u.Start - sa);
    AppendValue(sources, file - sn);
    sa = u.Start, sn = file;
    for (const auto& p : u.Procs) {
      // A method stores its class as the first name and itself as the second; a plain procedure
      // has only the first and 0 as the second.
      const std::uint32_t first = words.Ref(p.ClassName.empty() ? p.Name : p.ClassName);
      const std::uint32_t second = p.ClassName.empty() ? 0 : words.Ref(p.Name);
      AppendValue(symbols, p.Start - ya);
      AppendValue(symbols, first - y1);
      AppendValue(symbols, second - y2);
      ya = p.Start, y1 = first, y2 = second;
    }
    for (const auto& l : u.Lines) {
      AppendValue(lines, l.Offset - la);
      AppendValue(lines, static_cast<std::uint32_t>(l.Line) - ll);
      la = l.Offset, ll = static_cast<std::uint32_t>(l.Line);
    }
  }
  const std::uint32_t moduleName = words.Ref(c.ModuleName);
  // Each of the four tables closes with a 0x7FFFFFFF step.
  for (std::string* t : {&units, &sources, &symbols, &lines}) AppendValue(*t, 0x7FFFFFFF);

  std::string b = "JDBG";
  b.push_back(1);
  // The header is 34 bytes: "JDBG" (4), the byte 1 (1), five 32-bit offsets (20), the module name
  // reference (4), the checksum (4) and the checksum flag (1), so the first table starts at 34 and
  // the checksum sits at byte 29.
  std::uint32_t at = 34;
  for (const std::string* t : {&units, &sources, &symbols, &lines}) {
    cv::AppendLE32(b, at);
    at += static_cast<std::uint32_t>(t->size());
  }
  cv::AppendLE32(b, at);  // words
  cv::AppendLE32(b, moduleName);
  cv::AppendLE32(b, 0);  // checksum, below
  b.push_back(withChecksum ? 1 : 0);
  b += units + sources + symbols + lines + words.Area;
  while (b.size() % 4 != 0) b.push_back(0);
  if (withChecksum) {
    // The wrapping sum of the block's 32-bit words, the checksum bytes still zero.
    std::uint32_t sum = 0;
    // Padding first lets the sum cover whole 32-bit words; the checksum field is still zero while
    // they are added.
    for (std::size_t i = 0; i < b.size(); i += 4) sum += cv::ReadLE32(b.data() + i);
    cv::WriteLE32(b.data() + 29, sum);
  }
  return b;
}

// ---- TD32 --------------------------------------------------------------------------

std::string DecoratedTD32Name(const TTestUnit& u, const TTestProc& p) {
  std::string n = "@" + u.Name + "@";
  if (!p.ClassName.empty()) n += p.ClassName + "@";
  n += p.Name + "$qqrv";
  return n;
}

std::string WriteTD32(const TTestContent& c) {
  std::vector<std::string> names;
  // A name is at most 255 bytes (its length is one byte).
  auto nameIndex = [&names](const std::string& full) {
    const std::string n = full.substr(0, 255);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return static_cast<std::uint32_t>(i + 1);
    names.push_back(n);
    return static_cast<std::uint32_t>(names.size());
  };
  struct Entry {
    std::uint16_t Type, Module;
    std::uint32_t Offset, Size;
  };
  std::vector<Entry> dir;
  std::string d = "FB09";
  cv::AppendLE32(d, 0);  // directory offset, below
  // Records where the subsection starts in the data and its size before appending it; the
  // directory at the end lists these entries in this order.
  auto add = [&](std::uint16_t type, std::uint16_t module, const std::string& sub) {
    dir.push_back({type, module, static_cast<std::uint32_t>(d.size()), static_cast<std::uint32_t>(sub.size())});
    d += sub;
  };
  for (std::size_t ui = 0; ui < c.Units.size(); ++ui) {
    const TTestUnit& u = c.Units[ui];
    // Modules are numbered from 1 by unit position; the names subsection is filed under module 0.
    const auto module = static_cast<std::uint16_t>(ui + 1);
    // Module: overlay, library, segment count, style, name, time, reserved; a segment.
    std::string m;
    cv::AppendLE16(m, 0);
    cv::AppendLE16(m, 0);
    cv::AppendLE16(m, 1);
    cv::AppendLE16(m, 0);
    cv::AppendLE32(m, nameIndex(u.Name));
    cv::AppendLE32(m, 0);
    m.append(12, '\0');
    cv::AppendLE16(m, 1);
    cv::AppendLE16(m, 0);
    cv::AppendLE32(m, u.Start);
    cv::AppendLE32(m, u.Size);
    add(0x0120, module, m);
    // Aligned symbols: a signature, the object name, then one procedure record each.
    std::string s;
    cv::AppendLE32(s, 1);
    cv::AppendLE16(s, 10);
    cv::AppendLE16(s, 0x0009);
    cv::AppendLE32(s, 0);
    cv::AppendLE32(s, nameIndex(u.Name + ".obj"));
    for (const auto& p : u.Procs) {
      // The length counts the bytes after it: type 2, three links 12, size and debug bounds 12,
      // offset 4, segment 2, type 4, flags 2, name 4, in all 42.
      cv::AppendLE16(s, 42);
      cv::AppendLE16(s, 0x0205);
      cv::AppendLE32(s, 0);  // parent
      cv::AppendLE32(s, 0);  // end
      cv::AppendLE32(s, 0);  // next
      cv::AppendLE32(s, p.Size);
      cv::AppendLE32(s, 0);       // debug start
      cv::AppendLE32(s, p.Size);  // debug end
      cv::AppendLE32(s, p.Start);
      cv::AppendLE16(s, 1);  // segment
      cv::AppendLE32(s, 0);  // type
      cv::AppendLE16(s, 0);  // flags
      cv::AppendLE32(s, nameIndex(DecoratedTD32Name(u, p)));
    }
    add(0x0125, module, s);
    // Source module: one file with one segment; its lines in one block.
    // Header: file count, segment count, file offset, range, segment, padding (20 bytes);
    // file entry: segment count, name, line-block offset, range (18 bytes).
    constexpr std::uint32_t kFileEntry = 20, kLineBlock = kFileEntry + 18;
    std::string sm;
    cv::AppendLE16(sm, 1);
    cv::AppendLE16(sm, 1);
    cv::AppendLE32(sm, kFileEntry);
    cv::AppendLE32(sm, u.Start);
    cv::AppendLE32(sm, u.Start + u.Size);
    cv::AppendLE16(sm, 1);
    sm.append(2, '\0');
    cv::AppendLE16(sm, 1);
    cv::AppendLE32(sm, nameIndex(u.File));
    cv::AppendLE32(sm, kLineBlock);
    cv::AppendLE32(sm, u.Start);
    cv::AppendLE32(sm, u.Start + u.Size);
    cv::AppendLE16(sm, 1);
    cv::AppendLE16(sm, static_cast<std::uint16_t>(u.Lines.size()));
    for (const auto& l : u.Lines) cv::AppendLE32(sm, l.Offset);
    // All offsets come first, then all line numbers, each cut to 16 bits.
    for (const auto& l : u.Lines) cv::AppendLE16(sm, static_cast<std::uint16_t>(l.Line));
    add(0x0127, module, sm);
  }
  std::string n;
  cv::AppendLE32(n, static_cast<std::uint32_t>(names.size()));
  for (const auto& name : names) {
    n.push_back(static_cast<char>(name.size()));
    n += name;
    n.push_back('\0');
  }
  add(0x0130, 0, n);
  // The directory starts where the subsections end; this fills the placeholder at byte 4.
  cv::WriteLE32(d.data() + 4, static_cast<std::uint32_t>(d.size()));
  // Directory header: its size 16 (2+2+4+4+4), the entry size 12 (2+2+4+4), the entry count, then
  // two zero words.
  cv::AppendLE16(d, 16);
  cv::AppendLE16(d, 12);
  cv::AppendLE32(d, static_cast<std::uint32_t>(dir.size()));
  cv::AppendLE32(d, 0);
  cv::AppendLE32(d, 0);
  for (const auto& e : dir) {
    cv::AppendLE16(d, e.Type);
    cv::AppendLE16(d, e.Module);
    cv::AppendLE32(d, e.Offset);
    cv::AppendLE32(d, e.Size);
  }
  d += "FB09";
  // The trailer value is the total length of the data, these four bytes included, since d already
  // ends with the second "FB09".
  cv::AppendLE32(d, static_cast<std::uint32_t>(d.size() + 4));
  return d;
}

}  // namespace cvtest
