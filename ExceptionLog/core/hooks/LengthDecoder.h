// Instruction-length decoder for 32-bit x86 code: used to copy whole instructions
// into detour trampolines, to size exported routines and to synchronise the
// assembler listing. Portable: it reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Length in bytes (prefixes included) of the instruction at code[0], reading at most
// avail bytes. 0 when the opcode is one the decoder does not classify, or when the
// instruction would run past avail; callers that walk code count such a byte as one
// byte and no instruction.
std::size_t InstructionLength(const std::uint8_t* code, std::size_t avail);

// The same decoding with the facts the trampoline builder needs about the parts of
// the instruction. Length is 0 exactly when InstructionLength gives 0; the other
// fields are then meaningless.
struct TInstruction {
  std::size_t Length = 0;
  std::size_t Prefixes = 0;      // prefix bytes before the opcode
  std::size_t OpcodeLength = 0;  // 1, or 2 for 0x0F xx
  std::uint8_t Opcode = 0;       // first opcode byte (0x0F for two-byte opcodes)
  std::uint8_t Opcode2 = 0;      // second opcode byte of a two-byte opcode, else 0
  bool OperandSize16 = false;    // prefix 0x66 seen
  bool Address16 = false;        // prefix 0x67 seen
};
TInstruction DecodeInstruction(const std::uint8_t* code, std::size_t avail);

// Control transfers the detour has to treat specially.
enum class TBranchKind {
  None,
  Short,       // 0x70-0x7F, 0xE0-0xE3, 0xEB: one-byte displacement at the end
  Relative32,  // 0xE8, 0xE9, 0x0F 0x80-0x8F: 32-bit displacement at the end (16-bit
               // when OperandSize16, which no relocation can reproduce)
  Return,      // 0xC2, 0xC3, 0xCA, 0xCB: where a routine's code ends
};
TBranchKind BranchKindOf(const TInstruction& insn);
inline TBranchKind BranchKindOf(const std::uint8_t* code, std::size_t avail) {
  return BranchKindOf(DecodeInstruction(code, avail));
}

}  // namespace cv
