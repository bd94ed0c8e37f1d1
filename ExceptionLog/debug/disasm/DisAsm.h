// 32-bit x86 disassembler (integer, x87, MMX) for the report's assembler section.
//
// Each opcode has one text template (DisAsmTables.inc); the disassembler reads the
// first byte, takes its template and expands it left to right into Intel syntax with
// lower-case mnemonics and "$" hexadecimal numbers. Five optional callbacks let the
// user name the addresses an instruction refers to. Portable: it reads only the bytes
// it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cv {

class IMemoryReader;

// Target of a relative jump or call: user value, address of the instruction, the
// absolute target, the operand text (which the callback may replace).
using TDisAsmTargetEvent = void (*)(void* user, std::uint32_t instruction, std::uint32_t target,
                                    std::string& text);
// A 32-bit displacement or direct address (OnAddress) or a memory offset (OnOffset):
// user value, address of the field, its value, the operand text (may be replaced).
using TDisAsmValueEvent = void (*)(void* user, std::uint32_t field, std::uint32_t value,
                                   std::string& text);
// An immediate: user value, address of the immediate, its size in bytes, the operand
// text (which the callback may extend), and 1 for a sign-extended byte, else 0.
using TDisAsmImmediateEvent = void (*)(void* user, std::uint32_t field, std::uint32_t size,
                                       std::string& text, int signExtended);

struct TDisAsmResult {
  std::string Text;          // the instruction, or its data line; empty when Length is 0
  std::uint32_t Length = 0;  // bytes taken; 0 when the bytes end before the instruction
};

class TDisAsm {
public:
  TDisAsmTargetEvent OnJumpTarget = nullptr;
  TDisAsmTargetEvent OnCallTarget = nullptr;
  TDisAsmValueEvent OnAddress = nullptr;
  TDisAsmValueEvent OnOffset = nullptr;
  TDisAsmImmediateEvent OnImmediate = nullptr;
  void* UserValue = nullptr;

  // The instruction whose bytes start at code[0] and which stands at address.
  // Reads at most avail bytes (and never more than 15). Length 0 when the bytes end
  // before the instruction does.
  TDisAsmResult Disassemble(const std::uint8_t* code, std::size_t avail,
                            std::uint32_t address) const;

  // The instruction at address in memory: reads the readable bytes there (up to 15)
  // through the reader's readability test. Length 0 when the instruction's bytes are
  // not all readable.
  TDisAsmResult Disassemble(const IMemoryReader& memory, std::uint32_t address) const;
};

// The longest encoding the processor accepts; longer prefix runs are not decoded.
constexpr std::size_t kMaxInstructionLength = 15;

}  // namespace cv
