/*
 * Composes a report's plain text from TReportData and TReportSettings in a fixed order. It writes
 * a version line, the numbered general part and optional inserted sections, then the call-stack,
 * modules, processes, assembler and CPU blocks. Words come from s.Text, but the separators, item
 * numbers and column positions are what LogXml.cpp and ReplaceItemValue read back.
 * TComposedReport.GeneralEnd marks the end of the numbered part; InsertReportSection and
 * ReplaceItemValue rely on it and move it as they change Text.
 */
#include "ExceptionLog/report/log/ReportLayout.h"

#include <algorithm>
#include <cstdio>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/log/LogItem.h"

namespace cv {

namespace {

std::string Dec(long long v) { return std::to_string(v); }

// One item of the general part: its section (1..7), its label text, its ShownFields
// bit and where its value lives.
struct GeneralItem {
  int section;
  TCustomText label;
  int bit;
  // A pointer to the TReportGeneral string that is written as the item's value.
  std::string TReportGeneral::*value;
};

using G = TReportGeneral;
// The order gives the item numbers: each entry is the next item of its section. So "1.3" is
// VersionNumber, "2.7" ExceptionId and "2.8" the count used by CountDuplicate. Entries must stay
// grouped by section, since ReportGeneralText starts a section whenever the section changes.
constexpr GeneralItem kGeneralItems[] = {
    {1, TCustomText::StartDate, 0, &G::StartDate},        {1, TCustomText::NameDescription, 1, &G::NameDescription},
    {1, TCustomText::VersionNumber, 2, &G::VersionNumber},    {1, TCustomText::Parameters, 3, &G::Parameters},
    {1, TCustomText::CompilationDate, 4, &G::CompilationDate},  {1, TCustomText::UpTime, 5, &G::UpTime},
    {2, TCustomText::ExceptionDate, 6, &G::ExceptionDate},    {2, TCustomText::ExceptionAddress, 7, &G::ExceptionAddress},
    {2, TCustomText::ModuleName, 8, &G::ModuleName},       {2, TCustomText::ModuleVersion, 9, &G::ModuleVersion},
    {2, TCustomText::ExceptionType, 10, &G::ExceptionType},   {2, TCustomText::ExceptionMessage, 11, &G::ExceptionMessage},
    {2, TCustomText::ExceptionId, 12, &G::ErrorId},         {2, TCustomText::ExceptionCount, 13, &G::Count},
    {2, TCustomText::ExceptionStatus, 14, &G::Status},          {2, TCustomText::ExceptionNote, 15, &G::Note},
    {3, TCustomText::UserId, 16, &G::UserId},          {3, TCustomText::UserName, 17, &G::UserName},
    {3, TCustomText::UserEmail, 18, &G::UserEmail},
    // Company is written before Privileges although its bit comes after.
    {3, TCustomText::UserCompany, 20, &G::UserCompany},     {3, TCustomText::UserPrivileges, 19, &G::UserPrivileges},
    {4, TCustomText::FormClass, 21, &G::FormClass},       {4, TCustomText::FormText, 22, &G::FormText},
    {4, TCustomText::ControlClass, 23, &G::ControlClass},    {4, TCustomText::ControlText, 24, &G::ControlText},
    {5, TCustomText::ComputerName, 25, &G::ComputerName},    {5, TCustomText::TotalMemory, 26, &G::TotalMemory},
    {5, TCustomText::FreeMemory, 27, &G::FreeMemory},      {5, TCustomText::TotalDisk, 28, &G::TotalDisk},
    {5, TCustomText::FreeDisk, 29, &G::FreeDisk},        {5, TCustomText::SystemUpTime, 30, &G::SystemUpTime},
    {5, TCustomText::Processor, 31, &G::Processor},       {5, TCustomText::DisplayMode, 32, &G::DisplayMode},
    {5, TCustomText::DisplayDpi, 33, &G::DisplayDpi},      {5, TCustomText::VideoCard, 34, &G::VideoCard},
    {5, TCustomText::Printer, 35, &G::Printer},
    {6, TCustomText::OsType, 36, &G::OsType},          {6, TCustomText::OsBuild, 37, &G::OsBuild},
    {6, TCustomText::OsUpdate, 38, &G::OsUpdate},        {6, TCustomText::OsLanguage, 39, &G::OsLanguage},
    {6, TCustomText::OsCharset, 40, &G::OsCharset},
    {7, TCustomText::IpAddress, 41, &G::IpAddress},       {7, TCustomText::Submask, 42, &G::Submask},
    {7, TCustomText::Gateway, 43, &G::Gateway},         {7, TCustomText::Dns1, 44, &G::Dns1},
    {7, TCustomText::Dns2, 45, &G::Dns2},            {7, TCustomText::Dhcp, 46, &G::Dhcp},
};
// Indexed by section number minus one.
constexpr TCustomText kSectionTitles[7] = {TCustomText::ApplicationHeader, TCustomText::ExceptionHeader, TCustomText::UserHeader,
                                   TCustomText::ActiveControlsHeader, TCustomText::ComputerHeader,
                                   TCustomText::OperatingSystemHeader, TCustomText::NetworkHeader};

// A table row: data cells, a full-width text (thread rows), a dashed separator or a
// blank row.
struct Row {
  enum Kind { Data, Span, Separator, Blank } kind = Data;
  std::vector<std::string> cells;
  std::string span;
};

// Writes the common table frame. Rows are laid out in one buffer of fixed-length
// lines filled with spaces and overwritten cell by cell. When zeroPadFirst is set
// the first column's cells are padded with "0" on the left to the column width
// (module handles). The first column of the call-stack and modules tables is at
// least 8 wide (addresses and handles).
std::string WriteTable(const std::string& title, const std::vector<std::string>& headers,
                       const std::vector<Row>& rows, bool zeroPadFirst, bool wideFirst = true) {
  // headers must not be empty, since w[0] is used.
  const std::size_t n = headers.size();
  std::vector<std::size_t> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = headers[i].size();
  if (wideFirst) w[0] = std::max<std::size_t>(w[0], 8);
  std::size_t spanLen = 0;
  for (const Row& r : rows) {
    if (r.kind == Row::Data)
      for (std::size_t i = 0; i < n && i < r.cells.size(); ++i) w[i] = std::max(w[i], r.cells[i].size());
    else if (r.kind == Row::Span)
      spanLen = std::max(spanLen, r.span.size());
  }
  std::size_t sum = 0;
  for (std::size_t x : w) sum += x;
  // A thread text wider than the table widens the last column, so that the frame
  // stays closed and no part of the text is lost.
  const std::size_t inner0 = sum + n - 1;
  // For example, widths 8, 6 and 4 give an inner width of 20, so a thread text of 25 characters
  // adds 5 to the last column.
  if (spanLen > inner0) {
    w[n - 1] += spanLen - inner0;
    sum += spanLen - inner0;
  }
  const std::size_t inner = sum + n - 1;  // between the outer "|"
  const std::size_t rowLen = inner + 2;
  const std::string dashes(rowLen, '-');

  auto fillCells = [&](char* line, const std::vector<std::string>& cells, bool isHeader) {
    line[0] = '|';
    std::size_t pos = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& c = i < cells.size() ? cells[i] : std::string();
      // A handle "400000" in a column 8 wide becomes "00400000"; header cells are never padded.
      if (i == 0 && zeroPadFirst && !isHeader && c.size() < w[0]) {
        std::fill(line + pos, line + pos + (w[0] - c.size()), '0');
        std::copy(c.begin(), c.end(), line + pos + (w[0] - c.size()));
      } else {
        std::copy(c.begin(), c.end(), line + pos);
      }
      pos += w[i];
      line[pos++] = '|';
    }
  };

