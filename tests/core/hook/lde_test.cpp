// The instruction-length decoder over hand-picked encodings: every class of the table,
// every ModR/M addressing form in 32- and 16-bit addressing, the immediates that
// depend on the opcode, prefixes, and instructions cut short by the buffer end.
#include "ExceptionLog/core/hooks/LengthDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One row of the table: the label goes into the failure trace, and a classified row's bytes hold
// exactly its length, so a nonzero length equals the vector's size.
struct Case {
  const char* what;
  std::vector<std::uint8_t> bytes;  // exactly one instruction, or undecodable
  std::size_t length;               // 0 = not classified
};

// Writes each byte as two uppercase hex digits and a space, so {0x8B, 0x45} gives "8B 45 " with a
// trailing space and an empty vector gives "". The four-byte buffer fits the three characters and
// the terminator.
std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char buf[4];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// Each row's length follows from the bytes. For example, "mov eax, [esp+8]" is 8B 44 24 08: ModR/M
// 0x44 has mod 1 and rm 4, so a SIB byte (24) and a disp8 (08) follow, which makes 4. C4, C5 and
// 62 decode as les, lds and bound when the ModR/M has a memory mod, and are left at 0 when mod is
// 3.
const std::vector<Case> kCases = {
    // no ModR/M, classes 0..4
    {"nop", {0x90}, 1},
    {"push ebp", {0x55}, 1},
    {"ret", {0xC3}, 1},
    {"push es", {0x06}, 1},
    {"int3", {0xCC}, 1},
    {"int 0x2e", {0xCD, 0x2E}, 2},
    {"add al, imm8", {0x04, 0x7F}, 2},
    {"cmp al, imm8", {0x3C, 0x01}, 2},
    {"jz short", {0x74, 0x10}, 2},
    {"jmp short", {0xEB, 0xFE}, 2},
    {"loop", {0xE2, 0xFC}, 2},
    {"jecxz", {0xE3, 0x00}, 2},
    {"mov al, imm8", {0xB0, 0x01}, 2},
    {"test al, imm8", {0xA8, 0x80}, 2},
    {"aam", {0xD4, 0x0A}, 2},
    {"ret imm16", {0xC2, 0x08, 0x00}, 3},
    {"retf imm16", {0xCA, 0x04, 0x00}, 3},
    {"enter", {0xC8, 0x10, 0x00, 0x00}, 4},
    {"mov al, [moffs32]", {0xA0, 0x00, 0x10, 0x40, 0x00}, 5},
    {"mov [moffs32], eax", {0xA3, 0x00, 0x10, 0x40, 0x00}, 5},
    // classes 11 and 13: operand-size immediates and far pointers
    {"add eax, imm32", {0x05, 0x01, 0x00, 0x00, 0x00}, 5},
    {"add ax, imm16", {0x66, 0x05, 0x01, 0x00}, 4},
    {"push imm32", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
    {"push imm16", {0x66, 0x68, 0x34, 0x12}, 4},
    {"mov eax, imm32", {0xB8, 0x01, 0x00, 0x00, 0x00}, 5},
    {"mov di, imm16", {0x66, 0xBF, 0x01, 0x00}, 4},
    {"call rel32", {0xE8, 0x00, 0x00, 0x00, 0x00}, 5},
    {"jmp rel32", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, 5},
    {"call far ptr16:32", {0x9A, 1, 2, 3, 4, 5, 6}, 7},
    {"jmp far ptr16:32", {0xEA, 1, 2, 3, 4, 5, 6}, 7},
    {"call far ptr16:16", {0x66, 0x9A, 1, 2, 3, 4}, 6},
    // two-byte opcodes without ModR/M
    {"jz rel32", {0x0F, 0x84, 0x10, 0x00, 0x00, 0x00}, 6},
    {"jg rel32", {0x0F, 0x8F, 0x10, 0x00, 0x00, 0x00}, 6},
    {"jz rel16", {0x66, 0x0F, 0x84, 0x10, 0x00}, 5},
    {"rdtsc", {0x0F, 0x31}, 2},
    {"cpuid", {0x0F, 0xA2}, 2},
    {"bswap eax", {0x0F, 0xC8}, 2},
    {"push fs", {0x0F, 0xA0}, 2},
    {"emms", {0x0F, 0x77}, 2},
    // ModR/M, 32-bit addressing
    {"mov ebp, esp", {0x89, 0xE5}, 2},
    {"mov eax, [ecx]", {0x8B, 0x01}, 2},
    {"mov eax, [disp32]", {0x8B, 0x05, 0x00, 0x10, 0x40, 0x00}, 6},
    {"mov eax, [esp]", {0x8B, 0x04, 0x24}, 3},
    {"mov eax, [disp32+ecx*4]", {0x8B, 0x04, 0x8D, 0x00, 0x10, 0x40, 0x00}, 7},
    {"mov eax, [ebp+8]", {0x8B, 0x45, 0x08}, 3},
    {"mov eax, [esp+8]", {0x8B, 0x44, 0x24, 0x08}, 4},
    {"mov eax, [ebp+disp32]", {0x8B, 0x85, 0x00, 0x01, 0x00, 0x00}, 6},
    {"mov eax, [esp+disp32]", {0x8B, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 7},
    {"lea esi, [esi+0] (padding)", {0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00}, 7},
    {"jmp [import]", {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00}, 6},
    {"call [eax+4]", {0xFF, 0x50, 0x04}, 3},
    {"fld qword [ebp-8]", {0xDD, 0x45, 0xF8}, 3},
    {"movzx eax, byte [ecx]", {0x0F, 0xB6, 0x01}, 3},
    {"setz al", {0x0F, 0x94, 0xC0}, 3},
    {"cmovz eax, [ebp+disp32]", {0x0F, 0x44, 0x85, 0, 0, 0, 0}, 7},
    {"movaps xmm0, [esp+16]", {0x0F, 0x28, 0x44, 0x24, 0x10}, 5},
    {"movdqa xmm1, xmm0", {0x66, 0x0F, 0x6F, 0xC8}, 4},
    {"lfence", {0x0F, 0xAE, 0xE8}, 3},
    {"mov eax, cr0", {0x0F, 0x20, 0xC0}, 3},
    {"mov cr0, ebp with mod 0 (mod ignored)", {0x0F, 0x22, 0x05}, 3},
    {"mov dr7, eax with mod 2 (mod ignored)", {0x0F, 0x23, 0xB8}, 3},
    {"fwait is an instruction of its own", {0x9B}, 1},
    // ModR/M, 16-bit addressing (prefix 0x67)
    {"mov ax, [bx+si] a16", {0x67, 0x8B, 0x00}, 3},
    {"mov eax, [disp16] a16", {0x67, 0x8B, 0x06, 0x34, 0x12}, 5},
    {"mov eax, [bp+disp8] a16", {0x67, 0x8B, 0x46, 0x08}, 4},
    {"mov eax, [bp+disp16] a16", {0x67, 0x8B, 0x86, 0x34, 0x12}, 5},
    {"mov eax, ecx a16", {0x67, 0x8B, 0xC1}, 3},
    {"a16 rm=4 takes no SIB", {0x67, 0x8B, 0x04}, 3},
    {"mov al, [moffs16] a16", {0x67, 0xA0, 0x34, 0x12}, 4},
    // immediates after the ModR/M operand
    {"sub esp, imm8", {0x83, 0xEC, 0x18}, 3},
    {"sub esp, imm32", {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6},
    {"cmp word [eax], imm16", {0x66, 0x81, 0x38, 0x34, 0x12}, 5},
    {"cmp byte [ebp-4], imm8", {0x80, 0x7D, 0xFC, 0x00}, 4},
    {"imul eax, ecx, imm8", {0x6B, 0xC1, 0x0C}, 3},
    {"imul eax, ecx, imm32", {0x69, 0xC1, 0x00, 0x01, 0x00, 0x00}, 6},
    {"shl eax, imm8", {0xC1, 0xE0, 0x04}, 3},
    {"mov byte [eax], imm8", {0xC6, 0x00, 0x01}, 3},
    {"mov dword [esp+4], imm32", {0xC7, 0x44, 0x24, 0x04, 0x01, 0x00, 0x00, 0x00}, 8},
    {"mov word [eax], imm16", {0x66, 0xC7, 0x00, 0x01, 0x00}, 5},
    {"test byte [eax], imm8", {0xF6, 0x00, 0x01}, 3},
    {"test eax, imm32", {0xF7, 0xC0, 0x01, 0x00, 0x00, 0x00}, 6},
    {"test ax, imm16", {0x66, 0xF7, 0xC0, 0x01, 0x00}, 5},
    {"test (/1 alias) al, imm8", {0xF6, 0xC8, 0x01}, 3},
    {"not eax (/2, no immediate)", {0xF7, 0xD0}, 2},
    {"neg byte [eax] (/3)", {0xF6, 0x18}, 2},
    {"idiv ecx (/7)", {0xF7, 0xF9}, 2},
    {"shld eax, ecx, imm8", {0x0F, 0xA4, 0xC8, 0x04}, 4},
    {"shrd eax, ecx, imm8", {0x0F, 0xAC, 0xC8, 0x04}, 4},
    {"bt eax, imm8", {0x0F, 0xBA, 0xE0, 0x03}, 4},
    {"pshufd xmm0, xmm1, imm8", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5},
    {"psrlq xmm0, imm8", {0x66, 0x0F, 0x73, 0xD0, 0x20}, 5},
    {"cmpps xmm0, xmm1, imm8", {0x0F, 0xC2, 0xC1, 0x01}, 4},
    {"pextrw eax, xmm0, imm8", {0x66, 0x0F, 0xC5, 0xC0, 0x01}, 5},
    // prefixes are counted
    {"rep movsd", {0xF3, 0xA5}, 2},
    {"repz ret", {0xF3, 0xC3}, 2},
    {"lock cmpxchg [ecx], edx", {0xF0, 0x0F, 0xB1, 0x11}, 4},
    {"mov eax, fs:[0]", {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, 6},
    {"mov eax, fs:[eax]", {0x64, 0x8B, 0x00}, 3},
    {"branch hint jz", {0x3E, 0x74, 0x02}, 3},
    {"mov [es:edi], al (2 prefixes)", {0x26, 0x66, 0x89, 0x07}, 4},
    // classes the table leaves undecodable
    {"0x0F 0x0B ud2", {0x0F, 0x0B}, 0},
    {"0x0F 0x1F multi-byte nop", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 0},
    {"0x0F 0x38 three-byte opcode", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 0},
    {"0x0F 0x3A three-byte opcode", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 0},
    {"0x0F 0xB8 popcnt", {0xF3, 0x0F, 0xB8, 0xC1}, 0},
    {"0x0F 0x04", {0x0F, 0x04}, 0},
    {"VEX3 vfmsub213ss (C4, mod 3)", {0xC4, 0xE2, 0x39, 0xAB, 0x11}, 0},
    {"VEX2 vdivss (C5, mod 3)", {0xC5, 0xD6, 0x5E, 0x2B}, 0},
    {"EVEX (62, mod 3)", {0x62, 0xF1, 0x7C, 0x48, 0x58, 0xC1}, 0},
    {"les eax, [ecx] (C4, memory)", {0xC4, 0x01}, 2},
    {"lds eax, [ebp+8] (C5, memory)", {0xC5, 0x45, 0x08}, 3},
    {"bound eax, [ecx]", {0x62, 0x01}, 2},
    {"0x0F 0xFF", {0x0F, 0xFF, 0x00}, 0},
    {"prefixes only", {0x66, 0x66, 0xF3}, 0},
    {"more than 15 bytes of prefixes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x90}, 0},
    // cut short by the end of the buffer
    {"empty", {}, 0},
    {"lone 0x0F", {0x0F}, 0},
    {"call rel32 cut", {0xE8, 0x00, 0x00}, 0},
    {"ModR/M missing", {0x8B}, 0},
    {"SIB missing", {0x8B, 0x04}, 0},
    {"disp32 cut", {0x8B, 0x85, 0x00, 0x01}, 0},
    {"imm32 after ModR/M cut", {0xC7, 0x00, 0x01, 0x00, 0x00}, 0},
    {"two-byte ModR/M missing", {0x0F, 0xB6}, 0},
};

// Each row is decoded twice: once from a buffer that ends right after its bytes, and once with
// padding after them.
TEST(LengthDecoder, HandPickedEncodings) {
  for (const Case& c : kCases) {
    // Puts the row's label and its bytes into any failure below, so a failing row can be found
    // among the many rows.
    SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.bytes));
    EXPECT_EQ(cv::InstructionLength(c.bytes.data(), c.bytes.size()), c.length);
    // Trailing bytes never change a decoded length.
    std::vector<std::uint8_t> padded = c.bytes;
    // Pads with 0xCC up to 32 bytes, beyond the 15-byte limit, so any classified instruction fits.
    // Only the bytes after the row's own change.
    padded.resize(32, 0xCC);
    const std::size_t longer = cv::InstructionLength(padded.data(), padded.size());
    // Rows that expect 0 are not checked after padding: a cut row such as E8 00 00 becomes a whole
    // call rel32 of 5 bytes once padded.
    if (c.length != 0) {
      EXPECT_EQ(longer, c.length);
    }
  }
}

// Nine prefixes, each ahead of the 3-byte mov eax, [ebp+8], must each add exactly one byte. The
// list leaves out 0x66 and 0x67, whose effect on size the table covers.
TEST(LengthDecoder, EveryPrefixCounts) {
  const std::uint8_t prefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0xF0, 0xF2, 0xF3};
  for (std::uint8_t p : prefixes) {
    // Shows the prefix byte in the trace when a length is wrong.
    SCOPED_TRACE(p);
    const std::uint8_t code[] = {p, 0x8B, 0x45, 0x08};  // prefix + mov eax, [ebp+8]
    EXPECT_EQ(cv::InstructionLength(code, sizeof code), 4u);
  }
}

// A null pointer with a nonzero size must give 0, the same answer as an undecodable instruction,
// without any read.
TEST(LengthDecoder, NullBufferIsUndecodable) {
  EXPECT_EQ(cv::InstructionLength(nullptr, 16), 0u);
}

// Traced: 2E and 66 make Prefixes 2; 0F 84 makes OpcodeLength 2 with Opcode and Opcode2 set; 66
// sets OperandSize16, so the displacement is rel16 (10 00). 2 + 2 + 2 gives Length 6. With no 0x67
// in the bytes, Address16 stays false.
TEST(LengthDecoder, ReportsTheParts) {
  const std::uint8_t jz16[] = {0x2E, 0x66, 0x0F, 0x84, 0x10, 0x00};
  const cv::TInstruction in = cv::DecodeInstruction(jz16, sizeof jz16);
  EXPECT_EQ(in.Length, 6u);
  EXPECT_EQ(in.Prefixes, 2u);
  EXPECT_EQ(in.OpcodeLength, 2u);
  EXPECT_EQ(in.Opcode, 0x0F);
  EXPECT_EQ(in.Opcode2, 0x84);
  EXPECT_TRUE(in.OperandSize16);
  EXPECT_FALSE(in.Address16);
}

// BranchKindOf sorts out three kinds of instruction: those with an 8-bit relative target (70..7F,
// E0..E3, EB, also after a 3E hint), those with a 32-bit one (E8, E9, 0F 80..8F) and returns (C2,
// C3, CA, CB, also after F3). Everything else is None, including indirect jumps through memory and
// an E8 cut to 3 bytes.
TEST(LengthDecoder, BranchKinds) {
  using K = cv::TBranchKind;
  // Pairs an encoding with the kind expected for it. The bytes are sized to the instruction, so a
  // short vector stands for a cut one.
  struct B {
    std::vector<std::uint8_t> bytes;
    K kind;
  };
  const std::vector<B> cases = {
      {{0x70, 0x00}, K::Short},        {{0x7F, 0x00}, K::Short},
      {{0xE0, 0x00}, K::Short},        {{0xE3, 0x00}, K::Short},
      {{0xEB, 0x00}, K::Short},        {{0x3E, 0x75, 0x00}, K::Short},
      {{0xE8, 0, 0, 0, 0}, K::Relative32}, {{0xE9, 0, 0, 0, 0}, K::Relative32},
      {{0x0F, 0x80, 0, 0, 0, 0}, K::Relative32}, {{0x0F, 0x8F, 0, 0, 0, 0}, K::Relative32},
      {{0xC2, 0, 0}, K::Return},       {{0xC3}, K::Return},
      {{0xCA, 0, 0}, K::Return},       {{0xCB}, K::Return},
      {{0xF3, 0xC3}, K::Return},
      {{0xC8, 0, 0, 0}, K::None},      {{0xC9}, K::None},  // enter, leave
      {{0xE4, 0x60}, K::None},                         // in al, imm8
      {{0x0F, 0x90, 0xC0}, K::None},                   // setcc
      {{0xFF, 0x25, 0, 0, 0, 0}, K::None},             // indirect: not relative
      {{0xE8, 0, 0}, K::None},                         // cut short
  };
  for (const B& b : cases) {
    SCOPED_TRACE(Hex(b.bytes));
    EXPECT_EQ(cv::BranchKindOf(b.bytes.data(), b.bytes.size()), b.kind);
  }
}

// Every two-byte window over every opcode value: never reads past avail, never
// claims more than it was given (ASan watches the reads in the host build).
TEST(LengthDecoder, NeverReadsPastTheEnd) {
  // Covers all 65536 first-two-byte pairs at buffer sizes 1, 2 and 3, so every opcode meets a
  // buffer that ends at its opcode, at its ModR/M or just after.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      for (std::size_t avail = 1; avail <= 3; ++avail) {
        // Allocated with exactly avail bytes on the heap, so a one-byte over-read lands outside
        // the block, where AddressSanitizer reports it. A larger or stack buffer could hide it.
        auto* buf = new std::uint8_t[avail];
        buf[0] = static_cast<std::uint8_t>(a);
        if (avail > 1) buf[1] = static_cast<std::uint8_t>(b);
        // For a two-byte opcode 0F b this byte is the ModR/M. Its mod 0 and rm 5 call for a
        // disp32, so the decoder must notice that four more bytes are missing.
        if (avail > 2) buf[2] = 0x05;  // ModR/M with a disp32: runs past a 3-byte buffer
        const std::size_t n = cv::InstructionLength(buf, avail);
        // Only the bound is checked here. Whether a length is exact is left to the hand-picked
        // table and the peer tests.
        EXPECT_LE(n, avail);
        // Freed after each call, so each round gets a fresh block of exactly avail bytes.
        delete[] buf;
      }
    }
  }
}

}  // namespace
