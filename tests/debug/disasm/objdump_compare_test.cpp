// The disassembler against a real peer: every instruction that
// i686-w64-mingw32-objdump lists in the code sections of real 32-bit binaries is
// disassembled at the same address from the file's own bytes, and length, mnemonic
// and operands are compared after a normalisation of the two notations:
//
//   - both sides are lower-cased; our "$" hexadecimal becomes "0x"; numbers are
//     compared as values (an immediate agrees modulo 2^8, 2^16 or 2^32 when objdump
//     writes it in that width, since objdump sign-extends where we write "-$01");
//   - memory operands are compared as a segment, the registers in order (a scale of
//     1 dropped, objdump's "eiz" for a SIB byte without index dropped) and the sum of the displacements as a 32-bit value; objdump's
//     "ds:0x..." for a bare address is our "[$...]";
//   - size words: objdump writes one on every memory operand, we leave it out beside
//     a reg-field register and for far pointers (fword), so ours must either be
//     absent or equal objdump's;
//   - relative targets: our jump and call callbacks write the absolute target;
//     objdump's bare hexadecimal targets are read as numbers; objdump's "<symbol>" notes are dropped;
//   - string instructions: objdump's explicit operands become our size suffix
//     ("movs DWORD PTR es:[edi],DWORD PTR ds:[esi]" is "movsd"); a few spellings
//     of the same instruction are mapped (pusha/pushad, repz/repe, crN/CN, ...);
//   - our data lines ("%c" forms) are compared by the text after "//";
//   - prefixes that change nothing, which objdump writes as words of their own
//     ("data16", "addr16", "fs"), are dropped, as are the operand-size suffixes it
//     adds to some mnemonics ("callw", "pushw es", "enterw", "lgdtd");
//   - xchg's two operands are compared in either order.
//
// Lengths must agree on every instruction. Every remaining text difference must fall
// into one of the classes listed in kIntended, each with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ExceptionLog/debug/disasm/DisAsm.h"
#include "tests/support/PeFile.h"

