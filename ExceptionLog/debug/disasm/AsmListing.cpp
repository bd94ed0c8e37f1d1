#include "ExceptionLog/debug/disasm/AsmListing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ExceptionLog/core/hooks/LengthDecoder.h"
#include "ExceptionLog/debug/disasm/DisAsm.h"
#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

// How far the listing reaches back and ahead of the exception address, and how many
// instructions it shows on either side.
constexpr std::uint32_t kReach = 70;
constexpr int kInstructionsAround = 10;
// Characters of text shown for an immediate that points to memory.
constexpr std::uint32_t kQuotedMax = 32;

std::string JoinLocation(const TCVLocationInfo& loc) {
  std::string out;
  for (const std::string& part : {std::string(WithoutExtension(loc.UnitName)), loc.ClassName, loc.ProcName}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

bool Named(const TCVLocationInfo& loc) { return loc.Detail >= dlProcedure && loc.Detail <= dlLine; }

std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The callbacks' view of the listing: memory, resolver and class lookup.
struct TCommentSource {
  const TAssemblerListingContext* Context;

  bool ReadU32(std::uint32_t address, std::uint32_t& value) const {
    std::uint8_t b[4];
    if (!Context->Memory->Read(address, b, 4)) return false;
    value = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    return true;
  }

  // An import jump (jmp dword ptr [slot]) stands for the routine in its slot.
  std::uint32_t ThroughImportJump(std::uint32_t target) const {
    std::uint8_t code[2];
    std::uint32_t slot, routine;
    if (Context->Memory->Read(target, code, 2) && code[0] == 0xFF && code[1] == 0x25 &&
        ReadU32(target + 2, slot) && ReadU32(slot, routine))
      return routine;
    return target;
  }

  void Name(std::uint32_t value, std::string& text) const {
    const std::uint32_t target = ThroughImportJump(value);
    if (Context->Resolve) {
      TCVLocationInfo loc;
      if (Context->Resolve(target, loc)) {
        const std::string name = LocationName(loc);
        if (!name.empty()) {
          text = name;
          return;
        }
      }
    }
    if (Context->ObjectClassName) {
      const std::string cls = Context->ObjectClassName(value);
      if (!cls.empty()) text = cls;
    }
  }

  // "  ; '" + the text the value points to + "'", "..." when it does not end within
  // the characters shown (or cannot be read at all).
  void Quote(std::uint32_t address, std::string& text) const {
    std::string quoted;
    bool ended = false;
    for (std::uint32_t i = 0; i < kQuotedMax; ++i) {
      std::uint8_t c;
      if (address + i < address || !Context->Memory->Read(address + i, &c, 1)) break;
      if (c == 0) {
        ended = true;
        break;
      }
      quoted += c < 32 ? '.' : char(c);
    }
    text += "  ; '" + quoted + "'";
    if (!ended) text += "...";
  }
};

void OnTarget(void* user, std::uint32_t, std::uint32_t target, std::string& text) {
  static_cast<const TCommentSource*>(user)->Name(target, text);
}

void OnAddressValue(void* user, std::uint32_t, std::uint32_t value, std::string& text) {
  static_cast<const TCommentSource*>(user)->Name(value, text);
}

void OnOffsetValue(void*, std::uint32_t, std::uint32_t, std::string&) {}

void OnImmediateValue(void* user, std::uint32_t field, std::uint32_t size, std::string& text,
                      int signExtended) {
  if (size != 4 || signExtended) return;
  const auto* source = static_cast<const TCommentSource*>(user);
  std::uint32_t value;
  if (!source->ReadU32(field, value)) return;
  source->Quote(value, text);
}

// The opcode after any prefixes is a return (or one of its neighbours in the map,
// C2..CB): the code after it belongs to something else.
bool EndsFlow(const std::uint8_t* code, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    switch (code[i]) {
      case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
      case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        ++i;
        continue;
      default:
        return code[i] >= 0xC2 && code[i] <= 0xCB;
    }
  }
  return false;
}

std::string DataLine(const std::uint8_t* code, std::size_t length) {
  std::string out = "DB      ";
  for (std::size_t i = 0; i < length; ++i) out += (i ? ", $" : "$") + HexText(code[i], 2);
  return out + "  //";
}

TAssemblerListing Build(std::uint32_t x, const TAssemblerListingContext& ctx) {
  TAssemblerListing result;
  const IMemoryReader& memory = *ctx.Memory;
  if (!memory.IsReadable(x, 4)) return result;

  // The window of bytes: from the first readable byte at or after X - 70 (the range
  // spans at most two pages, both then readable) to as far past X + 70 as the
  // instruction there can reach, cut where the readable bytes end.
  const std::uint32_t low = x >= kReach ? x - kReach : 0;
  std::uint32_t start = low;
  while (start < x && !memory.IsReadable(start, 1)) ++start;
  const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(x) + kReach + kMaxInstructionLength,
                                                     0x100000000ull);
  std::uint64_t end = want;
  while (end > std::uint64_t(x) + 4 && !memory.IsReadable(start, std::uint32_t(end - start))) --end;
  std::vector<std::uint8_t> bytes(std::size_t(end - start));
  if (!memory.Read(start, bytes.data(), std::uint32_t(bytes.size()))) return result;
  const std::uint8_t* code = bytes.data();
  const auto at = [&](std::uint32_t address) { return code + (address - start); };
  const auto left = [&](std::uint32_t address) { return std::size_t(end - address); };
  // E: X + 70 lowered to the last readable byte.
  const std::uint32_t last = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(x) + kReach, end - 1));

  // Synchronise: the first start from which the instruction lengths land exactly on
  // X (an undecodable byte counts as one byte and no instruction).
  std::uint32_t first = x;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s = start; s <= x; ++s) {
    starts.clear();
    std::uint32_t p = s;
    while (p < x) {
      const std::size_t n = InstructionLength(at(p), left(p));
      if (n == 0) {
        ++p;
      } else {
        starts.push_back(p);
        p += std::uint32_t(n);
      }
    }
    if (p == x) {
      first = s;
      break;
    }
  }
  if (starts.size() > std::size_t(kInstructionsAround))
    first = starts[starts.size() - kInstructionsAround];

  TCommentSource source{&ctx};
  TDisAsm dis;
  dis.UserValue = &source;
  dis.OnJumpTarget = OnTarget;
  dis.OnCallTarget = OnTarget;
  dis.OnAddress = OnAddressValue;
  dis.OnOffset = OnOffsetValue;
  dis.OnImmediate = OnImmediateValue;

  std::vector<std::string> lines;
  std::string previousLocation, previousLine;
  std::ptrdiff_t lastHeader = -1;  // first line of the last header at or before X
  int after = 0;
  for (std::uint32_t address = first; address <= last;) {
    // Before X an instruction may not run past X (the length decoder and the
    // disassembler may see a prefix differently): such bytes become a data line,
    // so the walk lands on X.
    std::size_t avail = left(address);
    if (address < x) avail = std::min<std::size_t>(avail, x - address);
    TDisAsmResult r = dis.Disassemble(at(address), avail, address);
    bool cut = false;
    if (r.Length == 0) {
      if (address > x) break;  // the readable bytes end inside the instruction
      // Before X: bytes that do not make an instruction up to X. At X: the readable
      // rest of an instruction cut by unreadable memory; the faulting line is always
      // shown, and nothing follows it.
      avail = std::min<std::size_t>(avail, kMaxInstructionLength);
      r.Text = DataLine(at(address), avail);
      r.Length = std::uint32_t(avail);
      cut = address == x;
    }

    std::string line = Hex8(address) + "  " + r.Text;
    if (address == x) line += (r.Text.find(';') == std::string::npos ? "  ; " : "  ") + std::string("<-- EXCEPTION");

    TCVLocationInfo loc;
    std::string location, lineText;
    if (ctx.Resolve && ctx.Resolve(address, loc) && Named(loc)) {
      location = JoinLocation(loc);
      if (loc.Line != 0)
        lineText = "Line=" + std::to_string(loc.Line) + " - Offset=" + std::to_string(loc.LineOffset);
    }
    std::string header;
    if (location != previousLocation) header = location;
    if (lineText != previousLine && !lineText.empty())
      header += (header.empty() ? "(" : " (") + lineText + ")";
    previousLocation = location;
    previousLine = lineText;
    if (!header.empty()) {
      const std::ptrdiff_t headerStart = std::ptrdiff_t(lines.size());
      if (!lines.empty()) lines.push_back(";");
      lines.push_back("; " + header);
      lines.push_back("; " + std::string(header.size(), '-'));
      if (address <= x) lastHeader = headerStart;
    }
    lines.push_back(line);

    if (cut) break;
    if (address > x && (++after >= kInstructionsAround || EndsFlow(at(address), r.Length))) break;
    if (std::uint64_t(address) + r.Length > 0xFFFFFFFFull) break;
    address += r.Length;
  }

  // The stretch shown starts at the last header at or before X.
  if (lastHeader > 0) lines.erase(lines.begin(), lines.begin() + lastHeader);
  if (!lines.empty() && lines.front() == ";") lines.erase(lines.begin());

  // Comments line up two columns after the longest code part.
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, RightTrimmed(l.substr(0, l.find(';'))).size());
  width += 2;
  for (auto& l : lines) {
    const auto semicolon = l.find(';');
    if (semicolon == std::string::npos || semicolon < 1) continue;
    std::string codePart = RightTrimmed(l.substr(0, semicolon));
    codePart.resize(width, ' ');
    l = codePart + l.substr(semicolon);
  }

  std::size_t longest = 0;
  for (const auto& l : lines) {
    result.Text += l + "\r\n";
    longest = std::max(longest, l.size());
  }
  result.Underline = ctx.HeaderText + ":\r\n" + std::string(std::max(longest, ctx.HeaderText.size() + 1), '-');
  return result;
}

}  // namespace

std::string LocationName(const TCVLocationInfo& location) {
  if (!Named(location)) return std::string();
  std::string name = JoinLocation(location);
  if (!name.empty() && location.LineOffset > 1) name += " (Line=" + std::to_string(location.Line) + ")";
  return name;
}

TAssemblerListing BuildAssemblerListing(std::uint32_t exceptionAddress,
                                        const TAssemblerListingContext& context) {
  if (!context.Memory) return {};
  try {
    return Build(exceptionAddress, context);
  } catch (...) {
    return {};  // no listing rather than an exception into the reporting code
  }
}

}  // namespace cv
