/*
 * Lists a loaded image's named exports and finds the one that holds a code address.
 * ReadExportFunctions walks the export directory's name, ordinal and address tables through the
 * reader and drops forwarded entries. It sorts the list by address, then sizes each function by
 * decoding its code up to its first return, bounded by the code section and the next export.
 * FindExportFunction relies on that sort order. ParseExportName separately splits a decorated
 * export name into unit, class and procedure.
 */
#include "ExceptionLog/debug/modules/ExportFunctions.h"

#include <algorithm>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/core/hooks/LengthDecoder.h"

namespace cv {

namespace {

// The content-code flag in a section header's characteristics field (offset 36).
constexpr std::uint32_t kCodeSection = 0x20;          // section characteristics: contains code
constexpr std::uint32_t kMaxSizedCode = 64 * 1024;    // the most of one function decoded
constexpr std::uint32_t kMaxExports = 1u << 16;       // more names than any real module has

// False, with value untouched, when the four bytes at offset cannot be read.
bool ReadU32(const TPeByteReader& read, std::uint32_t offset, std::uint32_t& value) {
  std::uint8_t b[4];
  if (!read(offset, b, 4)) return false;
  value = ReadLE32(b);
  return true;
}

// The code section's RVA range, [start, end).
bool CodeSection(const TPeByteReader& read, const TPeHeaders& headers, std::uint32_t& start, std::uint32_t& end) {
  for (std::uint32_t i = 0; i < headers.SectionCount; ++i) {
    std::uint8_t h[PeLayout::kSectionHeaderSize];
    if (!read(headers.SectionTable + i * PeLayout::kSectionHeaderSize, h, sizeof h)) return false;
    if ((ReadLE32(h + 36) & kCodeSection) == 0) continue;
    start = ReadLE32(h + 12);
    end = start + ReadLE32(h + 8);
    return end > start;
  }
  return false;
}

// Reads one byte at a time. It stops at the terminator, at kExportNameMax characters, or at the
// first unreadable byte, so a name cut by unreadable memory comes back partial.
std::string ReadName(const TPeByteReader& read, std::uint32_t rva) {
  std::string name;
  char c = 0;
  while (name.size() < kExportNameMax && read(rva + static_cast<std::uint32_t>(name.size()), &c, 1) && c != '\0')
    name.push_back(c);
  return name;
}

// Bytes of code from rva up to and including its first return; limit when none is
// met before it. The code is read in small pieces: most routines end early.
std::uint32_t MeasuredSize(const TPeByteReader& read, std::uint32_t rva, std::uint32_t limit) {
  constexpr std::uint32_t kPiece = 256;
  constexpr std::uint32_t kLongest = 16;  // no instruction is longer
  // Caps the work for one function, so at most 64 KiB are decoded even when the next export or the
  // section end is further away.
  limit = std::min(limit, kMaxSizedCode);
  std::uint8_t code[kPiece];
  std::uint32_t at = 0;
  while (at < limit) {
    std::uint32_t have = std::min(kPiece, limit - at);
    while (have > 0 && !read(rva + at, code, have)) have /= 2;  // the readable part
    if (have == 0) break;
    std::uint32_t i = 0;
    // Decode while a whole instruction surely fits, or to the end of the last piece.
    while (i < have && (have - i >= kLongest || at + have >= limit || have < kPiece)) {
      const TInstruction insn = DecodeInstruction(code + i, have - i);
      if (insn.Length == 0) {
        ++i;  // a byte the decoder does not know: one byte, no instruction
        continue;
      }
      i += static_cast<std::uint32_t>(insn.Length);
      if (BranchKindOf(insn) == TBranchKind::Return) return at + i;
    }
    // A shortened read means the bytes after it could not be read, so measuring ends there.
    if (have < kPiece && i >= have) break;  // the readable code ends here
    at += i;
  }
  // Returns the whole limit when no return is met. The max keeps the size at 1 or more.
  return std::max<std::uint32_t>(limit, 1);
}

// Keeps empty parts, so "a..b" gives three parts, the middle one empty, and an empty text gives
// one empty part.
void Split(std::string_view text, char separator, std::vector<std::string_view>& parts) {
  parts.clear();
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

}  // namespace

bool ReadExportFunctions(const TPeByteReader& read, std::uint32_t moduleHandle, bool sizeOne,
                         TCorvaneFunctionsList& functions) {
  functions.clear();
  TPeHeaders headers;
  std::string error;
  std::uint32_t dirRva = 0, dirSize = 0;
  if (!ReadPeHeaders(read, headers, error) ||
      !ReadDataDirectory(read, headers, PeLayout::kExportDirectory, dirRva, dirSize) || dirRva == 0)
    return false;
  std::uint8_t dir[40];
  if (!read(dirRva, dir, sizeof dir)) return false;
  // Export directory fields at offsets 20 to 36: the function count, the name count, and the RVAs
  // of the address, name and ordinal tables.
  const std::uint32_t functionCount = ReadLE32(dir + 20), nameCount = ReadLE32(dir + 24);
  const std::uint32_t functionsRva = ReadLE32(dir + 28), namesRva = ReadLE32(dir + 32), ordinalsRva = ReadLE32(dir + 36);
  // Only named exports are listed. The count is capped so that a corrupt directory cannot drive a
  // huge loop.
  const std::uint32_t count = std::min({functionCount, nameCount, kMaxExports});
  std::uint32_t codeStart = 0, codeEnd = 0;
  const bool hasCode = CodeSection(read, headers, codeStart, codeEnd);

  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t nameRva = 0, functionRva = 0;
    std::uint8_t ordinal[2];
    // A failure here means the table itself is unreadable, so the whole list is discarded. A bad
    // single entry below is only skipped.
    if (!ReadU32(read, namesRva + 4 * i, nameRva) || !read(ordinalsRva + 2 * i, ordinal, 2)) return functions.clear(), false;
    const std::uint32_t index = ReadLE16(ordinal);
    if (index >= functionCount || !ReadU32(read, functionsRva + 4 * index, functionRva)) continue;
    // An address that points back inside the export directory is a forwarder string, not code.
    if (functionRva == 0 || (functionRva >= dirRva && functionRva - dirRva < dirSize)) continue;  // forwarded
    TCorvaneFunctionInfo f;
    f.Name = ReadName(read, nameRva);
    f.Address = moduleHandle + functionRva;
    f.Size = functionRva;  // the RVA until the sizes are measured below
    if (!f.Name.empty()) functions.push_back(std::move(f));
  }
  std::sort(functions.begin(), functions.end(),
            [](const TCorvaneFunctionInfo& a, const TCorvaneFunctionInfo& b) { return a.Address < b.Address; });
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::uint32_t rva = functions[i].Size;
    // These functions get size 1, so a lookup matches their address and the next byte only.
    if (sizeOne || !hasCode || rva < codeStart || rva >= codeEnd) {
      functions[i].Size = 1;
      continue;
    }
    std::uint32_t limit = codeEnd - rva;
    // Exports that share an address do not limit each other, so each of them measures up to the
    // section end.
    if (i + 1 < functions.size() && functions[i + 1].Address > functions[i].Address)
      limit = std::min(limit, functions[i + 1].Address - functions[i].Address);
    functions[i].Size = MeasuredSize(read, rva, limit);
  }
  return true;
}

