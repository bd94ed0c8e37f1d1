#include "ExceptionLog/core/hooks/LengthDecoder.h"

namespace cv {
namespace {

// Instruction class of every opcode value. Row = high hex digit of the opcode,
// column = low hex digit. Low nibble: class of the value as a one-byte opcode.
// High nibble: class of the value as the second byte after 0x0F.
//   0..13  no ModR/M; length = opcode length + class, and when that exceeds
//          opcode length + 6, minus 7 (minus 2 more with 0x66): classes 7..13
//          carry an operand-size immediate or a far pointer
//   14     a ModR/M byte follows
//   15     not decodable (prefixes, 0x0F itself, three-byte and rare opcodes)
constexpr std::uint8_t kClassTable[16][16] = {
    //       _0    _1    _2    _3    _4    _5    _6    _7    _8    _9    _A    _B    _C    _D    _E    _F
    /* 0_ */ {0xEE, 0xEE, 0xEE, 0xEE, 0xF1, 0x0B, 0x00, 0x00, 0x0E, 0x0E, 0xFE, 0xFE, 0xF1, 0xEB, 0x00, 0xFF},
    /* 1_ */ {0xEE, 0xEE, 0xEE, 0xEE, 0xE1, 0xEB, 0xE0, 0xE0, 0xEE, 0xFE, 0xFE, 0xFE, 0xF1, 0xFB, 0xF0, 0xF0},
    /* 2_ */ {0xEE, 0xEE, 0xEE, 0xEE, 0xF1, 0xFB, 0xFF, 0xF0, 0xEE, 0xEE, 0xEE, 0xEE, 0xE1, 0xEB, 0xEF, 0xE0},
    /* 3_ */ {0x0E, 0x0E, 0x0E, 0x0E, 0x01, 0x0B, 0xFF, 0xF0, 0xFE, 0xFE, 0xFE, 0xFE, 0xF1, 0xFB, 0xFF, 0xF0},
    /* 4_ */ {0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},
    /* 5_ */ {0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},
    /* 6_ */ {0xE0, 0xE0, 0xEE, 0xEE, 0xEF, 0xEF, 0xEF, 0xEF, 0xEB, 0xEE, 0xE1, 0xEE, 0xF0, 0xF0, 0xE0, 0xE0},
    /* 7_ */ {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x01, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xE1, 0xE1},
    /* 8_ */ {0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE},
    /* 9_ */ {0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xED, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},
    /* A_ */ {0x04, 0x04, 0x04, 0xE4, 0xE0, 0xE0, 0xE0, 0xE0, 0x01, 0x0B, 0x00, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},
    /* B_ */ {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xFB, 0xFB, 0xEB, 0xEB, 0xEB, 0xEB, 0xEB, 0xEB},
    /* C_ */ {0xEE, 0xEE, 0xE2, 0xE0, 0xEE, 0xEE, 0xEE, 0xEE, 0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00},
    /* D_ */ {0xFE, 0xEE, 0xEE, 0xEE, 0xE1, 0xE1, 0xF0, 0xE0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
    /* E_ */ {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xF1, 0xE1, 0xEB, 0xEB, 0xED, 0xE1, 0xE0, 0xE0, 0xE0, 0xE0},
    /* F_ */ {0xFF, 0xE0, 0xEF, 0xEF, 0xE0, 0xE0, 0xEE, 0xEE, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xEE, 0xFE},
};

constexpr unsigned kModRM = 14;
constexpr unsigned kUndecodable = 15;
// No x86 instruction is longer; more prefixes than that are garbage, not code.
constexpr std::size_t kMaxInstruction = 15;

unsigned OneByteClass(std::uint8_t op) { return kClassTable[op >> 4][op & 15] & 15; }
unsigned TwoByteClass(std::uint8_t op) { return kClassTable[op >> 4][op & 15] >> 4; }

bool IsPrefix(std::uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

// Bytes of displacement (and SIB) after the ModR/M byte at code[pos]; the SIB byte
// is read only when present and inside avail.
bool AddressBytes(const std::uint8_t* code, std::size_t avail, std::size_t pos, bool address16,
                  std::size_t& extra) {
  const std::uint8_t modrm = code[pos];
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  extra = 0;
  if (address16) {
    if (mod == 0) extra = (rm == 6) ? 2 : 0;
    else if (mod == 1) extra = 1;
    else if (mod == 2) extra = 2;
    return true;
  }
  switch (mod) {
    case 0:
      if (rm == 4) {
        if (pos + 1 >= avail) return false;  // the SIB byte itself is missing
        extra = ((code[pos + 1] & 7) == 5) ? 5 : 1;
      } else if (rm == 5) {
        extra = 4;
      }
      break;
    case 1: extra = 1 + (rm == 4 ? 1 : 0); break;
    case 2: extra = 4 + (rm == 4 ? 1 : 0); break;
    default: break;
  }
  return true;
}

// Immediate bytes that follow the ModR/M operand of a class-14 instruction.
std::size_t ModRMImmediate(const TInstruction& in, std::uint8_t modrm) {
  const std::size_t operand = in.OperandSize16 ? 2 : 4;
  const unsigned reg = (modrm >> 3) & 7;
  if (in.OpcodeLength == 2) {
    switch (in.Opcode2) {
      case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC:
      case 0xBA: case 0xC2: case 0xC4: case 0xC5: case 0xC6:
        return 1;
      default:
        return 0;
    }
  }
  switch (in.Opcode) {
    case 0x6B: case 0x80: case 0x82: case 0x83: case 0xC0: case 0xC1: case 0xC6:
      return 1;
    case 0x69: case 0x81: case 0xC7:
      return operand;
    // TEST r/m, imm is /0; the processor runs /1 as the same TEST, so it carries the
    // immediate too (a length one byte short would split the next instruction).
    case 0xF6:
      return reg <= 1 ? 1 : 0;
    case 0xF7:
      return reg <= 1 ? operand : 0;
    default:
      return 0;
  }
}

}  // namespace

TInstruction DecodeInstruction(const std::uint8_t* code, std::size_t avail) {
  TInstruction in;
  if (code == nullptr) return in;
  if (avail > kMaxInstruction) avail = kMaxInstruction;

  std::size_t pos = 0;
  while (pos < avail && IsPrefix(code[pos])) {
    if (code[pos] == 0x66) in.OperandSize16 = true;
    if (code[pos] == 0x67) in.Address16 = true;
    ++pos;
  }
  if (pos >= avail) return in;
  in.Prefixes = pos;
  in.Opcode = code[pos];

  unsigned cls;
  if (in.Opcode == 0x0F) {
    if (pos + 1 >= avail) return in;
    in.OpcodeLength = 2;
    in.Opcode2 = code[pos + 1];
    cls = TwoByteClass(in.Opcode2);
  } else {
    in.OpcodeLength = 1;
    cls = OneByteClass(in.Opcode);
  }

  std::size_t length;
  if (cls == kUndecodable) {
    return TInstruction{};
  } else if (cls == kModRM) {
    const std::size_t modrmPos = pos + in.OpcodeLength;
    if (modrmPos >= avail) return TInstruction{};
    // LES, LDS and BOUND take a memory operand only; with a register operand (mod 3)
    // the bytes are the VEX and EVEX prefixes of vector instructions, which the table
    // does not describe.
    if (in.OpcodeLength == 1 && (in.Opcode == 0xC4 || in.Opcode == 0xC5 || in.Opcode == 0x62) &&
        (code[modrmPos] >> 6) == 3)
      return TInstruction{};
    std::size_t address = 0;
    // MOV to and from control and debug registers (0x0F 0x20-0x23) always name a
    // register: the processor ignores the mod field and reads no displacement.
    const bool registerOnly = in.OpcodeLength == 2 && in.Opcode2 >= 0x20 && in.Opcode2 <= 0x23;
    if (!registerOnly && !AddressBytes(code, avail, modrmPos, in.Address16, address)) return TInstruction{};
    length = in.OpcodeLength + 1 + address + ModRMImmediate(in, code[modrmPos]);
  } else {
    length = in.OpcodeLength + cls;
    if (length > in.OpcodeLength + 6) {
      length -= 7;
      if (in.OperandSize16) length -= 2;
    }
    // With 16-bit addressing the memory offset of MOV between the accumulator and
    // memory (0xA0-0xA3) is 2 bytes, not 4.
    if (in.Address16 && in.OpcodeLength == 1 && in.Opcode >= 0xA0 && in.Opcode <= 0xA3) length -= 2;
  }
  length += in.Prefixes;
  if (length > avail) return TInstruction{};
  in.Length = length;
  return in;
}

std::size_t InstructionLength(const std::uint8_t* code, std::size_t avail) {
  return DecodeInstruction(code, avail).Length;
}

TBranchKind BranchKindOf(const TInstruction& in) {
  if (in.Length == 0) return TBranchKind::None;
  if (in.OpcodeLength == 2) {
    return (in.Opcode2 >= 0x80 && in.Opcode2 <= 0x8F) ? TBranchKind::Relative32 : TBranchKind::None;
  }
  const std::uint8_t op = in.Opcode;
  if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xEB) return TBranchKind::Short;
  if (op == 0xE8 || op == 0xE9) return TBranchKind::Relative32;
  if (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB) return TBranchKind::Return;
  return TBranchKind::None;
}

}  // namespace cv