  const std::size_t lineLen = rowLen + 2;  // with CR LF
  // One line per row plus the header, prefilled with spaces, so short cells and unused columns
  // need no padding.
  std::string body(lineLen * (rows.size() + 1), ' ');
  for (std::size_t r = 0; r <= rows.size(); ++r) {
    char* line = body.data() + r * lineLen;
    line[rowLen] = '\r';
    line[rowLen + 1] = '\n';
    if (r == 0) {
      fillCells(line, headers, true);
      continue;
    }
    const Row& row = rows[r - 1];
    line[0] = '|';
    line[rowLen - 1] = '|';
    switch (row.kind) {
      case Row::Data: fillCells(line, row.cells, false); break;
      // The span fits after the left bar, because the columns were widened to at least its length.
      case Row::Span: std::copy(row.span.begin(), row.span.end(), line + 1); break;
      case Row::Separator: std::fill(line + 1, line + rowLen - 1, '-'); break;
      case Row::Blank: break;
    }
  }
  std::string out;
  out.reserve(title.size() + 3 + 3 * (rowLen + 2) + body.size() + 2);
  out += title;
  out += ":\r\n";
  out += dashes;
  out += "\r\n";
  // The header row goes between the top border and the header separator, which is the shape
  // FindMarkLine looks for.
  out.append(body, 0, lineLen);  // header row
  out += dashes;
  out += "\r\n";
  out.append(body, lineLen, std::string::npos);
  out += dashes;
  // The blank line after the bottom border is what FindTableEnd uses to tell it from inner
  // separators.
  out += "\r\n\r\n";
  return out;
}

// Keeps the title and underline of an omitted table, so TitledBlocks still finds the blocks in the
// same order.
std::string ShortBlock(const std::string& title) {
  const std::string line = title + ":";
  return line + "\r\n" + std::string(line.size(), '-') + "\r\n\r\n";
}

}  // namespace

