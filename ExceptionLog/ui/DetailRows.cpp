/*
 * Turns the report's call stack, module and process lists into the detail pages' rows, and packs a
 * call-stack row's fields into the fixed record sent to a development tool. CallStackRows walks
 * the stack once and keeps the last shown entry, so it can tell where a thread block, with its
 * header row, begins. ModuleIcon picks module and program icons from the file extension. The
 * record is built field by field at fixed byte offsets on a zeroed array.
 */
#include "ExceptionLog/ui/DetailRows.h"

#include <cctype>
#include <cstring>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

// FileExtensionStart gives where the extension begins, and the compare ignores case, so "CORE.BPL"
// matches ".bpl".
bool HasExtension(std::string_view fileName, std::string_view extension) {
  return EqualNoCase(fileName.substr(FileExtensionStart(fileName)), extension);
}

bool IsProgram(std::string_view fileName) { return HasExtension(fileName, ".exe"); }

// Each text field is 90 bytes wide from offset. Copying at most 89 bytes keeps the field's last
// byte as the zero of the zeroed record, and longer text is cut.
void PutText(TSourceLocationRecord& record, std::size_t offset, const std::string& text) {
  // 90 bytes: at most 89 characters and the terminating zero (already zero).
  const std::string t = TrimText(text);
  std::memcpy(record.data() + offset, t.data(), std::min<std::size_t>(t.size(), 89));
}

}  // namespace

int ModuleIcon(std::string_view fileName) {
  if (HasExtension(fileName, ".bpl") || HasExtension(fileName, ".dpl")) return riPackage;
  if (IsProgram(fileName)) return riProgram;
  return riLibrary;
}

std::vector<TDetailRow> CallStackRows(const TReportData& data, const TReportSettings& s) {
  std::vector<TDetailRow> rows;
  const TReportStackEntry* prev = nullptr;
  for (const TReportStackEntry& e : data.Stack) {
    // A hidden entry never becomes prev, so a block boundary is always judged against the last
    // shown entry.
    if (!StackEntryShown(e.Detail, s.CallStackOptions)) continue;
    // Known only to its unit inside the program itself: the line is what matters.
    if (e.Detail == 3 && IsProgram(e.ModuleName)) continue;
    // A block starts on the first shown entry, on a change of thread or of primary stack, and at
    // every fault-address entry, even within one thread.
    const bool newBlock = prev == nullptr || e.ThreadId != prev->ThreadId || e.IsPrimaryStack != prev->IsPrimaryStack ||
                          e.IsFaultAddress == 1;
    if (newBlock) {
      // Only a later primary block gets a blank separator row; the first header and non-primary
      // blocks follow directly.
      if (prev != nullptr && e.IsPrimaryStack == 1) rows.push_back(TDetailRow{});
      TDetailRow header;
      header.IsHeader = true;
      header.Title = ThreadBlockText(e, FindThread(data, e.ThreadId), s, false);
      // For example, a primary entry at the fault address gives 1 + 2 × 1 = 3.
      header.HeaderFlags = static_cast<std::uint8_t>(e.IsPrimaryStack + 2 * e.IsFaultAddress);
      rows.push_back(std::move(header));
    }
    TDetailRow r;
    r.Cells = {Hex8(e.Address), e.ModuleName, e.UnitName, e.ClassName, e.ProcName,
               e.Line != 0 ? std::to_string(e.Line) + "[" + std::to_string(e.LineOffset) + "]" : std::string()};
    // An entry of detail 4 takes the source-unit icon; any other takes its module's icon.
    r.Icon = e.Detail == 4 ? riSourceUnit : ModuleIcon(e.ModuleName);
    r.Address = e.Address;
    rows.push_back(std::move(r));
    prev = &e;
  }
  return rows;
}

std::vector<TDetailRow> ModuleRows(const TReportData& data) {
  std::vector<TDetailRow> rows;
  for (const TReportModule& m : data.Modules) {
    TDetailRow r;
    // Column order: Handle, Name, Description, Version, Size, Modified, Path.
    r.Cells = {Hex8(m.Handle), m.Name, m.Description, m.Version, std::to_string(m.Size), ModifiedText(m.Modified),
               m.Path};
    r.Icon = ModuleIcon(m.Name);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<TDetailRow> ProcessRows(const TReportData& data) {
  std::vector<TDetailRow> rows;
  for (const TReportProcess& p : data.Processes) {
    TDetailRow r;
    r.Cells = {std::to_string(p.ProcessId), p.Name, p.Description, p.Version, std::to_string(p.Memory), p.Priority,
               p.Threads, p.Path};
    r.Icon = riProgram;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The four texts sit at 0, 90, 180 and 270, then four little-endian 32-bit values at 360, 364, 368
// and 372, 376 bytes in all.
TSourceLocationRecord BuildSourceLocationRecord(const TSourceLocation& l) {
  TSourceLocationRecord record{};
  PutText(record, 0, l.ModuleFile);
  PutText(record, 90, l.Unit);
  PutText(record, 180, l.Class);
  PutText(record, 270, l.Procedure);
  // The line: the leading decimal digits of the cell; the offset: the digits after
  // "[" up to the first non-digit, -1 without them. Values past 32 bits saturate.
  const auto digits = [](std::string_view text, std::size_t at, std::int64_t absent) {
    std::int64_t v = 0;
    std::size_t i = at;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      v = std::min<std::int64_t>(v * 10 + (text[i] - '0'), 0x7FFFFFFF);
      ++i;
    }
    return i == at ? absent : v;
  };
  const std::string cell = TrimText(l.LineCell);
  const std::int64_t line = digits(cell, 0, 0);
  const std::size_t bracket = cell.find('[');
  const std::int64_t offset = bracket == std::string::npos ? -1 : digits(cell, bracket + 1, -1);
  WriteLE32(record.data() + 360, static_cast<std::uint32_t>(line));
  WriteLE32(record.data() + 364, static_cast<std::uint32_t>(static_cast<std::int32_t>(offset)));
  WriteLE32(record.data() + 368, l.ModuleValue1);
  WriteLE32(record.data() + 372, l.ModuleValue2);
  return record;
}

}  // namespace cv
