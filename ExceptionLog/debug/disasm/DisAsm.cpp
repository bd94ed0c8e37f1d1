#include "ExceptionLog/debug/disasm/DisAsm.h"

#include <array>
#include <cstdio>

#include "ExceptionLog/core/hooks/LengthDecoder.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

// ---------------------------------------------------------------------------------
// The tables, built at compile time from DisAsmTables.inc. Each row carries its
// opcode (or escape and ModR/M byte) so the compiler checks that no row is missing,
// doubled or out of place.
// ---------------------------------------------------------------------------------

struct TOpRow {
  int Opcode;
  const char* Template;
};

constexpr TOpRow kOneByteRows[] = {
#define CV_ONE(op, t) {op, t},
#include "ExceptionLog/debug/disasm/DisAsmTables.inc"
};

constexpr TOpRow kTwoByteRows[] = {
#define CV_TWO(op, t) {op, t},
#include "ExceptionLog/debug/disasm/DisAsmTables.inc"
};

struct TGroupRow {
  char Key;
  const char* Entry[8];
};

constexpr TGroupRow kGroupRows[] = {
#define CV_GROUP(letter, t0, t1, t2, t3, t4, t5, t6, t7) {letter, {t0, t1, t2, t3, t4, t5, t6, t7}},
#include "ExceptionLog/debug/disasm/DisAsmTables.inc"
};

constexpr TGroupRow kTailRows[] = {
#define CV_TAIL(digit, t0, t1, t2, t3, t4, t5, t6, t7) {char('0' + digit), {t0, t1, t2, t3, t4, t5, t6, t7}},
#include "ExceptionLog/debug/disasm/DisAsmTables.inc"
};

struct TX87Row {
  int Escape;
  int ModRM;  // -1 for the memory forms
  const char* Entry[8];
};

constexpr TX87Row kX87Rows[] = {
#define CV_X87_MEM(esc, t0, t1, t2, t3, t4, t5, t6, t7) {esc, -1, {t0, t1, t2, t3, t4, t5, t6, t7}},
#define CV_X87_REG(esc, modrm, t0, t1, t2, t3, t4, t5, t6, t7) \
  {esc, modrm, {t0, t1, t2, t3, t4, t5, t6, t7}},
#include "ExceptionLog/debug/disasm/DisAsmTables.inc"
};

template <std::size_t N>
constexpr bool OpRowsInOrder(const TOpRow (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].Opcode != int(i)) return false;
  return N == 256;
}
static_assert(OpRowsInOrder(kOneByteRows), "one-byte map: 256 rows in opcode order");
static_assert(OpRowsInOrder(kTwoByteRows), "two-byte map: 256 rows in opcode order");

template <std::size_t N>
constexpr bool KeysInOrder(const TGroupRow (&rows)[N], char first) {
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].Key != char(first + i)) return false;
  return true;
}
static_assert(KeysInOrder(kGroupRows, 'a') && std::size(kGroupRows) == 13, "groups a..m");
static_assert(KeysInOrder(kTailRows, '1') && std::size(kTailRows) == 5, "operand tails 1..5");

// Per escape byte: one row of memory forms, then the eight register rows C0..F8.
constexpr bool X87RowsInOrder() {
  if (std::size(kX87Rows) != 8 * 9) return false;
  for (int esc = 0; esc < 8; ++esc) {
    if (kX87Rows[esc].Escape != 0xD8 + esc || kX87Rows[esc].ModRM != -1) return false;
    for (int row = 0; row < 8; ++row) {
      const TX87Row& r = kX87Rows[8 + esc * 8 + row];
      if (r.Escape != 0xD8 + esc || r.ModRM != 0xC0 + 8 * row) return false;
    }
  }
  return true;
}
static_assert(X87RowsInOrder(), "x87: 8 memory rows, then 64 register rows by escape");