const TReportThread* FindThread(const TReportData& data, std::uint32_t id) {
  for (const TReportThread& t : data.Threads)
    if (t.ThreadId == id) return &t;
  return nullptr;
}

std::string ModifiedText(const TReportDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.Year), unsigned(t.Month),
                unsigned(t.Day), unsigned(t.Hour), unsigned(t.Minute), unsigned(t.Second));
  return buf;
}

// Detail 4 is always shown, 2 only with option bit 0 and 3 only with bit 1; any other detail is
// never shown.
bool StackEntryShown(std::uint8_t detail, std::uint8_t callStackOptions) {
  switch (detail) {
    case 4: return true;
    case 2: return (callStackOptions & 1u) != 0;
    case 3: return (callStackOptions & 2u) != 0;
    default: return false;
  }
}

std::string ThreadBlockText(const TReportStackEntry& e, const TReportThread* thread,
                            const TReportSettings& s, bool forLog) {
  std::string out;
  if (e.Leak) {
    // The leak type "Data" is replaced by its settings text; other type names are written as they
    // are.
    const std::string type = e.Leak->TypeName == "Data" ? s.Text(TCustomText::LeakData) : e.Leak->TypeName;
    // The "+" and "*" marks are written only in the log form.
    if (forLog) out += '+';
    out += s.Text(TCustomText::LeakCaption) + ": " + s.Text(TCustomText::LeakType) + "=" + type + "; " + s.Text(TCustomText::LeakSize) +
           "=" + Dec(e.Leak->TotalSize) + "; " + s.Text(TCustomText::LeakCount) + "=" + Dec(e.Leak->Count);
    return out;
  }
  if (e.IsPrimaryStack == 0) {
    out += s.Text(TCustomText::CallingThread);
  } else if (e.IsFaultAddress != 0) {
    if (forLog) out += '*';
    out += s.Text(TCustomText::ExceptionThread);
  } else {
    out += s.Text(TCustomText::RunningThread);
  }
  out += ": ";
  const std::string priority =
      thread && thread->Priority ? Dec(*thread->Priority) : std::string("??");
  out += s.Text(TCustomText::ThreadId) + "=" + Dec(e.ThreadId) + "; " + s.Text(TCustomText::ThreadPriority) + "=" + priority;
  const std::string cls = thread ? thread->ClassName : std::string();
  // In the log form the class part is always written, even when empty, so the main-thread mark is
  // always the fourth part.
  if (forLog || !cls.empty()) out += "; " + s.Text(TCustomText::ThreadClass) + "=" + cls;
  if (thread && thread->IsMainThread) out += "; [" + s.Text(TCustomText::MainThread) + "]";
  return out;
}

