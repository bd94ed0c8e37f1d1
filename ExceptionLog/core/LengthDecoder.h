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

}  // namespace cv