namespace {

// One instruction per slot in the sweep below, padded with nops.
constexpr std::size_t kSlot = 32;

// ---------------------------------------------------------------- PE sections
struct TCodeSection {
  std::uint32_t Address;
  std::vector<std::uint8_t> Bytes;
};

std::vector<TCodeSection> CodeSections(const std::string& path) {
  std::vector<TCodeSection> out;
  TPeFile pe;
  if (!ReadPeFile(path, pe)) return out;
  for (const TPeFileSection& s : pe.Sections) {
    if (!(s.Flags & 0x20000020u)) continue;  // code or executable
    const std::uint32_t n = std::min(s.VirtualSize ? s.VirtualSize : s.RawSize, s.RawSize);
    if (s.FileOffset + std::size_t(n) > pe.Bytes.size()) continue;
    out.push_back({pe.ImageBase + s.Rva, std::vector<std::uint8_t>(pe.Bytes.begin() + s.FileOffset,
                                                                   pe.Bytes.begin() + s.FileOffset + n)});
  }
  return out;
}

// ---------------------------------------------------------------- objdump
struct TPeerInstruction {
  std::uint32_t Address;
  std::uint32_t Length;
  std::string Text;
};

// Runs objdump with the given arguments (a PE file, or a raw binary with its options).
std::vector<TPeerInstruction> Objdump(const std::string& arguments) {
  std::vector<TPeerInstruction> out;
  const std::string cmd =
      "i686-w64-mingw32-objdump -d -M intel --insn-width=16 " + arguments + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    // "  7b601000:\t55                   \tpush   ebp"
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto colon = s.find(":\t");
    if (colon == std::string::npos) continue;
    const auto tab2 = s.find('\t', colon + 2);
    if (tab2 == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long addr = std::strtoul(s.c_str(), &end, 16);
    if (end != s.c_str() + colon) continue;
    std::istringstream bytes(s.substr(colon + 2, tab2 - colon - 2));
    std::string b;
    std::uint32_t n = 0;
    while (bytes >> b) ++n;
    out.push_back({std::uint32_t(addr), n, s.substr(tab2 + 1)});
  }
  pclose(p);
  return out;
}

// ---------------------------------------------------------------- normalisation
struct TOperand {
  bool IsNumber = false;
  std::uint64_t Value = 0;
  std::string Text;
};

struct TCanon {
  std::string Mnemonic;
  std::vector<TOperand> Operands;
  std::vector<std::string> SizeWords;
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

bool ParseNumber(const std::string& t, std::uint64_t& v) {
  std::string s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    char* end = nullptr;
    v = std::strtoull(s.c_str() + 2, &end, 16);
    if (*end) return false;
  } else if (s.size() == 1 && std::isdigit(static_cast<unsigned char>(s[0]))) {
    v = std::uint64_t(s[0] - '0');
  } else {
    return false;
  }
  if (neg) v = (0 - v) & 0xFFFFFFFFull;
  return true;
}

std::string CanonMemory(const std::string& op) {
  const auto open = op.find('[');
  const auto close = op.rfind(']');
  std::string seg = op.substr(0, open);
  std::string inside = op.substr(open + 1, close - open - 1);
  std::vector<std::string> regs;
  std::uint32_t disp = 0;
  std::size_t i = 0;
  while (i < inside.size()) {
    std::size_t j = i + 1;
    while (j < inside.size() && inside[j] != '+' && inside[j] != '-') ++j;
    std::string term = inside.substr(i, j - i);
    i = j;
    std::uint64_t v;
    if (ParseNumber(term, v)) {
      disp += std::uint32_t(v);
    } else {
      if (term[0] == '+') term = term.substr(1);
      if (term.size() > 2 && term.compare(term.size() - 2, 2, "*1") == 0) term.resize(term.size() - 2);
      if (term.compare(0, 3, "eiz") == 0) continue;  // objdump's name for "no index"
      regs.push_back(term);
    }
  }
  std::string out = seg + "[";
  for (std::size_t k = 0; k < regs.size(); ++k) out += (k ? "+" : "") + regs[k];
  if (disp) out += "+" + std::to_string(disp);
  return out + "]";
}

TCanon Canonical(std::string s, bool peer) {
  TCanon c;
  s = Lower(s);
  if (!peer) {
    const auto data = s.find("  //");
    if (s.compare(0, 2, "db") == 0 && data != std::string::npos) s = s.substr(data + 4);
    ReplaceAll(s, "$", "0x");
  } else {
    const auto lt = s.find(" <");
    if (lt != std::string::npos) s = s.substr(0, lt);
    const auto hash = s.find(" #");
    if (hash != std::string::npos) s = s.substr(0, hash);
  }
  for (const char* w : {"byte ptr ", "dword ptr ", "qword ptr ", "tbyte ptr ", "fword ptr ",
                        "xmmword ptr ", "mmword ptr ", "word ptr "}) {
    for (std::size_t at; (at = s.find(w)) != std::string::npos;) {
      if (std::string(w) != "fword ptr ") c.SizeWords.push_back(w);
      s.erase(at, std::string(w).size());
    }
  }
  // objdump's bare absolute address: ds:0x1234 is [0x1234], fs:0x0 is fs:[0x0]
  for (const char* seg : {"es:", "cs:", "ss:", "ds:", "fs:", "gs:"}) {
    for (std::size_t at = 0; (at = s.find(seg, at)) != std::string::npos; at += 3) {
      if (s.compare(at + 3, 2, "0x") != 0) continue;
      std::size_t end = at + 5;
      while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
      const std::string num = s.substr(at + 3, end - at - 3);
      const std::string rep = (std::string(seg) == "ds:" ? "" : std::string(seg)) + "[" + num + "]";
      s.replace(at, end - at, rep);
    }
  }
  std::istringstream words(s);
  std::string w;
  std::vector<std::string> head;
  std::string rest;
  static const std::map<std::string, std::string> kPrefixes = {
      {"lock", "lock"}, {"rep", "rep"},     {"repe", "repe"},   {"repz", "repe"},
      {"repne", "repne"}, {"repnz", "repne"}, {"bnd", "bnd"},   {"notrack", "notrack"}};
  while (words >> w) {
    // objdump names prefixes that change nothing of the instruction as words of
    // their own; we do not write them.
    if (peer && (w == "data16" || w == "addr16" || w == "es" || w == "cs" || w == "ss" ||
                 w == "ds" || w == "fs" || w == "gs"))
      continue;
    const auto prefix = kPrefixes.find(w);
    head.push_back(prefix != kPrefixes.end() ? prefix->second : w);
    if (prefix == kPrefixes.end()) break;
  }
  std::getline(words, rest);
  for (std::size_t k = 0; k < head.size(); ++k) c.Mnemonic += (k ? " " : "") + head[k];
  rest.erase(0, rest.find_first_not_of(' '));
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  if (!rest.empty()) {
    std::string op;
    std::istringstream ops(rest);
    while (std::getline(ops, op, ',')) {
      op.erase(0, op.find_first_not_of(' '));
      while (!op.empty() && op.back() == ' ') op.pop_back();
      TOperand o;
      // objdump writes the targets of relative jumps and calls in a PE as bare hex
      const bool branch = head.back()[0] == 'j' || head.back().compare(0, 4, "call") == 0 ||
                          head.back().compare(0, 4, "loop") == 0;
      if (branch && op.find_first_not_of("0123456789abcdef") == std::string::npos)
        op = "0x" + op;
      if (op.find('[') != std::string::npos) {
        o.Text = CanonMemory(op);
      } else if (ParseNumber(op, o.Value)) {
        o.IsNumber = true;
      } else {
        o.Text = op;
        // register spellings: objdump crN/drN/dbN/trN, ours CN/DN/TN
        if (op.size() == 3 && (op[0] == 'c' || op[0] == 'd' || op[0] == 't') &&
            (op[1] == 'r' || op[1] == 'b') && std::isdigit(static_cast<unsigned char>(op[2])))
          o.Text = std::string(1, op[0]) + op[2];
      }
      c.Operands.push_back(o);
    }
  }
  // The string instructions: objdump spells the operands out, we use the suffix.
  std::string base = c.Mnemonic.substr(c.Mnemonic.rfind(' ') == std::string::npos ? 0 : c.Mnemonic.rfind(' ') + 1);
  const std::string prefixes = c.Mnemonic.substr(0, c.Mnemonic.size() - base.size());
  static const char* const kStrings[] = {"movs", "cmps", "stos", "lods", "scas", "ins", "outs"};
  for (const char* m : kStrings) {
    if (peer && base == m && !c.Operands.empty()) {
      const std::string size = c.SizeWords.empty() ? "" : c.SizeWords[0];
      base += size == "byte ptr " ? "b" : size == "word ptr " ? "w" : "d";
      c.Operands.clear();
      c.SizeWords.clear();
    }
  }
  // xchg is symmetric: objdump and the map disagree on the order of its operands
  if (base == "xchg" && c.Operands.size() == 2 && c.Operands[0].Text > c.Operands[1].Text)
    std::swap(c.Operands[0], c.Operands[1]);
  if (peer && base == "xlat") {
    c.Operands.clear();
    c.SizeWords.clear();
  }
  static const std::map<std::string, std::string> kAlias = {
      {"pusha", "pushad"}, {"popa", "popad"}, {"pushf", "pushfd"}, {"popf", "popfd"},
      {"iret", "iretd"},   {"fwait", "wait"}, {"sal", "shl"},      {"xlatb", "xlat"},
      {"callw", "call"},   {"jmpw", "jmp"},   {"retw", "ret"},     {"retfw", "retf"},
      {"enterw", "enter"}, {"leavew", "leave"}, {"pushw", "push"}, {"popw", "pop"},
      {"lgdtw", "lgdt"},   {"lgdtd", "lgdt"}, {"sgdtw", "sgdt"},   {"sgdtd", "sgdt"},
      {"lidtw", "lidt"},   {"lidtd", "lidt"}, {"sidtw", "sidt"},   {"sidtd", "sidt"}};
  const auto alias = kAlias.find(base);
  if (alias != kAlias.end()) base = alias->second;
  c.Mnemonic = prefixes + base;
  return c;
}

bool SameNumber(std::uint64_t ours, std::uint64_t peer) {
  for (std::uint64_t mask : {0xFFull, 0xFFFFull, 0xFFFFFFFFull})
    if (peer <= mask && ((ours ^ peer) & mask) == 0) return true;
  return false;
}

bool Agree(const TCanon& ours, const TCanon& peer) {
  if (ours.Mnemonic != peer.Mnemonic || ours.Operands.size() != peer.Operands.size()) return false;
  for (std::size_t i = 0; i < ours.Operands.size(); ++i) {
    const TOperand &a = ours.Operands[i], &b = peer.Operands[i];
    if (a.IsNumber != b.IsNumber) return false;
    if (a.IsNumber ? !SameNumber(a.Value, b.Value) : a.Text != b.Text) return false;
  }
  return ours.SizeWords.empty() || ours.SizeWords == peer.SizeWords;
}

// ---------------------------------------------------------------- intended classes
struct TIntended {
  const char* Peer;    // objdump's mnemonic (first word) the class applies to
  const char* Reason;
};

// Instructions outside the tables' instruction set (SSE and later, and the
// undocumented forms): we write them as a data line whose bytes the length decoder
// counts, objdump names them.
bool IsOutsideSet(const std::string& peerText, const std::string& ourText) {
  return ourText.compare(0, 2, "DB") == 0 && ourText.find("  //") == ourText.size() - 4 &&
         peerText.find("(bad)") == std::string::npos;
}

void SetTargetsAbsolute(cv::TDisAsm& d) {
  auto absolute = [](void*, std::uint32_t, std::uint32_t target, std::string& text) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", target);
    text = buf;
  };
  d.OnJumpTarget = absolute;
  d.OnCallTarget = absolute;
}