std::string ReportGeneralText(const TReportData& data, const TReportSettings& s) {
  TLogItem item(0);
  const bool desktop = data.AppKind == TReportAppKind::Desktop;
  int section = 0;
  for (const GeneralItem& g : kGeneralItems) {
    if (g.section != section) {
      section = g.section;
      item.BeginSection(s.Text(kSectionTitles[section - 1]));
    }
    bool shown = s.FieldShown(g.bit);
    if (g.section == 4 && !desktop) shown = false;  // no active controls outside a desktop program
    // Hidden items are still passed on so that they keep their numbers.
    item.AddItem(s.Text(g.label), data.General.*(g.value), shown);
  }
  return item.FormatSections();
}

std::string CallStackTable(const TReportData& data, const TReportSettings& s) {
  std::vector<std::string> headers;
  for (int i = 0; i < 6; ++i) headers.push_back(s.Text(TCustomText::StackAddress, i));
  std::vector<Row> rows;
  const TReportStackEntry* prev = nullptr;
  for (const TReportStackEntry& e : data.Stack) {
    if (!StackEntryShown(e.Detail, s.CallStackOptions)) continue;
    // A thread text starts with the first entry, a change of thread or primary flag, or any entry
    // at the fault address.
    const bool newBlock = prev == nullptr || e.ThreadId != prev->ThreadId ||
                          e.IsPrimaryStack != prev->IsPrimaryStack || e.IsFaultAddress == 1;
    if (newBlock) {
      if (prev != nullptr) {
        rows.push_back(Row{Row::Separator, {}, {}});
        // A blank row before each later primary stack marks a new top-level thread for the XML
        // reader.
        if (e.IsPrimaryStack == 1) rows.push_back(Row{Row::Blank, {}, {}});
      }
      rows.push_back(Row{Row::Span, {}, ThreadBlockText(e, FindThread(data, e.ThreadId), s, true)});
      rows.push_back(Row{Row::Separator, {}, {}});
    }
    Row r;
    r.cells = {Hex8(e.Address), e.ModuleName, e.UnitName, e.ClassName, e.ProcName,
               e.Line != 0 ? Dec(e.Line) + "[" + Dec(e.LineOffset) + "]" : std::string()};
    rows.push_back(std::move(r));
    prev = &e;
  }
  return WriteTable(s.Text(TCustomText::CallStackHeader), headers, rows, false);
}

std::string ModulesTable(const TReportData& data, const TReportSettings& s) {
  // Without ModulesAndProcesses only the title block is written.
  if (!HasBit(s.LogOptions, LogOption::ModulesAndProcesses)) return ShortBlock(s.Text(TCustomText::ModulesHeader));
  std::vector<std::string> headers;
  for (int i = 0; i < 7; ++i) headers.push_back(s.Text(TCustomText::ModuleHandle, i));
  std::vector<Row> rows;
  for (const TReportModule& m : data.Modules) {
    rows.push_back(Row{Row::Data,
                       {HexText(m.Handle, 1), m.Name, m.Description, m.Version, Dec(m.Size), ModifiedText(m.Modified), m.Path},
                       {}});
  }
  return WriteTable(s.Text(TCustomText::ModulesHeader), headers, rows, true);
}

std::string ProcessesTable(const TReportData& data, const TReportSettings& s) {
  if (!HasBit(s.LogOptions, LogOption::ModulesAndProcesses)) return ShortBlock(s.Text(TCustomText::ProcessesHeader));
  std::vector<std::string> headers;
  for (int i = 0; i < 8; ++i) headers.push_back(s.Text(TCustomText::ProcessId, i));
  std::vector<Row> rows;
  for (const TReportProcess& p : data.Processes)
    rows.push_back(Row{Row::Data,
                       {Dec(p.ProcessId), p.Name, p.Description, p.Version, Dec(p.Memory), p.Priority,
                        p.Threads, p.Path},
                       {}});
  // Process IDs are decimal and not zero-padded, and their column has no eight-character minimum.
  return WriteTable(s.Text(TCustomText::ProcessesHeader), headers, rows, false, false);
}

