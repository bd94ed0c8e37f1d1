// The disassembler on hand-picked encodings with their exact text, its callbacks,
// its reading through the readability test, and a sweep over every opcode pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ExceptionLog/core/hooks/LengthDecoder.h"
#include "ExceptionLog/debug/disasm/DisAsm.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "tests/debug/disasm/hex_bytes.h"

namespace {

// One hand-picked encoding: the machine code as hex text for Bytes, the exact text the decoder
// must give, and the expected instruction length.
struct TCase {
  const char* Code;
  const char* Text;
  // Zero means the whole byte string is one instruction; a nonzero value says the decoder stops
  // earlier, as "9B 90" does after its first byte.
  std::uint32_t Length;  // 0: all the bytes given
};

// Every case is decoded at this address, and callbacks see absolute addresses built from it: "E8
// 10 00 00 00" here targets 0x401000 + 5 + 0x10 = 0x401015.
constexpr std::uint32_t kAt = 0x00401000;


// Takes the array by reference so N is deduced, and decodes every row with one shared TDisAsm, so
// a row also runs after whatever the rows before it left in the decoder.
template <std::size_t N>
void CheckAll(const TCase (&cases)[N]) {
  cv::TDisAsm d;
  for (const TCase& c : cases) {
    // Adds the row's hex to any failure message, so the failing row can be told apart among
    // dozens.
    SCOPED_TRACE(c.Code);
    const auto code = Bytes(c.Code);
    // The full byte count is passed, so a row with Length 0 checks that the decoder takes every
    // given byte and no fewer.
    const auto r = d.Disassemble(code.data(), code.size(), kAt);
    EXPECT_EQ(r.Text, c.Text);
    EXPECT_EQ(r.Length, c.Length ? c.Length : code.size());
  }
}

// The 66 prefix turns full-size operands into words and changes mnemonics (cwde to cbw, movsd to
// movsw); F2/F3/F0 print as rep, repe, repne or lock before the mnemonic; a segment override
// prints before the bracket or offset it applies to.
TEST(DisAsm, PrefixesAndOperandSizes) {
  static const TCase kCases[] = {
      {"8B 44 24 04", "mov     eax,[esp+$04]", 0},
      {"66 8B 44 24 04", "mov     ax,[esp+$04]", 0},
      {"66 B8 34 12", "mov     ax,$1234", 0},
      {"66 05 34 12", "add     ax,$1234", 0},
      {"98", "cwde", 0},
      {"66 98", "cbw", 0},
      {"99", "cdq", 0},
      {"66 99", "cwd", 0},
      {"A5", "movsd", 0},
      {"66 A5", "movsw", 0},
      {"F3 A5", "rep movsd", 0},
      {"F3 A6", "repe cmpsb", 0},
      {"F2 AE", "repne scasb", 0},
      {"F3 90", "pause", 0},
      {"F0 0F B1 0A", "lock cmpxchg [edx],ecx", 0},
      {"60", "pushad", 0},
      {"66 9C", "pushfw", 0},
      {"40", "inc     eax", 0},
      {"66 4F", "dec     di", 0},
      // segment overrides, in memory and offset operands
      {"64 A1 00 00 00 00", "mov     eax,fs:[$00000000]", 0},
      {"64 A3 18 00 00 00", "mov     fs:[$00000018],eax", 0},
      {"64 8B 00", "mov     eax,fs:[eax]", 0},
      {"2E FF 25 00 10 40 00", "jmp     dword ptr cs:[$401000]", 0},
      {"26 88 07", "mov     es:[edi],al", 0},
      {"36 C6 45 00 01", "mov     byte ptr ss:[ebp+$00],$01", 0},
      {"3E 8B 00", "mov     eax,ds:[eax]", 0},
      {"65 8B 0D 14 00 00 00", "mov     ecx,gs:[$0014]", 0},
      {"A1 78 56 34 12", "mov     eax,[$12345678]", 0},
      {"A0 78 56 34 12", "mov     al,[$12345678]", 0},
      {"8C 18", "mov     word ptr [eax],ds", 0},
      // segment registers move to and from a full-size register, but a word of memory
      {"8E D8", "mov     ds,eax", 0},
      {"8C D8", "mov     eax,ds", 0},
      {"66 8C D8", "mov     ax,ds", 0},
      {"0F 02 C1", "lar     eax,ecx", 0},
      {"0F 03 00", "lsl     eax,[eax]", 0},
  };
  CheckAll(kCases);
}

// The 67 prefix selects 16-bit addressing: rm 0 to 7 map to bx+si, bx+di, bp+si, bp+di, si, di, bp
// and bx, and mod 00 with rm 110 is a bare 16-bit displacement, as "67 8B 06 34 12" gives [$1234].
TEST(DisAsm, SixteenBitAddressing) {
  static const TCase kCases[] = {
      {"67 8B 00", "mov     eax,[bx+si]", 0},
      {"67 8B 01", "mov     eax,[bx+di]", 0},
      {"67 8B 02", "mov     eax,[bp+si]", 0},
      {"67 8B 03", "mov     eax,[bp+di]", 0},
      {"67 8B 04", "mov     eax,[si]", 0},
      {"67 8B 05", "mov     eax,[di]", 0},
      {"67 8B 06 34 12", "mov     eax,[$1234]", 0},
      {"67 8B 07", "mov     eax,[bx]", 0},
      {"67 8B 46 08", "mov     eax,[bp+$08]", 0},
      {"67 8B 41 FE", "mov     eax,[bx+di-$02]", 0},
      {"67 8B 87 34 12", "mov     eax,[bx+$1234]", 0},
      {"67 A1 34 12", "mov     eax,[$1234]", 0},
      {"67 66 C7 07 34 12", "mov     word ptr [bx],$1234", 0},
  };
  CheckAll(kCases);
}

// The SIB byte splits as scale, index and base: 48 is 01 001 000, so scale 2, index ecx, base eax,
// giving [eax+ecx*2]; base 5 with mod 00 takes a 32-bit displacement instead of ebp.
TEST(DisAsm, ModRMAndSIB) {
  static const TCase kCases[] = {
      {"8B 04 08", "mov     eax,[eax+ecx]", 0},
      {"8B 04 48", "mov     eax,[eax+ecx*2]", 0},
      {"8B 04 88", "mov     eax,[eax+ecx*4]", 0},
      {"8B 04 C8", "mov     eax,[eax+ecx*8]", 0},
      {"8B 04 24", "mov     eax,[esp]", 0},
      {"8B 04 E0", "mov     eax,[eax]", 0},  // index 4 is none, whatever the scale
      {"8B 44 8D F8", "mov     eax,[ebp+ecx*4-$08]", 0},
      {"8B 04 8D 00 10 40 00", "mov     eax,[$401000+ecx*4]", 0},
      {"8B 04 25 00 10 40 00", "mov     eax,[$401000]", 0},
      {"8B 84 8B 00 01 00 00", "mov     eax,[ebx+ecx*4+$0100]", 0},
      {"8B 05 00 10 40 00", "mov     eax,[$401000]", 0},
      {"8B 05 10 00 00 00", "mov     eax,[$0010]", 0},
      {"8B 45 00", "mov     eax,[ebp+$00]", 0},
      {"8B 85 F0 FE FF FF", "mov     eax,[ebp+$FFFFFEF0]", 0},
      {"8B C1", "mov     eax,ecx", 0},
      {"8A C4", "mov     al,ah", 0},
      {"C7 05 00 10 40 00 01 00 00 00", "mov     dword ptr [$401000],$00000001", 0},
      {"8D 04 40", "lea     eax,[eax+eax*2]", 0},
      {"0F 1F 44 00 00", "nop     dword ptr [eax+eax+$00]", 0},
      {"66 0F 1F 84 00 00 00 00 00", "nop     word ptr [eax+eax+$0000]", 0},
      {"87 E0", "xchg    eax,esp", 0},
  };
  CheckAll(kCases);
}

// Sign-extended byte immediates and short branches print with an explicit sign (6A FF gives -$01,
// 74 FE gives -$02), while full-size immediates print unsigned at their full width; relative
// targets print as the displacement, not as an absolute address.
TEST(DisAsm, ImmediatesTargetsAndSizeWords) {
  static const TCase kCases[] = {
      {"6A FF", "push    -$01", 0},
      {"6A 7F", "push    +$7F", 0},
      {"83 C0 05", "add     eax,+$05", 0},
      {"83 6D FC 80", "sub     dword ptr [ebp-$04],-$80", 0},
      {"6B C0 F0", "imul    eax,eax,-$10", 0},
      {"69 C0 00 01 00 00", "imul    eax,eax,$00000100", 0},
      {"68 78 56 34 12", "push    $12345678", 0},
      {"80 38 00", "cmp     byte ptr [eax],$00", 0},
      {"66 81 38 34 12", "cmp     word ptr [eax],$1234", 0},
      {"C2 08 00", "ret     $0008", 0},
      {"C3", "ret", 0},
      {"C8 10 00 00", "enter   $0010,$00", 0},
      {"CD 2E", "int     $2E", 0},
      {"EB 05", "jmp     +$05", 0},
      {"74 FE", "je      -$02", 0},
      {"E3 00", "jecxz   +$00", 0},
      {"67 E3 00", "jcxz    +$00", 0},  // the address size picks cx or ecx
      {"E8 00 00 00 00", "call    +$00000000", 0},
      {"E9 FB FF FF FF", "jmp     -$00000005", 0},
      {"0F 84 10 00 00 00", "je      +$00000010", 0},
      {"66 E9 10 00", "jmp     +$0010", 0},
      {"0F B6 00", "movzx   eax,byte ptr [eax]", 0},
      {"0F B7 C1", "movzx   eax,cx", 0},
      {"0F BE 45 FF", "movsx   eax,byte ptr [ebp-$01]", 0},
      {"D1 E0", "shl     eax,1", 0},
      {"D3 20", "shl     dword ptr [eax],cl", 0},
      {"C1 F8 02", "sar     eax,$02", 0},
      {"D0 F0", "sal     al,1", 0},
      {"F7 D8", "neg     eax", 0},
      {"F6 00 01", "test    byte ptr [eax],$01", 0},
      {"F7 C1 00 01 00 00", "test    ecx,$00000100", 0},
      {"F7 7D F8", "idiv    dword ptr [ebp-$08]", 0},
      {"FF 15 00 10 40 00", "call    dword ptr [$401000]", 0},
      {"FF D0", "call    eax", 0},
      {"FF 30", "push    dword ptr [eax]", 0},
      {"FE 08", "dec     byte ptr [eax]", 0},
      {"0F BA E0 05", "bt      eax,$05", 0},
      {"0F A4 C2 04", "shld    edx,eax,$04", 0},
      {"0F AD C2", "shrd    edx,eax,cl", 0},
      {"0F 44 C1", "cmove   eax,ecx", 0},
      {"0F 95 C0", "setne   al", 0},
      {"0F 94 00", "sete    byte ptr [eax]", 0},
      {"0F C7 08", "cmpxchg8b qword ptr [eax]", 0},
      {"0F C8", "bswap   eax", 0},
      {"0F A2", "cpuid", 0},
      {"0F 31", "rdtsc", 0},
      {"0F 33", "rdpmc", 0},
      {"0F 20 C0", "mov     eax,C0", 0},
      {"0F 22 D8", "mov     C3,eax", 0},
      {"0F 21 F8", "mov     eax,D7", 0},
      {"0F 01 15 00 10 40 00", "lgdt    [$401000]", 0},
      {"0F 01 38", "invlpg  byte ptr [eax]", 0},
      {"0F 00 C8", "str     eax", 0},
      {"0F 00 08", "str     word ptr [eax]", 0},
      {"0F 00 D0", "lldt    ax", 0},
      {"0F 01 E0", "smsw    eax", 0},
      {"62 00", "bound   eax,[eax]", 0},
      {"63 C8", "arpl    ax,cx", 0},
  };
  CheckAll(kCases);
}

// A direct far target prints as selector:offset with the offset at operand size; FF /3 and FF /5
// on memory print no size word for the 6-byte pointer, but with 66 the pointer is 16:16 and prints
// as dword ptr.
TEST(DisAsm, FarPointers) {
  static const TCase kCases[] = {
      {"EA 00 10 40 00 08 00", "jmp     $0008:$00401000", 0},
      {"9A 00 10 40 00 1B 00", "call    $001B:$00401000", 0},
      {"66 EA 34 12 08 00", "jmp     $0008:$1234", 0},
      {"FF 2D 00 10 40 00", "jmp     [$401000]", 0},  // a far pointer has no size word
      {"FF 18", "call    [eax]", 0},
      {"67 FF 18", "call    [bx+si]", 0},           // still a 6-byte pointer
      {"66 FF 18", "call    dword ptr [eax]", 0},  // a 16:16 pointer
      {"C5 06", "lds     eax,[esi]", 0},
      {"0F B2 06", "lss     eax,[esi]", 0},
      {"0F B4 06", "lfs     eax,[esi]", 0},
  };
  CheckAll(kCases);
}

// The x87 size word follows from the opcode and reg field (D9 /0 dword, DD /3 qword, DB /5 tbyte);
// 9B before a no-wait form merges into the waiting mnemonic, fnstcw into fstcw, but before a
// non-x87 byte it is a lone wait of length 1.
TEST(DisAsm, X87Forms) {
  static const TCase kCases[] = {
      {"D9 45 08", "fld     dword ptr [ebp+$08]", 0},
      {"DD 1C 24", "fstp    qword ptr [esp]", 0},
      {"DB 2D 00 10 40 00", "fld     tbyte ptr [$401000]", 0},
      {"DB 3C 24", "fstp    tbyte ptr [esp]", 0},
      {"DF 2C 24", "fild    qword ptr [esp]", 0},
      {"DE 0C 24", "fimul   word ptr [esp]", 0},
      {"DA 44 24 04", "fiadd   dword ptr [esp+$04]", 0},
      {"DC 4D F8", "fmul    qword ptr [ebp-$08]", 0},
      {"D9 7D FC", "fnstcw  word ptr [ebp-$04]", 0},
      {"D9 6D FC", "fldcw   word ptr [ebp-$04]", 0},
      {"D9 30", "fnstenv [eax]", 0},
      {"DD 30", "fnsave  [eax]", 0},
      {"9B D9 7D FC", "fstcw   word ptr [ebp-$04]", 0},
      {"9B DF E0", "fstsw   ax", 0},
      {"9B DB E3", "finit", 0},
      {"9B DD 44 24 18", "fld     qword ptr [esp+$18]", 0},
      {"9B 90", "wait", 1},
      {"D8 C1", "fadd    st,st(1)", 0},
      {"DC C1", "fadd    st(1),st", 0},
      {"DC E9", "fsub    st(1),st", 0},
      {"DC E1", "fsubr   st(1),st", 0},
      {"DE C9", "fmulp   st(1),st", 0},
      {"DE F9", "fdivp   st(1),st", 0},
      {"D9 C9", "fxch    st(1)", 0},
      {"D9 C0", "fld     st(0)", 0},
      {"DD D8", "fstp    st(0)", 0},
      {"D9 E8", "fld1", 0},
      {"D9 EE", "fldz", 0},
      {"D9 FF", "fcos", 0},
      {"DF E0", "fnstsw  ax", 0},
      {"DA E9", "fucompp", 0},
      {"DE D9", "fcompp", 0},
      {"DB EB", "fucomi  st,st(3)", 0},
      {"DF F1", "fcomip  st,st(1)", 0},
      {"DA C2", "fcmovb  st,st(2)", 0},
      {"DB E2", "fnclex", 0},
  };
  CheckAll(kCases);
}

// MMX registers print as MM0 to MM7; the shift-by-immediate groups 71, 72 and 73 take the register
// from rm and an immediate byte after it.
TEST(DisAsm, MMX) {
  static const TCase kCases[] = {
      {"0F 6F C1", "movq    MM0,MM1", 0},
      {"0F 6F 00", "movq    MM0,qword ptr [eax]", 0},
      {"0F 7F 4D F8", "movq    qword ptr [ebp-$08],MM1", 0},
      {"0F 6E C0", "movd    MM0,eax", 0},
      {"0F 7E C0", "movd    eax,MM0", 0},
      {"0F EF C0", "pxor    MM0,MM0", 0},
      {"0F FE CA", "paddd   MM1,MM2", 0},
      {"0F 74 C1", "pcmpeqb MM0,MM1", 0},
      {"0F 77", "emms", 0},
      {"0F 71 D0 04", "psrlw   MM0,$04", 0},
      {"0F 72 E3 02", "psrad   MM3,$02", 0},
      {"0F 73 F1 08", "psllq   MM1,$08", 0},
      // unpack, pack and compare-greater are written as data with their text
      {"0F 60 C1", "DB      $0F, $60, $C1  //punpcklbw MM0,MM1", 0},
      {"0F 64 00", "DB      $0F, $64, $00  //pcmpgtb MM0,qword ptr [eax]", 0},
      {"0F 6B 44 24 08", "DB      $0F, $6B, $44, $24, $08  //packssdw MM0,qword ptr [esp+$08]", 0},
  };
  CheckAll(kCases);
}

// A data line is "DB", the bytes as $XX joined by ", ", then "  //" and the decoded text if any,
// empty for bytes that decode to nothing.
TEST(DisAsm, DataLines) {
  static const TCase kCases[] = {
      // undefined opcodes: their bytes, then an empty comment
      {"D6", "DB      $D6  //", 0},
      {"F1", "DB      $F1  //", 0},
      {"0F 04", "DB      $0F, $04  //", 0},
      {"FE 10", "DB      $FE, $10  //", 0},  // group 4 /2
      {"D9 D1", "DB      $D9, $D1  //", 0},  // x87 form without an instruction
      {"0F 73 E1 08", "DB      $0F, $73, $E1, $08  //", 0},  // no psraq
      {"62 C0", "DB      $62, $C0  //", 0},  // bound needs memory
      {"C6 08 12", "DB      $C6, $08, $12  //", 0},  // mov Eb,Ib is /0 only
      {"8F 08", "DB      $8F, $08  //", 0},          // pop Ev is /0 only
      {"66 0F 77", "DB      $66, $0F, $77  //", 0},
      {"C4 C0", "DB      $C4, $C0  //", 0},
      // les is written as data with its text
      {"C4 06", "DB      $C4, $06  //les     eax,[esi]", 0},
      {"C4 45 08", "DB      $C4, $45, $08  //les     eax,[ebp+$08]", 0},
      // later extensions: one data line over the whole instruction
      {"66 0F 6F 00", "DB      $66, $0F, $6F, $00  //", 0},
      {"F3 0F 10 44 24 04", "DB      $F3, $0F, $10, $44, $24, $04  //", 0},
      {"0F C6 C1 1B", "DB      $0F, $C6, $C1, $1B  //", 0},
      {"F3 0F BC C1", "DB      $F3, $0F, $BC, $C1  //", 0},
      {"0F 0B", "ud2", 0},
  };
  CheckAll(kCases);
}

// Each string is a cut-off prefix of a valid encoding; the decoder must give length 0 and no text
// rather than read past the given size.
TEST(DisAsm, IncompleteBytesGiveNoInstruction) {
  cv::TDisAsm d;
  for (const char* hex : {"8B 44 24", "0F", "66", "E8 00 00 00", "67 8B 06 34", "9A 00 10 40 00 08",
                          "D9", "F3", "64 A1 00"}) {
    SCOPED_TRACE(hex);
    const auto code = Bytes(hex);
    const auto r = d.Disassemble(code.data(), code.size(), kAt);
    EXPECT_EQ(r.Length, 0u);
    EXPECT_EQ(r.Text, "");
  }
  // A null code pointer with a nonzero size is handled the same way, length 0.
  EXPECT_EQ(d.Disassemble(nullptr, 4, kAt).Length, 0u);
}

// Twenty 66 prefixes never reach an opcode; the decoder stops at kMaxInstructionLength and writes
// that many bytes as one data line with an empty comment.
TEST(DisAsm, PrefixRunLongerThanAnInstructionIsData) {
  cv::TDisAsm d;
  const std::vector<std::uint8_t> code(20, 0x66);
  const auto r = d.Disassemble(code.data(), code.size(), kAt);
  EXPECT_EQ(r.Length, cv::kMaxInstructionLength);
  // rfind at position 0 tests that the text begins with the data-line form.
  EXPECT_EQ(r.Text.rfind("DB      $66, $66", 0), 0u);
  EXPECT_EQ(r.Text.substr(r.Text.size() - 4), "  //");
}

// ---------------------------------------------------------------- callbacks

struct TCalls {
  // One formatted entry per callback call, in the order the decoder made them.
  std::vector<std::string> Log;
};

// Formats the callback name and two values as 8-digit hex, such as "call 00401000 00401015", so
// each row can compare the whole call sequence as one string.
void Record(void* user, const char* what, std::uint32_t a, std::uint32_t b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %08X %08X", what, a, b);
  static_cast<TCalls*>(user)->Log.push_back(buf);
}

// Each callback either assigns or appends to text, so the rows show which one replaces the operand
// text and which adds to it.
TEST(DisAsm, CallbacksReceiveTheirValuesAndReplaceTheText) {
  TCalls calls;
  cv::TDisAsm d;
  // UserValue comes back as the first argument of every callback; here it carries the log.
  d.UserValue = &calls;
  // Gets the instruction address and the absolute target; the returned text stands in for the
  // whole target.
  d.OnCallTarget = [](void* u, std::uint32_t at, std::uint32_t target, std::string& text) {
    Record(u, "call", at, target);
    text = "Unit.Class.Proc";
  };
  d.OnJumpTarget = [](void* u, std::uint32_t at, std::uint32_t target, std::string& text) {
    Record(u, "jump", at, target);
    text = "Unit.Label";
  };
  // Gets the address of the 32-bit displacement field and its value: for "8B 0D 00 20 40 00" at
  // 0x401000 the field sits after opcode and ModRM, at 0x401002; the text is replaced only for
  // 0x402000 and left as given otherwise.
  d.OnAddress = [](void* u, std::uint32_t field, std::uint32_t value, std::string& text) {
    Record(u, "address", field, value);
    if (value == 0x00402000) text = "Unit.Table";
  };
  // Called for the A0 to A3 offset forms, whose field follows the opcode at 0x401001; appending
  // keeps the default text before "{offset}".
  d.OnOffset = [](void* u, std::uint32_t field, std::uint32_t value, std::string& text) {
    Record(u, "offset", field, value);
    text += "{offset}";
  };
  // Gets the immediate field's address and its size in bytes; sign is nonzero for a sign-extended
  // byte, which logs as "signed".
  d.OnImmediate = [](void* u, std::uint32_t field, std::uint32_t size, std::string& text, int sign) {
    Record(u, sign ? "signed" : "immediate", field, size);
    text += "  ; 'Hi'";
  };
  struct TCallbackCase {
    const char* Code;
    const char* Text;
    const char* Log;
  };
  // Log strings join the calls with "|"; an empty string means no callback ran, as for a byte
  // displacement.
  static const TCallbackCase kCases[] = {
      {"E8 10 00 00 00", "call    Unit.Class.Proc", "call 00401000 00401015"},
      {"75 F0", "jne     Unit.Label", "jump 00401000 00400FF2"},
      {"0F 85 00 01 00 00", "jne     Unit.Label", "jump 00401000 00401106"},
      {"66 E9 FD FF", "jmp     Unit.Label", "jump 00401000 00001001"},  // IP wraps to 16 bits
      {"8B 0D 00 20 40 00", "mov     ecx,[Unit.Table]", "address 00401002 00402000"},
      {"8B 88 00 20 40 00", "mov     ecx,[eax+Unit.Table]", "address 00401002 00402000"},
      {"8B 04 8D 00 20 40 00", "mov     eax,[Unit.Table+ecx*4]", "address 00401003 00402000"},
      {"8B 45 08", "mov     eax,[ebp+$08]", ""},  // byte displacements are not addresses
      {"A1 78 56 34 12", "mov     eax,[$12345678]{offset}", "offset 00401001 12345678"},
      {"68 78 56 34 12", "push    $12345678  ; 'Hi'", "immediate 00401001 00000004"},
      {"6A FF", "push    -$01  ; 'Hi'", "signed 00401001 00000001"},
      {"C7 05 00 20 40 00 01 00 00 00", "mov     dword ptr [Unit.Table],$00000001  ; 'Hi'",
       "address 00401002 00402000|immediate 00401006 00000004"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Code);
    // Cleared per row so one row's calls never show in the next row's log.
    calls.Log.clear();
    const auto code = Bytes(c.Code);
    const auto r = d.Disassemble(code.data(), code.size(), kAt);
    EXPECT_EQ(r.Text, c.Text);
    std::string log;
    // Joins with "|" only between entries, so one call gives no separator.
    for (const auto& l : calls.Log) log += (log.empty() ? "" : "|") + l;
    EXPECT_EQ(log, c.Log);
  }
}

// Template codes are '#', '@' and '%'; text a callback returns is placed as is, so the codes in it
// must come out unchanged and the length stays 10.
TEST(DisAsm, CallbackTextIsNotExpandedAgain) {
  cv::TDisAsm d;
  d.OnAddress = [](void*, std::uint32_t, std::uint32_t, std::string& text) { text = "#Ev@eax%c@m"; };
  d.OnImmediate = [](void*, std::uint32_t, std::uint32_t, std::string& text, int) { text += " ; '#Gv @ga'"; };
  const auto code = Bytes("C7 05 00 20 40 00 01 00 00 00");
  const auto r = d.Disassemble(code.data(), code.size(), kAt);
  EXPECT_EQ(r.Text, "mov     dword ptr [#Ev@eax%c@m],$00000001 ; '#Gv @ga'");
  EXPECT_EQ(r.Length, 10u);
}

// ---------------------------------------------------------------- memory reader

TEST(DisAsm, ReadsOnlyReadableBytesThroughTheReader) {
  // This overload takes the bytes from an IMemoryReader at an address and decodes only what the
  // reader reports readable.
  cv::TDisAsm d;
  // An instruction that ends exactly at the end of the readable bytes decodes; one
  // that runs past it gives nothing.
  const cv::TBufferMemoryReader memory(0x1000, Bytes("90 8B 44 24 04 8B 44 24"));
  // The reader holds 0x1000 to 0x1007: the mov at 0x1001 takes 0x1001 to 0x1004, while at 0x1005
  // only three of its four bytes are readable, so it gives length 0.
  auto r = d.Disassemble(memory, 0x1001);
  EXPECT_EQ(r.Text, "mov     eax,[esp+$04]");
  EXPECT_EQ(r.Length, 4u);
  r = d.Disassemble(memory, 0x1005);
  EXPECT_EQ(r.Length, 0u);
  // One byte before the buffer and one byte past its end are both unreadable.
  EXPECT_EQ(d.Disassemble(memory, 0x0FFF).Length, 0u);
  EXPECT_EQ(d.Disassemble(memory, 0x1008).Length, 0u);
  EXPECT_EQ(d.Disassemble(memory, 0x1000).Text, "nop");
}

// The buffer ends at the top of the 32-bit space, so ranges that run past 0xFFFFFFFF must fail
// instead of wrapping to zero.
TEST(MemoryReader, BufferReaderTestsTheWholeRange) {
  const cv::TBufferMemoryReader memory(0xFFFFFFF0u, std::vector<std::uint8_t>(16, 0xAB));
  EXPECT_TRUE(memory.IsReadable(0xFFFFFFF0u, 16));
  EXPECT_TRUE(memory.IsReadable(0xFFFFFFFFu, 1));
  EXPECT_FALSE(memory.IsReadable(0xFFFFFFFFu, 2));  // wraps around
  EXPECT_FALSE(memory.IsReadable(0xFFFFFFEFu, 2));
  // An empty range counts as readable at any address.
  EXPECT_TRUE(memory.IsReadable(0, 0));
  std::uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_FALSE(memory.Read(0xFFFFFFFEu, out, 4));
  // A failed Read must leave the output buffer as it was.
  EXPECT_EQ(out[0], 1);  // untouched
  EXPECT_TRUE(memory.Read(0xFFFFFFFCu, out, 4));
  EXPECT_EQ(out[3], 0xAB);
}

#if defined(_WIN32)
// The process reader over this process: a static array lies in committed memory, while the lowest
// addresses are not readable.
TEST(MemoryReader, ProcessReaderSeesCommittedPagesOnly) {
  cv::TProcessMemoryReader memory;
  static const std::uint8_t kData[64] = {0x90, 0xC3};
  // The reader takes 32-bit addresses, so the pointer is narrowed to uint32_t.
  const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(kData));
  EXPECT_TRUE(memory.IsReadable(at, sizeof kData));
  std::uint8_t out[2];
  ASSERT_TRUE(memory.Read(at, out, 2));
  EXPECT_EQ(out[1], 0xC3);
  EXPECT_FALSE(memory.IsReadable(0, 4));  // the null page
  EXPECT_FALSE(memory.IsReadable(0x10, 1));
  EXPECT_FALSE(memory.Read(0x10, out, 1));
  EXPECT_FALSE(memory.IsReadable(0xFFFFFFF0u, 0x20));  // wraps around
}
#endif