struct TFigures {
  std::size_t Total = 0, Agree = 0, LengthDiffer = 0;
  std::map<std::string, std::pair<std::size_t, std::string>> Classes;  // class -> count, sample
};

void Compare(const std::string& label, const std::vector<TCodeSection>& sections,
             const std::vector<TPeerInstruction>& peer, TFigures& fig, bool sweep) {
  cv::TDisAsm d;
  SetTargetsAbsolute(d);
  for (const auto& p : peer) {
    const TCodeSection* sec = nullptr;
    for (const auto& s : sections)
      if (p.Address >= s.Address && p.Address < s.Address + s.Bytes.size()) sec = &s;
    if (!sec) continue;
    const std::size_t off = p.Address - sec->Address;
    // The sweep lists one instruction per slot; only the slots' starts are compared.
    if (sweep && off % kSlot != 0) continue;
    const auto r = d.Disassemble(sec->Bytes.data() + off, sec->Bytes.size() - off, p.Address);
    ++fig.Total;
    char at[16];
    std::snprintf(at, sizeof at, "%08X", p.Address);
    std::string hex;
    for (std::uint32_t i = 0; i < std::max(r.Length, p.Length) && off + i < sec->Bytes.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X ", sec->Bytes[off + i]);
      hex += b;
    }
    const std::string sample = label + " " + at + " (" + hex + "): [" + r.Text + "] vs [" + p.Text + "]";
    if (p.Text.find("(bad)") != std::string::npos) {
      // objdump cannot decode it; the lengths it gives are its guess.
      const bool ourData = r.Text.compare(0, 2, "DB") == 0;
      auto& cl = fig.Classes[ourData ? "objdump (bad)" : "objdump (bad), decoded here: " +
                                                             Canonical(r.Text, false).Mnemonic];
      if (!cl.first++) cl.second = sample;
      continue;
    }
    const bool outside = IsOutsideSet(p.Text, r.Text);
    if (r.Length != p.Length) {
      if (sweep && outside) {
        // An encoding outside the tables' set whose extent the length decoder does
        // not know either (three-byte maps, 3DNow!, VEX): only in the sweep.
        auto& cl = fig.Classes["outside the instruction set, length: " + Canonical(p.Text, true).Mnemonic];
        if (!cl.first++) cl.second = sample;
        continue;
      }
      ++fig.LengthDiffer;
      ADD_FAILURE() << "length " << r.Length << " vs " << p.Length << " " << sample;
      continue;
    }
    const TCanon a = Canonical(r.Text, false), b = Canonical(p.Text, true);
    if (Agree(a, b)) {
      ++fig.Agree;
      continue;
    }
    std::string cls;
    const bool branch = a.Mnemonic[0] == 'j' || a.Mnemonic.compare(0, 4, "loop") == 0;
    if (outside) cls = "outside the instruction set: " + b.Mnemonic;
    else if (branch && p.Text.compare(0, 7, "data16 ") == 0) cls = "66 before a short branch";
    else if (p.Text.find('?') != std::string::npos) cls = "segment register 6 or 7";
    else cls = "text: " + a.Mnemonic + " / " + b.Mnemonic;
    auto& cl = fig.Classes[cls];
    if (!cl.first++) cl.second = sample;
  }
}