const TCorvaneFunctionInfo* FindExportFunction(const TCorvaneFunctionsList& functions, std::uint32_t address) {
  // Finds the first export past address, then steps back to the nearest one at or below it. Since
  // Address <= address, the unsigned difference cannot wrap.
  auto it = std::upper_bound(functions.begin(), functions.end(), address,
                             [](std::uint32_t a, const TCorvaneFunctionInfo& f) { return a < f.Address; });
  while (it != functions.begin()) {
    --it;
    if (address - it->Address <= it->Size) return &*it;
    // Several exports may share one address; only the last of them was looked at.
    if (it == functions.begin() || std::prev(it)->Address != it->Address) break;
  }
  return nullptr;
}

bool ParseExportName(std::string_view name, TCVLocationInfo& info) {
  std::string text;
  if (name.empty()) return false;
  if (name[0] != '@') {
    if (name.find('.') == std::string_view::npos) {
      // A name starting with '?' and without '.' is rejected before info is touched.
      if (name[0] == '?') return false;  // another compiler's decoration: nothing to read
      TCVLocationInfo::SetName(info.ProcName, name);
      if (info.ProcName[0] == '@') info.ProcName[0] = '_';
      info.Detail = dlProcedure;
      return true;
    }
    // For a dotted name, the text up to the first '@' is kept: "Unit.Class.Proc@12" gives
    // "Unit.Class.Proc".
    text = std::string(name.substr(0, name.find('@')));
  } else {
    if (name.size() > 1 && name[1] == '$') return false;
    // Worked example: "@Unit@Class@@Proc$qv" is cut at '$' and loses its leading '@', giving
    // "Unit@Class@@Proc". The first "@@" becomes "@_", which gives "Unit.Class._Proc" after the
    // replace. The parts are then Unit, Class and _Proc.
    text = std::string(name.substr(0, name.find('$')));
    if (!text.empty() && text.back() == '@') text.pop_back();
    if (!text.empty()) text.erase(0, 1);
    const std::size_t twin = text.find("@@");
    if (twin != std::string::npos) text[twin + 1] = '_';
    std::replace(text.begin(), text.end(), '@', '.');
  }
  std::vector<std::string_view> parts;
  Split(text, '.', parts);
  // Only "unit.proc" or "unit.class.proc" is accepted. Any other count returns false before info
  // changes.
  if (parts.size() != 2 && parts.size() != 3) return false;
  TCVLocationInfo::SetName(info.UnitName, std::string(parts[0]) + kBareUnitSuffix);
  info.ClassName.clear();
  if (parts.size() == 3) TCVLocationInfo::SetName(info.ClassName, parts[1]);
  TCVLocationInfo::SetName(info.ProcName, parts.back());
  if (!info.ProcName.empty() && info.ProcName[0] == '@') info.ProcName[0] = '_';
  info.Detail = dlUnit;
  return true;
}

}  // namespace cv