// ---------------------------------------------------------------- sweep

// Every first and second byte, with two different tails: the expansion must leave no
// template code behind, stay within 15 bytes, and count the same bytes as the
// instruction-length decoder wherever that one knows the instruction.
TEST(DisAsm, EveryOpcodePairExpandsCompletely) {
  // Two tails times 256 first bytes times 256 second bytes: 131072 decodes, each of a full 16-byte
  // buffer.
  cv::TDisAsm d;
  int lengthMismatches = 0;
  for (int tail = 0; tail < 2; ++tail) {
    for (int b0 = 0; b0 < 256; ++b0) {
      for (int b1 = 0; b1 < 256; ++b1) {
        std::uint8_t code[16] = {std::uint8_t(b0), std::uint8_t(b1)};
        // Tail 0 fills bytes 2 to 15 with 05; tail 1 with 0x46 up to 0x53, so ModRM, SIB and
        // displacement bytes take two different shapes.
        for (int i = 2; i < 16; ++i) code[i] = tail ? std::uint8_t(0x44 + i) : 0x05;
        const auto r = d.Disassemble(code, sizeof code, kAt);
        // With 16 bytes given, every start must decode to at least one byte and at most 15.
        ASSERT_GE(r.Length, 1u) << b0 << " " << b1;
        ASSERT_LE(r.Length, 15u) << b0 << " " << b1;
        // For a data line only the text after "  //" is checked, since the bytes before it are
        // printed, not expanded from templates.
        const bool data = r.Text.rfind("DB      $", 0) == 0;
        const auto body = data ? r.Text.substr(r.Text.find("  //") + 4) : r.Text;
        EXPECT_EQ(body.find_first_of("#@%"), std::string::npos) << r.Text;
        // 9B before an x87 instruction is one instruction here, while the length
        // decoder counts the wait alone; the listing keeps both in step.
        const std::size_t known = b0 == 0x9B ? 0 : cv::InstructionLength(code, sizeof code);
        // Any mismatch fails the test, but only the first 20 are reported, to keep the output
        // short.
        if (known != 0 && known != r.Length && lengthMismatches++ < 20)
          ADD_FAILURE() << std::hex << b0 << " " << b1 << ": " << r.Text << " length " << r.Length
                        << " decoder " << known;
      }
    }
  }
}

}  // namespace