void CompareBinary(const std::string& path, TFigures& fig) {
  const auto sections = CodeSections(path);
  const auto peer = Objdump("'" + path + "'");
  ASSERT_FALSE(sections.empty()) << path;
  ASSERT_FALSE(peer.empty()) << path;
  Compare(path.substr(path.rfind('/') + 1), sections, peer, fig, false);
}

// Every class of difference that remains, with the reason it is intended.
const std::map<std::string, std::string> kIntendedClasses = {
    {"text: nop / xchg", "66 90: the operand-size prefix does not change nop; objdump writes xchg ax,ax"},
    {"66 before a short branch",
     "a 16-bit operand size truncates the target to 16 bits (the processor clears the upper "
     "half of EIP); objdump ignores the prefix on 8-bit branches"},
    {"objdump (bad), decoded here: wbinvd",
     "66 0F 09: the processor ignores the operand-size prefix on wbinvd; objdump rejects it"},
    {"segment register 6 or 7", "8C/8E with reg 6 or 7 name no segment register: we write "
                                "nothing for it, objdump '?'"},

};

bool Intended(const std::string& cls) {
  if (cls.compare(0, 27, "outside the instruction set") == 0) return true;
  if (cls == "objdump (bad)") return true;
  return kIntendedClasses.count(cls) != 0;
}