std::string AssemblerBlock(const TReportData& data, const TReportSettings& s) {
  if (!HasBit(s.LogOptions, LogOption::AssemblerAndCpu)) return ShortBlock(s.Text(TCustomText::AssemblerHeader));
  const std::string title = s.Text(TCustomText::AssemblerHeader) + ":";
  std::size_t width = title.size();
  for (const std::string& l : data.Disassembly) width = std::max(width, l.size());
  // The underline is as wide as the widest disassembly line or the title.
  std::string out = title + "\r\n" + std::string(width, '-') + "\r\n";
  for (const std::string& l : data.Disassembly) out += l + "\r\n";
  out += "\r\n";
  return out;
}

std::string CpuBlock(const TReportData& data, const TReportSettings& s) {
  if (!HasBit(s.LogOptions, LogOption::AssemblerAndCpu)) {
    const std::string title = s.Text(TCustomText::CpuRegisters) + ":";
    // Only the title and underline are written, with no "EAX", so the XML reader reads no
    // registers.
    return title + "\r\n" + std::string(title.size(), '-') + "\r\n\r\n";
  }
  const TReportCpu& cpu = data.Cpu;
  auto reg = [&](std::uint32_t TReportRegisters::*r) {
    return cpu.Registers ? Hex8((*cpu.Registers).*r) : std::string("????    ");
  };
  using R = TReportRegisters;
  // 29 dashes is the width of a register line: 5 + 8 + 3 + 5 + 8.
  std::string out = s.Text(TCustomText::CpuRegisters) + ":\r\n" + std::string(29, '-') + "\r\n";
  out += "EAX: " + reg(&R::Eax) + "   EDI: " + reg(&R::Edi) + "\r\n";
  out += "EBX: " + reg(&R::Ebx) + "   ESI: " + reg(&R::Esi) + "\r\n";
  out += "ECX: " + reg(&R::Ecx) + "   ESP: " + reg(&R::Esp) + "\r\n";
  out += "EDX: " + reg(&R::Edx) + "   EIP: " + reg(&R::Eip) + "\r\n\r\n";
  std::string stack = s.Text(TCustomText::CpuStack) + ":";
  // The stack title is padded to 21 characters so the dump title starts at column 22, above the
  // dump addresses.
  if (stack.size() < 21) stack.append(21 - stack.size(), ' ');
  out += stack + s.Text(TCustomText::CpuMemoryDump) + ":\r\n";
  // The 18 dashes cover "address: value" (8 + 2 + 8); the 75 cover the address, ": ", 48 byte
  // characters, a space and 16 characters.
  out += std::string(18, '-') + "   " + std::string(75, '-') + "\r\n";
  // Rows are written only when registers, stack bytes and memory bytes are all present. The loop
  // reads 64 stack bytes and 256 memory bytes.
  if (cpu.Registers && cpu.StackBytes && cpu.MemoryBytes) {
    const std::uint32_t esp = cpu.Registers->Esp;
    for (unsigned n = 0; n < 16; ++n) {
      const std::uint8_t* sv = cpu.StackBytes->data() + 4 * n;
      const std::uint32_t value = ReadLE32(sv);
      // Stack addresses step by 4 from ESP and dump addresses by 16 from the exception address;
      // for example, row 2 shows ESP + 8 and the exception address + 32.
      out += Hex8(esp + 4 * n) + ": " + Hex8(value) + "   " + Hex8(cpu.ExceptionAddress + 16 * n) + ": ";
      const std::uint8_t* mb = cpu.MemoryBytes->data() + 16 * n;
      for (int i = 0; i < 16; ++i) out += HexText(mb[i], 2) + ' ';
      out += ' ';
      // Printable ASCII bytes (32 to 126) are shown as characters and every other byte as ".".
      for (int i = 0; i < 16; ++i) out += (mb[i] >= 32 && mb[i] <= 126) ? char(mb[i]) : '.';
      out += "\r\n";
    }
  }
  return out;
}

