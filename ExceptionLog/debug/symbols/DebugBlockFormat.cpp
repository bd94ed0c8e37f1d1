/*
 * Encodes and decodes the line steps of the debug block, and writes names as enciphered pieces.
 * The low bits of a step's first byte pick its form. Bit 0 clear is a 1-byte step without a new
 * procedure, and bit 0 set with bit 1 clear is a 1-byte step that starts one. With both bits set,
 * the step is a 2-, 4- or 8-byte word whose kProcBit and kLongBit give the rest. DecodeStep
 * reverses what EncodeStep writes for the current version.
 */
#include "ExceptionLog/debug/symbols/DebugBlockFormat.h"

#include "ExceptionLog/base/Bytes.h"

namespace cv {

namespace {

// Form of a step in the flag byte F (and the wider words it starts).
constexpr std::uint8_t kWideBit = 0x02;     // with bit 0: a 2-, 4- or 8-byte step
constexpr std::uint8_t kProcBit = 0x04;     // wide steps: a procedure name follows
constexpr std::uint8_t kLongBit = 0x08;     // wide steps: 4 (or 8) bytes
constexpr std::uint32_t kEscape = 0x0FFEFFFEu;  // (D >> 4) of the 8-byte form

bool FitsI16(std::int32_t v) { return v >= -32768 && v <= 32767; }

}  // namespace

// ---- Steps -------------------------------------------------------------------------

std::size_t EncodeStep(std::string& out, const TLineStep& s) {
  const std::int32_t dl = s.LineDelta;
  const std::uint32_t da = s.AddressDelta;
  // The 1-byte form holds line delta 1..4 in bits 6-7 and address delta 1..32 in bits 1-5, each
  // stored minus one. For example, line +2 and address +5 give (1<<6)|(4<<1) = 0x48.
  if (!s.NewProc && dl >= 1 && dl <= 4 && da >= 1 && da <= 32) {
    out.push_back(static_cast<char>(((dl - 1) << 6) | ((da - 1) << 1)));
    return 1;
  }
  if (s.NewProc && dl >= 1 && dl <= 8 && da >= 1 && da <= 8) {
    out.push_back(static_cast<char>(((dl - 1) << 5) | ((da - 1) << 2) | 1));
    return 1;
  }
  const std::uint32_t proc = s.NewProc ? kProcBit : 0;
  if (dl >= 1 && dl <= 32 && da >= 1 && da <= 128) {
    AppendLE16(out, (static_cast<std::uint32_t>(dl - 1) << 11) | ((da - 1) << 4) | proc | kWideBit | 1);
    return 2;
  }
  if (!FitsI16(dl)) return 0;
  // Stores the low 16 bits of the line delta minus one. A delta of 0 is stored as 0xFFFF and
  // decodes back to 0 through the +1 wrap and the int16 cast.
  const std::uint32_t lineField = static_cast<std::uint32_t>(dl - 1) & 0xFFFF;
  if (da <= 4095) {
    // Address delta 0 is stored as 4095 in the 12-bit field, which DecodeStep maps back to 0.
    const std::uint32_t addrField = da == 0 ? 4095 : da - 1;
    const std::uint32_t body = (addrField << 16) | lineField;
    // A body equal to the escape value would be read as the 8-byte form, so such a step falls
    // through to it.
    if (body != kEscape) {
      AppendLE32(out, (body << 4) | kLongBit | proc | kWideBit | 1);
      return 4;
    }
  }
  if (da >= 1 && da <= kMaxStepAddressDelta) {
    AppendLE32(out, (kEscape << 4) | kLongBit | proc | kWideBit | 1);
    AppendLE16(out, lineField);
    AppendLE16(out, da - 1);
    return 8;
  }
  return 0;
}

bool DecodeStep(const std::uint8_t*& p, const std::uint8_t* end, std::uint16_t version,
                TLineStep& step) {
  if (p >= end) return false;
  const std::uint8_t f = *p;
  if (!(f & 1)) {
    step = {(f >> 6) + 1, static_cast<std::uint32_t>(((f >> 1) & 31) + 1), false};
    ++p;
    return true;
  }
  if (!(f & kWideBit)) {
    step = {(f >> 5) + 1, static_cast<std::uint32_t>(((f >> 2) & 7) + 1), true};
    ++p;
    return true;
  }
  step.NewProc = (f & kProcBit) != 0;
  if (!(f & kLongBit)) {
    if (end - p < 2) return false;
    const std::uint32_t w = ReadLE16(p);
    step.LineDelta = static_cast<std::int32_t>(((w >> 4) >> 7) + 1);
    step.AddressDelta = ((w >> 4) & 127) + 1;
    p += 2;
    return true;
  }
  if (end - p < 4) return false;
  const std::uint32_t d = ReadLE32(p);
  // Before version 423 there is no 8-byte form, so the escape value is read as an ordinary 4-byte
  // step.
  if ((d >> 4) == kEscape && version >= 423) {
    if (end - p < 8) return false;
    const std::uint32_t l = ReadLE16(p + 4);
    const std::uint32_t a = ReadLE16(p + 6);
    step.LineDelta = static_cast<std::int16_t>(static_cast<std::uint16_t>(l + 1));
    step.AddressDelta = a + 1;
    p += 8;
    return true;
  }
  step.LineDelta = static_cast<std::int16_t>(static_cast<std::uint16_t>(((d >> 4) & 0xFFFF) + 1));
  const std::uint32_t a = d >> 20;
  step.AddressDelta = a == 4095 ? 0 : a + 1;
  p += 4;
  return true;
}

// ---- Names -------------------------------------------------------------------------

void EncodeDebugNameWithKey(std::string& out, std::string_view name, const TCipherKey& key) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = name.find('.', pos);
    const bool last = dot == std::string_view::npos;
    std::string piece(name.substr(pos, last ? std::string_view::npos : dot - pos));
    if (piece.size() > 127) piece.resize(127);
    EncryptBuffer(key, reinterpret_cast<std::uint8_t*>(piece.data()), piece.size());
    // The top bit of the length byte says another piece follows, as the reader expects from
    // version 502 on.
    out.push_back(static_cast<char>(piece.size() | (last ? 0 : 0x80)));
    out += piece;
    if (last) return;
    pos = dot + 1;
  }
}


void EncodeDebugName(std::string& out, std::string_view name, std::string_view password) {
  EncodeDebugNameWithKey(out, name, CipherKeyFromPassword(password));
}

}  // namespace cv
