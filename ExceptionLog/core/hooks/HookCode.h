// The machine-code side of hooking, over plain bytes and 32-bit addresses so that it
// can be checked anywhere: the 5-byte jump, the detour's trampoline (copying whole
// instructions, relocating short and 32-bit relative branches), the indirect-jump
// thunk, the system stubs of the old non-NT platforms, and the walk over a loaded
// module's import directory. Portable: no platform headers; the Win32 side
// (Hook_win32.cpp) supplies real addresses and writes the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Size of the near jump written over a diverted routine and used in trampolines.
constexpr std::size_t kJumpSize = 5;

// 0xE9 followed by the signed 32-bit displacement to - at - 5 (modulo 2^32).
std::array<std::uint8_t, kJumpSize> EncodeJump(std::uint32_t at, std::uint32_t to);

// How a routine's first instructions are moved into a trampoline. Error is empty
// when the routine can be diverted; otherwise it says why not, and nothing must be
// written over the routine.
struct TDetourLayout {
  std::size_t CopiedLength = 0;    // whole instructions covering at least 5 bytes
  std::size_t TrampolineSize = 0;  // copied + the jump back + 5 per short jump leaving them
  std::size_t OutsideShortJumps = 0;
  std::string Error;
};

// Decodes whole instructions from code[0] until at least 5 bytes are covered. Refused
// (Error set): an instruction the decoder cannot classify (copying part of one would
// leave the trampoline and the jump back in the middle of it), a routine whose code
// ends (return or unconditional jump) before 5 bytes are covered (the jump would
// overwrite whatever follows it), and a relative branch with a 16-bit displacement.
TDetourLayout PlanDetour(const std::uint8_t* code, std::size_t avail);

// The trampoline for the routine at codeAddress (its bytes in code) as it will run at
// trampolineAddress: the copied instructions, each short jump that leaves them
// retargeted to a 5-byte jump appended after the jump back, each 32-bit relative call
// or jump that leaves them given a displacement that reaches the same address, and
// the jump back to codeAddress + CopiedLength. layout must come from PlanDetour over
// the same bytes without an Error. Gives layout.TrampolineSize bytes.
std::vector<std::uint8_t> BuildTrampoline(const std::uint8_t* code, std::uint32_t codeAddress,
                                          std::uint32_t trampolineAddress, const TDetourLayout& layout);

// When code holds the indirect jump 0xFF 0x25 followed by a pointer's address,
// that address (where the jump's destination is read from).
bool IndirectJumpPointer(const std::uint8_t* code, std::size_t avail, std::uint32_t& pointerAddress);

// When code holds a system stub of the non-NT platforms (0x68 imm32, 0xE9 rel32),
// the value it pushes.
bool SystemStubValue(const std::uint8_t* code, std::size_t avail, std::uint32_t& pushed);

// Reads size bytes at a relative virtual address of a loaded module; false when any
// of them is outside the module or not readable.
using TImageReader = std::function<bool(std::uint32_t rva, void* out, std::size_t size)>;

// One entry of an import address table: where it is and what it holds now.
struct TImportSlot {
  std::uint32_t SlotRva = 0;
  std::uint32_t Value = 0;
};

// Walks the import directory of a loaded module (the "MZ" signature, the "PE"
// header, data directory 1) and lists every address-table entry of every import
// descriptor whose library name equals library without regard to case. False, with
// Error set, when the headers are not those of a 32-bit image or a table runs out of
// the image; a module without imports gives true and no slots.
bool FindImportSlots(const TImageReader& read, std::string_view library, std::vector<TImportSlot>& slots,
                     std::string& error);

}  // namespace cv
