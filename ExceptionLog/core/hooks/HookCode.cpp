/*
 * Builds the byte-level parts of hooking from copies of code and 32-bit addresses, and never
 * touches live memory. PlanDetour walks whole instructions from a routine's start until the 5-byte
 * jump fits, refuses routines it cannot move, and sizes the trampoline. BuildTrampoline must then
 * get the same bytes and that layout: it copies them, relocates branches that leave them and
 * appends the jump back, using EncodeJump for every 5-byte jump. FindImportSlots reads a module's
 * import directory through a reader the caller supplies, so bounds and readability are the
 * reader's job.
 */
#include "ExceptionLog/core/hooks/HookCode.h"

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/PeHeaders.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/hooks/LengthDecoder.h"

#include <cstring>

namespace cv {
namespace {

// Opcode bytes the patching writes or recognises.
constexpr std::uint8_t kOpIret = 0xCF;
constexpr std::uint8_t kOpJumpRel32 = 0xE9;     // jmp rel32: the detour's 5-byte jump
constexpr std::uint8_t kOpJumpFar = 0xEA;
constexpr std::uint8_t kOpJumpRel8 = 0xEB;
constexpr std::uint8_t kOpGroup5 = 0xFF;        // with /4 or /5: jmp through a register or memory
constexpr std::uint8_t kModRmJumpIndirect = 0x25;  // FF 25: jmp [disp32], an import thunk
constexpr std::uint8_t kOpPushImm32 = 0x68;     // 68 imm32 E9 rel32: a system stub
constexpr std::uint8_t kOpBreakpoint = 0xCC;    // int3: fills a trampoline's unused bytes
// Values of the ModR/M reg field (bits 3 to 5) that make opcode 0xFF a jump rather than another
// operation of that group.
constexpr unsigned kGroup5JumpNear = 4, kGroup5JumpFar = 5;

// Whether execution never falls through to the bytes after this instruction: a
// return, an interrupt return, or an unconditional jump (short, near, far, indirect).
bool EndsCode(const std::uint8_t* insn, const TInstruction& in) {
  if (BranchKindOf(in) == TBranchKind::Return) return true;
  // Only one-byte opcodes are checked below, so an instruction with a longer opcode is taken to
  // fall through.
  if (in.OpcodeLength != 1) return false;
  switch (in.Opcode) {
    case kOpIret: case kOpJumpRel32: case kOpJumpFar: case kOpJumpRel8:
      return true;
    case kOpGroup5: {
      // The ModR/M byte follows the prefixes and the opcode byte. For FF 25 the reg field is (0x25
      // >> 3) & 7 = 4, a near jump that ends code; for FF 15 it is 2, and execution continues.
      const unsigned reg = (insn[in.Prefixes + 1] >> 3) & 7;
      return reg == kGroup5JumpNear || reg == kGroup5JumpFar;
    }
    default:
      return false;
  }
}

// Destination of a relative branch counted from the start of the copied bytes.
std::int64_t RelativeDestination(const std::uint8_t* code, std::size_t pos, const TInstruction& in,
                                  TBranchKind kind) {
  // Both kinds keep their displacement in the instruction's last bytes and count it from the next
  // instruction. EB 10 at +0 (2 bytes) reaches +18, and EB FE at +3 reaches +3. The signed 64-bit
  // result lets a destination before the copy show as negative.
  const std::uint8_t* end = code + pos + in.Length;
  const std::int64_t next = static_cast<std::int64_t>(pos + in.Length);
  if (kind == TBranchKind::Short) return next + static_cast<std::int8_t>(end[-1]);
  return next + static_cast<std::int32_t>(ReadLE32(end - 4));
}

}  // namespace

std::array<std::uint8_t, kJumpSize> EncodeJump(std::uint32_t at, std::uint32_t to) {
  std::array<std::uint8_t, kJumpSize> jump{kOpJumpRel32, 0, 0, 0, 0};
  // The rel32 counts from the end of the jump. From 0x1000 to 0x2000 it is 0x2000 - 0x1000 - 5 =
  // 0xFFB, and a backward jump wraps to a negative displacement.
  WriteLE32(&jump[1], to - at - static_cast<std::uint32_t>(kJumpSize));
  return jump;
}

TDetourLayout PlanDetour(const std::uint8_t* code, std::size_t avail) {
  TDetourLayout layout;
  std::size_t pos = 0;
  // The loop stops at the first instruction boundary at or after byte 5, so the copy never ends
  // inside an instruction.
  while (pos < kJumpSize) {
    const TInstruction in = DecodeInstruction(code + pos, avail - pos);
    if (in.Length == 0) {
      layout.Error = "instruction at +" + std::to_string(pos) + " cannot be decoded";
      return layout;
    }
    const TBranchKind kind = BranchKindOf(in);
    // Such branches are refused rather than relocated, because RelativeDestination reads only one
    // or four displacement bytes.
    if ((kind == TBranchKind::Short || kind == TBranchKind::Relative32) && in.OperandSize16) {
      layout.Error = "16-bit relative branch at +" + std::to_string(pos);
      return layout;
    }
    const bool ends = EndsCode(code + pos, in);
    pos += in.Length;
    // An ending instruction that itself reaches byte 5 is accepted. A lone C3 stops at 1 byte and
    // is refused, while E9 rel32 at +0 covers exactly 5 bytes and is copied.
    if (ends && pos < kJumpSize) {
      layout.Error = "routine ends after " + std::to_string(pos) + " bytes";
      return layout;
    }
  }
  layout.CopiedLength = pos;

  // Short jumps that stay inside the copy work unchanged. Each one that leaves it needs one extra
  // 5-byte jump in the trampoline, counted here.
  for (pos = 0; pos < layout.CopiedLength;) {
    const TInstruction in = DecodeInstruction(code + pos, avail - pos);
    if (BranchKindOf(in) == TBranchKind::Short) {
      const std::int64_t dest = RelativeDestination(code, pos, in, TBranchKind::Short);
      if (dest < 0 || dest >= static_cast<std::int64_t>(layout.CopiedLength)) ++layout.OutsideShortJumps;
    }
    pos += in.Length;
  }
  // Example: 6 copied bytes with one outside short jump give 6 + 5 + 5 = 16 bytes.
  layout.TrampolineSize = layout.CopiedLength + kJumpSize + kJumpSize * layout.OutsideShortJumps;
  return layout;
}

std::vector<std::uint8_t> BuildTrampoline(const std::uint8_t* code, std::uint32_t codeAddress,
                                          std::uint32_t trampolineAddress, const TDetourLayout& layout) {
  std::vector<std::uint8_t> out(layout.TrampolineSize, kOpBreakpoint);
  std::memcpy(out.data(), code, layout.CopiedLength);
  const std::int64_t copied = static_cast<std::int64_t>(layout.CopiedLength);

  std::size_t appended = layout.CopiedLength + kJumpSize;
  for (std::size_t pos = 0; pos < layout.CopiedLength;) {
    // Decoding is limited to the copied bytes, which PlanDetour already split into whole
    // instructions.
    const TInstruction in = DecodeInstruction(code + pos, layout.CopiedLength - pos);
    const TBranchKind kind = BranchKindOf(in);
    if (kind == TBranchKind::Short || kind == TBranchKind::Relative32) {
      const std::int64_t dest = RelativeDestination(code, pos, in, kind);
      // Branches that land inside the copy keep their displacement, because the copied bytes keep
      // their relative layout.
      if (dest < 0 || dest >= copied) {
        const std::uint32_t absolute = codeAddress + static_cast<std::uint32_t>(dest);
        std::uint8_t* end = out.data() + pos + in.Length;
        if (kind == TBranchKind::Short) {
          // The short jump now lands on its own 5-byte jump to the old destination.
          const auto jump = EncodeJump(trampolineAddress + static_cast<std::uint32_t>(appended), absolute);
          std::memcpy(out.data() + appended, jump.data(), jump.size());
          // The new rel8 counts from the end of the short jump to its own appended jump. A 2-byte
          // jump at +4 with 6 copied bytes ends at 6; its jump sits at 6 + 5 = 11, so the rel8
          // becomes 5.
          end[-1] = static_cast<std::uint8_t>(appended - (pos + in.Length));
          appended += kJumpSize;
        } else {
          // Same destination from the trampoline: the displacement moves by the
          // distance between the routine and the trampoline.
          WriteLE32(end - 4, ReadLE32(end - 4) + codeAddress - trampolineAddress);
        }
      }
    }
    pos += in.Length;
  }
  // The jump back leaves from just after the copied instructions and resumes the routine at its
  // first instruction that was not copied.
  const auto back = EncodeJump(trampolineAddress + static_cast<std::uint32_t>(layout.CopiedLength),
                               codeAddress + static_cast<std::uint32_t>(layout.CopiedLength));
  std::memcpy(out.data() + layout.CopiedLength, back.data(), back.size());
  return out;
}

bool IndirectJumpPointer(const std::uint8_t* code, std::size_t avail, std::uint32_t& pointerAddress) {
  // Needs six bytes: FF 25 and the 32-bit address of the pointer. The pointer itself is not read
  // here.
  if (code == nullptr || avail < 6 || code[0] != kOpGroup5 || code[1] != kModRmJumpIndirect) return false;
  pointerAddress = ReadLE32(code + 2);
  return true;
}

bool SystemStubValue(const std::uint8_t* code, std::size_t avail, std::uint32_t& pushed) {
  // Needs ten bytes: push imm32 at +0 and the rel32 jump opcode at +5. The jump's displacement is
  // not checked.
  if (code == nullptr || avail < 10 || code[0] != kOpPushImm32 || code[5] != kOpJumpRel32) return false;
  pushed = ReadLE32(code + 1);
  return true;
}

namespace {

// Bounds for garbage: no real module has more import descriptors or entries.
constexpr std::uint32_t kMaxDescriptors = 4096;
constexpr std::uint32_t kMaxEntries = 65536;
constexpr std::size_t kMaxLibraryName = 260;

bool ReadName(const TImageReader& read, std::uint32_t rva, std::string& name) {
  name.clear();
  char c;
  // Reads one byte at a time, so a name that ends just before the image's end is still read.
  // Returns false when no terminator comes within kMaxLibraryName bytes.
  while (name.size() < kMaxLibraryName) {
    if (!read(rva + static_cast<std::uint32_t>(name.size()), &c, 1)) return false;
    if (c == '\0') return true;
    name.push_back(c);
  }
  return false;
}

}  // namespace

bool FindImportSlots(const TImageReader& read, std::string_view library, std::vector<TImportSlot>& slots,
                     std::string& error) {
  slots.clear();
  error.clear();
  TPeHeaders headers;
  if (!ReadPeHeaders(read, headers, error)) return false;
  std::uint32_t importRva = 0, importSize = 0;
  // A missing or zero import directory means a module without imports: true, with no slots.
  if (!ReadDataDirectory(read, headers, PeLayout::kImportDirectory, importRva, importSize)) return true;
  if (importRva == 0) return true;

  std::string name;
  for (std::uint32_t i = 0;; ++i) {
    if (i >= kMaxDescriptors) {
      error = "import directory without an end";
      return false;
    }
    std::uint8_t desc[20];
    // Import descriptors are 20 bytes each; the name RVA is at +12 and the address table's RVA at
    // +16.
    if (!read(importRva + 20 * i, desc, sizeof desc)) {
      error = "import directory runs out of the image";
      return false;
    }
    const std::uint32_t nameRva = ReadLE32(desc + 12);
    const std::uint32_t firstThunk = ReadLE32(desc + 16);
    // Only these two fields are checked to find the terminating descriptor.
    if (nameRva == 0 && firstThunk == 0) return true;
    if (!ReadName(read, nameRva, name)) {
      error = "import library name runs out of the image";
      return false;
    }
    // Other libraries are skipped. A library named in several descriptors adds the slots of each
    // one.
    if (!EqualNoCase(name, library)) continue;
    for (std::uint32_t k = 0;; ++k) {
      if (k >= kMaxEntries) {
        error = "import address table without an end";
        return false;
      }
      std::uint8_t entry[4];
      // Entries are 4 bytes wide. The slot's RVA is recorded so the caller can address it in the
      // loaded image.
      const std::uint32_t slot = firstThunk + 4 * k;
      if (!read(slot, entry, sizeof entry)) {
        error = "import address table runs out of the image";
        return false;
      }
      const std::uint32_t value = ReadLE32(entry);
      // A zero entry ends this table, and the walk goes on to the next descriptor.
      if (value == 0) break;
      slots.push_back({slot, value});
    }
  }
}

}  // namespace cv