void InsertReportSection(TComposedReport& report, std::string_view title,
                         const std::vector<std::pair<std::string, std::string>>& items) {
  if (items.empty()) return;
  // Starting at 7 numbers every inserted item "8.n"; each call starts anew, so every inserted
  // section is section 8.
  TLogItem item(7);
  item.BeginSection(title);
  for (const auto& [label, value] : items) item.AddItem(TrimText(label), TrimText(value), true);
  // The extra CR LF keeps a blank line between this section and whatever follows.
  const std::string text = item.FormatSections() + "\r\n";
  const std::size_t at = std::min(report.GeneralEnd, report.Text.size());
  report.Text.insert(at, text);
  // GeneralEnd moves past the inserted text, so a later insertion follows this one and stays
  // inside the numbered part.
  report.GeneralEnd = at + text.size();
}

void InsertReproduceRequest(TComposedReport& report, const TReportSettings& s, std::string_view text) {
  // The label is empty, so the item is written as "  8.1 : text".
  InsertReportSection(report, s.Text(TCustomText::RequestCaption), {{std::string(), std::string(text)}});
}

bool ReplaceItemValue(TComposedReport& report, std::string_view item, std::string_view value) {
  // For example, item "2.8" gives the key "\r\n  2.8 ", which matches only at the start of a line.
  const std::string key = "\r\n  " + std::string(item) + " ";
  // Only the general part and what was inserted into it hold numbered items.
  const std::size_t limit = std::min(report.GeneralEnd, report.Text.size());
  const std::size_t at = report.Text.find(key);
  if (at == std::string::npos || at >= limit) return false;
  const std::size_t lineEnd = std::min(report.Text.find("\r\n", at + key.size()), report.Text.size());
  // The label's ": " (a line whose empty value lost its blank ends in ":").
  std::size_t colon = report.Text.find(": ", at + key.size());
  if (colon == std::string::npos || colon >= lineEnd) colon = report.Text.rfind(':', lineEnd - 1);
  if (colon == std::string::npos || colon < at + key.size() || colon >= lineEnd) return false;
  std::string single = " " + std::string(value);
  // Line breaks become spaces so the item stays on one line.
  for (char& c : single)
    if (c == '\r' || c == '\n') c = ' ';
  const std::size_t from = colon + 1;
  // The value is replaced from just after the ":" to the end of the line; single starts with the
  // space after the colon.
  report.Text.replace(from, lineEnd - from, single);
  // GeneralEnd shifts by the change in length; replacing " 9" with " 10" moves it by one.
  report.GeneralEnd = report.GeneralEnd + single.size() - (lineEnd - from);
  return true;
}

TComposedReport ComposeReport(const TReportData& data, const TReportSettings& s) {
  TComposedReport r;
  r.Text.reserve(16384);
  r.Text += kReportVersionLine;
  r.Text += "\r\n\r\n";
  r.Text += ReportGeneralText(data, s);
  // GeneralEnd is set after the blank line, so inserted sections land between it and the
  // call-stack table.
  r.Text += "\r\n";
  r.GeneralEnd = r.Text.size();
  // Custom data is inserted only when there is some and its ShownFields bit is set.
  if (!data.CustomData.empty() && s.FieldShown(ShownField::CustomData))
    InsertReportSection(r, s.Text(TCustomText::CustomInformationHeader), data.CustomData);
  r.Text += CallStackTable(data, s);
  r.Text += ModulesTable(data, s);
  r.Text += ProcessesTable(data, s);
  r.Text += AssemblerBlock(data, s);
  r.Text += CpuBlock(data, s);
  return r;
}

}  // namespace cv