const char* X87Form(int escape, std::uint8_t modrm) {
  const int e = escape - 0xD8;
  if (modrm < 0xC0) return kX87Rows[e].Entry[(modrm >> 3) & 7];
  const int r = modrm - 0xC0;
  return kX87Rows[8 + e * 8 + r / 8].Entry[r % 8];
}

const char* const kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const kSegments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "", ""};
const char* const kMem16[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

std::string Hex(std::uint32_t value, int digits) { return HexText(value, digits); }

// A signed displacement or sign-extended immediate: "+$05", "-$80".
std::string SignedHex(std::int32_t value, int bytes) {
  const std::uint32_t magnitude =
      value < 0 ? std::uint32_t(0) - static_cast<std::uint32_t>(value) : std::uint32_t(value);
  return std::string(value < 0 ? "-$" : "+$") + Hex(magnitude, bytes * 2);
}

const char* SizeWord(int size) {
  switch (size) {
    case 1: return "byte ptr ";
    case 2: return "word ptr ";
    case 4: return "dword ptr ";
    case 8: return "qword ptr ";
    case 10: return "tbyte ptr ";
    default: return "";  // far pointers (6) and untyped memory carry none
  }
}

// One decoding run: expands the templates of one instruction into text.
class TExpander {
public:
  TExpander(const TDisAsm& owner, const std::uint8_t* code, std::size_t avail,
            std::uint32_t address)
      : owner_(owner), code_(code), avail_(avail), address_(address) {}

  TDisAsmResult Run() {
    std::uint8_t first;
    if (Fetch(first)) {
      opcode_ = first;
      Expand(kOneByteRows[first].Template);
    }
    TDisAsmResult result;
    if (truncated_) return result;
    if (invalid_) {
      // An encoding outside the tables: its bytes become one data line. The length
      // decoder knows the extent of more instructions than the tables name (SSE and
      // later), so the lines after it stay in step with the code.
      const std::size_t known = InstructionLength(code_, avail_);
      if (known > pos_ && known <= kMaxInstructionLength) pos_ = known;
      if (pos_ == 0) pos_ = 1;
      out_.clear();
      asData_ = true;
    } else {
      ApplySizeWords();
    }
    result.Length = static_cast<std::uint32_t>(pos_);
    if (asData_) {
      std::string data = "DB      $" + Hex(code_[0], 2);
      for (std::size_t i = 1; i < pos_; ++i) data += ", $" + Hex(code_[i], 2);
      result.Text = data + "  //" + out_;
    } else {
      result.Text = std::move(out_);
    }
    return result;
  }

private:
  bool Stopped() const { return truncated_ || invalid_; }

  bool Fetch(std::uint8_t& b) {
    if (pos_ >= kMaxInstructionLength) {
      invalid_ = true;  // longer than the processor accepts
      return false;
    }
    if (pos_ >= avail_) {
      truncated_ = true;
      return false;
    }
    b = code_[pos_++];
    return true;
  }

  bool FetchValue(int bytes, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < bytes; ++i) {
      std::uint8_t b;
      if (!Fetch(b)) return false;
      value |= std::uint32_t(b) << (8 * i);
    }
    return true;
  }

  bool ModRM() {
    if (!haveModRM_) {
      if (!Fetch(modrm_)) return false;
      haveModRM_ = true;
    }
    return true;
  }
  int Mod() const { return modrm_ >> 6; }
  int Reg() const { return (modrm_ >> 3) & 7; }
  int RM() const { return modrm_ & 7; }

  int OperandSize() const { return op16_ ? 2 : 4; }

  int TypeSize(char type) const {
    switch (type) {
      case 'b': return 1;
      case 'w': return 2;
      case 'd': return 4;
      case 'q': return 8;
      case 't': return 10;
      case 's': return 6;
      case 'v': return OperandSize();
      case 'a': return op16_ ? 4 : 8;
      case 'c': return op16_ ? 1 : 2;
      // A far pointer's offset has the operand size (the processor loads m16:16 or
      // m16:32 by operand size, whatever the address size).
      case 'p': return op16_ ? 4 : 6;
      default: return 0;
    }
  }

  const char* RegisterName(int reg, char type) const {
    switch (TypeSize(type)) {
      case 1: return kReg8[reg];
      case 2: return kReg16[reg];
      default: return kReg32[reg];
    }
  }

  void PadMnemonic() {
    if (padded_) {
      out_ += ' ';
      return;
    }
    padded_ = true;
    do out_ += ' ';
    while (out_.size() - mnemonicStart_ < 8);
  }

  // The byte after a prefix starts the rest of the same instruction.
  void ContinueWith(const TOpRow* table) {
    std::uint8_t b;
    if (!Fetch(b)) return;
    opcode_ = b;
    Expand(table[b].Template);
  }

  void Expand(const char* t) {
    if (t[0] == '%' && t[2] == '\0') {
      if (t[1] == 'c') invalid_ = true;  // a "%c" row alone: an undefined encoding
      if (t[1] == 'm') LaterExtension(0);
      if (t[1] == 'i') LaterExtension(1);
      if (invalid_) return;
    }
    // Nesting is bounded: every level but the group and x87 look-ups consumes a byte.
    while (*t && !Stopped()) {
      const char c = *t;
      if (c == '%' && t[1] == 'c') {
        asData_ = true;
        t += 2;
      } else if (c == '#') {
        if (!t[1] || !t[2] || !t[3]) return;  // malformed row: tables are checked by tests
        Operand(t[1], t[2], t[3]);
        t += 4;
      } else if (c == '@') {
        t = Escape(t + 1);
      } else if (c == ' ') {
        PadMnemonic();
        ++t;
      } else {
        out_ += c;
        ++t;
      }
    }
  }

  // t points after the "@"; returns the position after the escape.
  const char* Escape(const char* t) {
    const char kind = *t;
    if (!kind) return t;
    const char arg = t[1];
    switch (kind) {
      case 'e':
        if (!op16_) out_ += 'e';
        return t + 1;
      case 'a':
        if (!addr16_) out_ += 'e';
        return t + 1;
      case 'm':
        forceNext_ = true;
        return t + 1;
      case 'w':
        Wait();
        return t[1] ? t + 2 : t + 1;
      case 'x':
        // MMX row: 66, F2 and F3 select the later extensions' XMM instructions
        if (op16_ || repeat_) {
          if (opcode_ == 0x77) invalid_ = true;  // no ModR/M after emms
          else LaterExtension(opcode_ >= 0x71 && opcode_ <= 0x73 ? 1 : 0);
        }
        return t + 1;
      case 'y':
        if (repeat_) LaterExtension(0);
        return t + 1;
      default:
        break;
    }
    if (!arg) return t + 1;
    switch (kind) {
      case 'o': {
        static const char kWide[] = "wdq", kNarrow[] = "bwd";
        const int i = arg == '2' ? 0 : arg == '4' ? 1 : 2;
        out_ += op16_ ? kNarrow[i] : kWide[i];
        break;
      }
      case 'g': {
        if (!ModRM()) break;
        const int g = arg - 'a';
        const char* name =
            (g >= 0 && g < int(std::size(kGroupRows))) ? kGroupRows[g].Entry[Reg()] : "";
        if (!*name) invalid_ = true;
        out_ += name;
        break;
      }
      case 'h': {
        if (!ModRM()) break;
        const int h = arg - '1';
        const char* tail =
            (h >= 0 && h < int(std::size(kTailRows))) ? kTailRows[h].Entry[Reg()] : "";
        if (!*tail) invalid_ = true;
        Expand(tail);
        break;
      }
      case 'c':
        if (arg == '2') {
          ContinueWith(kTwoByteRows);
        } else if (opcode_ >= 0xD8 && opcode_ <= 0xDF && ModRM()) {
          Expand(X87Form(opcode_, modrm_));
        }
        break;
      case 'p': {
        static const char kKeys[] = "ecsdfg";
        for (int i = 0; i < 6; ++i)
          if (kKeys[i] == arg) segment_ = kSegments[i];
        ContinueWith(kOneByteRows);
        break;
      }
      case 's':
        if (arg == 'a') addr16_ = true;
        if (arg == 'o') op16_ = true;
        ContinueWith(kOneByteRows);
        break;
      case 'r': {
        if (arg == 'l') {
          out_ += "lock ";
        } else if (arg == 'n') {
          out_ += "repne ";
          repeat_ = true;
        } else if (pos_ < avail_ && pos_ < kMaxInstructionLength && code_[pos_] == 0x90) {
          ++pos_;  // F3 90: the spin-loop hint
          out_ += "pause";
          return t + 2;
        } else {
          repeat_ = true;
          // Before the comparing string instructions F3 repeats while equal.
          const bool compares = pos_ < avail_ && (code_[pos_] == 0xA6 || code_[pos_] == 0xA7 ||
                                                  code_[pos_] == 0xAE || code_[pos_] == 0xAF);
          out_ += compares ? "repe " : "rep ";
        }
        mnemonicStart_ = out_.size();
        ContinueWith(kOneByteRows);
        break;
      }
      default:
        break;
    }
    return t + 2;
  }

  // An instruction of a later extension (SSE and on): not decoded, but its ModR/M
  // operand and immediate bytes are counted so that it becomes one data line.
  void LaterExtension(int immediateBytes) {
    if (ModRM() && Mod() != 3) {
      silent_ = true;
      MemoryOperand('x');
      silent_ = false;
    }
    for (int i = 0; i < immediateBytes && !truncated_; ++i) {
      std::uint8_t b;
      Fetch(b);
    }
    if (!truncated_) invalid_ = true;
  }

  // 9B: wait, or a prefix of the x87 instruction that follows it.
  void Wait() {
    if (pos_ + 1 < avail_ && pos_ + 1 < kMaxInstructionLength) {
      const std::uint8_t escape = code_[pos_];
      const std::uint8_t modrm = code_[pos_ + 1];
      if (escape >= 0xD8 && escape <= 0xDF) {
        const std::string form = X87Form(escape, modrm);
        if (form != "%c") {
          // The no-wait control forms get their waiting name (fnstsw ax becomes
          // fstsw ax); every other x87 instruction waits by itself, so the prefix
          // adds nothing to its text.
          pos_ += 2;
          opcode_ = escape;
          modrm_ = modrm;
          haveModRM_ = true;
          const bool noWait = form.compare(0, 2, "fn") == 0 && form != "fnop";
          const std::string text = noWait ? "f" + form.substr(2) : form;
          Expand(text.c_str());
          return;
        }
      }
    }
    out_ += "wait";
  }

  void Operand(char method, char type, char qualifier) {
    switch (method) {
      case 'E':
      case 'M':
      case 'Q':
        if (!ModRM()) return;
        if (Mod() == 3) {
          if (method == 'M') invalid_ = true;
          else if (method == 'Q') out_ += "MM" + std::to_string(RM());
          else out_ += RegisterName(RM(), type);
        } else {
          MemoryOperand(type);
        }
        return;
      case 'L':
        // a word in memory, but a register of the operand size (mov r32,sreg)
        if (!ModRM()) return;
        if (Mod() == 3) out_ += RegisterName(RM(), 'v');
        else MemoryOperand(type);
        return;
      case 'R':
        // mov to and from control/debug registers ignores the mod field
        if (ModRM()) out_ += RegisterName(RM(), type);
        return;
      case 'N':
        if (!ModRM()) return;
        if (Mod() != 3) invalid_ = true;
        else out_ += "MM" + std::to_string(RM());
        return;
      case 'G':
        if (!ModRM()) return;
        hasG_ = true;
        out_ += RegisterName(Reg(), type);
        return;
      case 'P':
        if (ModRM()) out_ += "MM" + std::to_string(Reg());
        return;
      case 'S':
        if (ModRM()) out_ += kSegments[Reg()];
        return;
      case 'C':
      case 'D':
      case 'T':
        if (!ModRM()) return;
        if (type != 'd') out_ += "???";
        else out_ += std::string(1, method) + std::to_string(Reg());
        return;
      case 'I': Immediate(type); return;
      case 'H': SignedImmediate(); return;
      case 'J': RelativeTarget(type, qualifier); return;
      case 'O': MemoryOffset(); return;
      case 'A': FarAddress(type); return;
      default: return;
    }
  }

  void Immediate(char type) {
    const int size = type == 'v' ? OperandSize() : TypeSize(type);
    const std::size_t field = pos_;
    std::uint32_t value;
    if (size <= 0 || size > 4 || !FetchValue(size, value)) return;
    std::string text = "$" + Hex(value, size * 2);
    if (owner_.OnImmediate)
      owner_.OnImmediate(owner_.UserValue, address_ + std::uint32_t(field), std::uint32_t(size),
                         text, 0);
    out_ += text;
  }

  void SignedImmediate() {
    const std::size_t field = pos_;
    std::uint8_t b;
    if (!Fetch(b)) return;
    std::string text = SignedHex(static_cast<std::int8_t>(b), 1);
    if (owner_.OnImmediate)
      owner_.OnImmediate(owner_.UserValue, address_ + std::uint32_t(field), 1, text, 1);
    out_ += text;
  }

  void RelativeTarget(char type, char qualifier) {
    const int size = type == 'b' ? 1 : OperandSize();
    std::uint32_t raw;
    if (!FetchValue(size, raw)) return;
    const std::int32_t disp = size == 1   ? static_cast<std::int8_t>(raw)
                              : size == 2 ? static_cast<std::int16_t>(raw)
                                          : static_cast<std::int32_t>(raw);
    std::uint32_t target = address_ + std::uint32_t(pos_) + static_cast<std::uint32_t>(disp);
    if (op16_) target &= 0xFFFF;  // a 16-bit operand size truncates the instruction pointer
    std::string text = SignedHex(disp, size);
    const TDisAsmTargetEvent event = qualifier == 'c' ? owner_.OnCallTarget
                                     : qualifier == 'j' ? owner_.OnJumpTarget
                                                        : nullptr;
    if (event) event(owner_.UserValue, address_, target, text);
    out_ += text;
  }

  void MemoryOffset() {
    const int size = addr16_ ? 2 : 4;
    const std::size_t field = pos_;
    std::uint32_t value;
    if (!FetchValue(size, value)) return;
    std::string text = segment_ ? std::string(segment_) + ":" : std::string();
    text += "[$" + Hex(value, size * 2) + "]";
    if (owner_.OnOffset) owner_.OnOffset(owner_.UserValue, address_ + std::uint32_t(field), value, text);
    out_ += text;
  }

  void FarAddress(char type) {
    const int size = OperandSize();
    std::uint32_t offset, selector;
    if (!FetchValue(size, offset) || !FetchValue(2, selector)) return;
    if (type != 'p') {
      out_ += "???";
      return;
    }
    out_ += "$" + Hex(selector, 4) + ":$" + Hex(offset, size * 2);
  }

  // A 32-bit displacement, written "$" and at least four digits, then named by the
  // address callback.
  bool Displacement32(std::string& text) {
    const std::size_t field = pos_;
    std::uint32_t value;
    if (!FetchValue(4, value)) return false;
    text = "$" + Hex(value, 4);
    if (owner_.OnAddress && !silent_) owner_.OnAddress(owner_.UserValue, address_ + std::uint32_t(field), value, text);
    return true;
  }

  bool Displacement8(std::string& text) {
    std::uint8_t b;
    if (!Fetch(b)) return false;
    text = SignedHex(static_cast<std::int8_t>(b), 1);
    return true;
  }

  void MemoryOperand(char type) {
    memoryOperands_[memoryCount_ < 4 ? memoryCount_++ : 3] = {out_.size(), TypeSize(type), forceNext_};
    forceNext_ = false;
    std::string text = segment_ ? std::string(segment_) + ":[" : std::string("[");
    std::string disp;
    if (addr16_) {
      if (Mod() == 0 && RM() == 6) {
        std::uint32_t value;
        if (!FetchValue(2, value)) return;
        text += "$" + Hex(value, 4);
      } else {
        text += kMem16[RM()];
        if (Mod() == 1) {
          if (!Displacement8(disp)) return;
          text += disp;
        } else if (Mod() == 2) {
          std::uint32_t value;
          if (!FetchValue(2, value)) return;
          text += "+$" + Hex(value, 4);
        }
      }
    } else {
      int base = RM();
      bool noBase = Mod() == 0 && base == 5;
      std::string index;
      if (base == 4) {
        std::uint8_t sib;
        if (!Fetch(sib)) return;
        base = sib & 7;
        noBase = Mod() == 0 && base == 5;
        const int idx = (sib >> 3) & 7;
        if (idx != 4) {
          static const char* const kScale[4] = {"", "*2", "*4", "*8"};
          index = std::string("+") + kReg32[idx] + kScale[sib >> 6];
        }
      }
      if (noBase) {
        if (!Displacement32(disp)) return;
        text += disp + index;
      } else {
        text += kReg32[base];
        text += index;
        if (Mod() == 1) {
          if (!Displacement8(disp)) return;
          text += disp;
        } else if (Mod() == 2) {
          if (!Displacement32(disp)) return;
          text += "+" + disp;
        }
      }
    }
    out_ += text + "]";
  }

  // Memory operands get their size word unless a register operand of the reg field
  // already tells the size, or the template asked for it with @m.
  void ApplySizeWords() {
    for (int i = memoryCount_ - 1; i >= 0; --i) {
      const TMemoryOperand& m = memoryOperands_[i];
      if ((m.Forced || !hasG_) && m.Position <= out_.size())
        out_.insert(m.Position, SizeWord(m.Size));
    }
  }

  struct TMemoryOperand {
    std::size_t Position;
    int Size;
    bool Forced;
  };

  const TDisAsm& owner_;
  const std::uint8_t* code_;
  std::size_t avail_;
  std::uint32_t address_;

  std::size_t pos_ = 0;
  std::uint8_t opcode_ = 0;
  bool haveModRM_ = false;
  std::uint8_t modrm_ = 0;
  bool op16_ = false;
  bool addr16_ = false;
  const char* segment_ = nullptr;

  std::string out_;
  std::size_t mnemonicStart_ = 0;
  bool padded_ = false;
  bool asData_ = false;
  bool invalid_ = false;
  bool truncated_ = false;
  bool hasG_ = false;
  bool forceNext_ = false;
  bool repeat_ = false;  // an F2 or F3 prefix was seen
  bool silent_ = false;  // decoding only to count bytes: no callbacks
  TMemoryOperand memoryOperands_[4] = {};
  int memoryCount_ = 0;
};

}  // namespace

TDisAsmResult TDisAsm::Disassemble(const std::uint8_t* code, std::size_t avail,
                                   std::uint32_t address) const {
  if (!code || avail == 0) return {};
  try {
    return TExpander(*this, code, avail, address).Run();
  } catch (...) {
    return {};  // out of memory, or a callback that threw: no text rather than a crash
  }
}

TDisAsmResult TDisAsm::Disassemble(const IMemoryReader& memory, std::uint32_t address) const {
  std::uint8_t bytes[kMaxInstructionLength];
  std::uint32_t n = kMaxInstructionLength;
  // The bytes may end at a page boundary before 15: take what is readable.
  while (n > 0 && !memory.IsReadable(address, n)) --n;
  if (n == 0 || !memory.Read(address, bytes, n)) return {};
  return Disassemble(bytes, n, address);
}

}  // namespace cv