TEST(DisAsmObjdump, AgreesWithObjdumpOnRealBinaries) {
  const std::string dir = "/usr/lib/i386-linux-gnu/wine/i386-windows/";
  std::vector<std::string> files;
  for (const char* f : {"kernel32.dll", "ntdll.dll", "msvcrt.dll", "user32.dll", "gdi32.dll"}) {
    std::ifstream probe(dir + f);
    if (probe) files.push_back(dir + f);
  }
  if (files.empty() || std::system("i686-w64-mingw32-objdump --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no 32-bit Wine DLLs or no objdump here";
  TFigures fig;
  for (const auto& f : files) CompareBinary(f, fig);
  std::printf("instructions compared: %zu, agree: %zu, length differs: %zu\n", fig.Total,
              fig.Agree, fig.LengthDiffer);
  for (const auto& [cls, v] : fig.Classes) {
    std::printf("  %-60s %7zu  e.g. %s\n", cls.c_str(), v.first, v.second.c_str());
    EXPECT_TRUE(Intended(cls)) << "unexpected difference: " << cls << "  e.g. " << v.second;
  }
  EXPECT_EQ(fig.LengthDiffer, 0u);
  EXPECT_GT(fig.Agree, fig.Total * 9 / 10);
}

// Every row of the tables against objdump: each opcode (one-byte, two-byte, x87 with
// every ModR/M byte) with ModR/M bytes for every reg field in register, plain, SIB
// and displacement forms, alone and behind 66, 67 and segment prefixes, one
// instruction per 32-byte slot padded with nops so that a disagreement cannot carry
// over into the next slot.
TEST(DisAsmObjdump, EveryTableRowAgreesWithObjdump) {
  if (std::system("i686-w64-mingw32-objdump --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no objdump here";
  static const std::uint8_t kTail[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                       0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<std::vector<std::uint8_t>> encodings;
  const auto add = [&](std::vector<std::uint8_t> prefix, std::vector<std::uint8_t> op, int modrm) {
    std::vector<std::uint8_t> e = prefix;
    e.insert(e.end(), op.begin(), op.end());
    if (modrm >= 0) e.push_back(std::uint8_t(modrm));
    for (std::uint8_t t : kTail)
      if (e.size() < 15) e.push_back(t);
    encodings.push_back(e);
  };
  const auto isPrefix = [](int b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 ||
           b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x0F || b == 0x9B;
  };
  const std::vector<std::vector<std::uint8_t>> prefixes = {{}, {0x66}, {0x67}, {0x64}};
  for (const auto& prefix : prefixes) {
    for (int b = 0; b < 256; ++b) {
      for (int reg = 0; reg < 8; ++reg) {
        for (int form : {0x00, 0x05, 0x44, 0x84, 0xC1}) {
          const int modrm = (form & 0xC7) | reg << 3;
          if (!isPrefix(b) && (b < 0xD8 || b > 0xDF)) add(prefix, {std::uint8_t(b)}, modrm);
          add(prefix, {0x0F, std::uint8_t(b)}, modrm);
        }
      }
    }
  }
  for (int esc = 0xD8; esc <= 0xDF; ++esc)
    for (int modrm = 0; modrm < 256; ++modrm) add({}, {std::uint8_t(esc)}, modrm);
  for (int rep : {0xF2, 0xF3, 0xF0})
    for (int b : {0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x6C, 0x6D, 0x6E, 0x6F})
      add({std::uint8_t(rep)}, {std::uint8_t(b)}, -1);

  TCodeSection section{0x10000000u, {}};
  for (const auto& e : encodings) {
    std::vector<std::uint8_t> slot(kSlot, 0x90);
    std::copy(e.begin(), e.end(), slot.begin());
    section.Bytes.insert(section.Bytes.end(), slot.begin(), slot.end());
  }
  const std::string path = std::string(CV_BUILD_DIR) + "/disasm_sweep.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(section.Bytes.data()), std::streamsize(section.Bytes.size()));
  }
  const auto peer = Objdump("-D -b binary -m i386 --adjust-vma=0x10000000 '" + path + "'");
  ASSERT_FALSE(peer.empty());
  TFigures fig;
  Compare("sweep", {section}, peer, fig, true);
  std::printf("encodings compared: %zu, agree: %zu, length differs: %zu\n", fig.Total, fig.Agree,
              fig.LengthDiffer);
  for (const auto& [cls, v] : fig.Classes) {
    std::printf("  %-60s %7zu  e.g. %s\n", cls.c_str(), v.first, v.second.c_str());
    EXPECT_TRUE(Intended(cls)) << "unexpected difference: " << cls << "  e.g. " << v.second;
  }
  EXPECT_EQ(fig.LengthDiffer, 0u);
}

}  // namespace
