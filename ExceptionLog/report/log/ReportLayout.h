// The text layout of one bug report. The gatherers (exception manager, stack
// tracer, snapshots, system information, disassembler) fill a TReportData with
// plain values; ComposeReport arranges them into the numbered sections and the
// tables that the log file stores, the dialogs show and the delivery sends.
// Portable: no platform calls; the few options and the custom texts come in
// through TReportSettings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ExceptionLog/base/Text.h"  // TrimText
#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cv {

// The first line of every report: the product word, a blank and the version.
inline constexpr std::string_view kReportVersionLine = "Corvane 6.0.4";


// What the layout needs from the options.
struct TReportSettings {
  std::uint64_t ShownFields = (std::uint64_t{1} << 48) - 1;  // 48 bits, bit n = field n
  std::uint8_t LogOptions = 0x30;        // bit 4 modules/processes, bit 5 assembler/CPU
  std::uint8_t CallStackOptions = 0x0F;  // bit 0 detail 2, bit 1 detail 3 entries shown
  // The custom text of an index, %NAME% already expanded.
  std::function<std::string(int)> CustomText;

  // A title or label; offset counts on from text (the columns of a table).
  std::string Text(TCustomText text, int offset = 0) const {
    return CustomText ? CustomText(static_cast<int>(text) + offset) : std::string();
  }
  bool FieldShown(int bit) const { return bit >= 0 && bit < 64 && ((ShownFields >> bit) & 1u) != 0; }
};

enum class TReportAppKind : std::uint8_t { Desktop, Console, WebServer };

// The values of the general sections 1 to 7 (one text per item, already formatted
// by their gatherers).
struct TReportGeneral {
  // 1 Application
  std::string StartDate, NameDescription, VersionNumber, Parameters, CompilationDate, UpTime;
  // 2 Exception
  std::string ExceptionDate, ExceptionAddress, ModuleName, ModuleVersion, ExceptionType,
      ExceptionMessage, ErrorId;
  std::string Count = "1", Status = "New", Note;
  // 3 User
  std::string UserId, UserName, UserEmail, UserCompany, UserPrivileges;
  // 4 Active Controls (written only in a desktop application)
  std::string FormClass, FormText, ControlClass, ControlText;
  // 5 Computer
  std::string ComputerName, TotalMemory, FreeMemory, TotalDisk, FreeDisk, SystemUpTime,
      Processor, DisplayMode, DisplayDpi, VideoCard, Printer;
  // 6 Operating System
  std::string OsType, OsBuild, OsUpdate, OsLanguage, OsCharset;
  // 7 Network
  std::string IpAddress, Submask, Gateway, Dns1, Dns2, Dhcp;
};

// A leaked block group: the entries of its allocation stack carry it.
struct TReportLeak {
  std::string TypeName;  // "Data" is shown as custom text 106
  std::int32_t TotalSize = 0;
  std::int32_t Count = 0;
};

// One call-stack entry (the fields of a resolved location that the report shows).
struct TReportStackEntry {
  std::uint8_t Detail = 0;  // 0..4; see TReportSettings::CallStackOptions
  std::uint32_t ThreadId = 0;
  std::uint8_t IsPrimaryStack = 1;
  std::uint8_t IsFaultAddress = 0;
  std::uint32_t Address = 0;
  std::string ModuleName;  // file name without folder; empty outside any module
  std::string UnitName, ClassName, ProcName;
  std::int32_t Line = 0;
  std::int32_t LineOffset = 0;
  std::optional<TReportLeak> Leak;  // set on every entry of a memory-leak stack
};

// What the report says about a thread in its thread row.
struct TReportThread {
  std::uint32_t ThreadId = 0;
  std::optional<std::int32_t> Priority;  // none: "??"
  std::string ClassName;                  // the thread object's class, may be empty
  bool IsMainThread = false;
};

struct TReportDateTime {
  std::uint16_t Year = 0;
  std::uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

struct TReportModule {
  std::uint32_t Handle = 0;
  std::string Name, Description, Version;
  std::uint32_t Size = 0;
  TReportDateTime Modified;
  std::string Path;  // the folder
};

struct TReportProcess {
  std::uint32_t ProcessId = 0;
  std::string Name, Description, Version;
  std::uint32_t Memory = 0;
  std::string Priority;  // the priority class name
  std::string Threads;   // the thread count text
  std::string Path;      // the folder
};

struct TReportRegisters {
  std::uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0, Esi = 0, Edi = 0, Esp = 0, Eip = 0;
};

// The CPU block. The dump lines are written only when both memory areas were
// readable when the gatherer copied them.
struct TReportCpu {
  std::optional<TReportRegisters> Registers;        // none: "????    "
  std::uint32_t ExceptionAddress = 0;
  std::optional<std::array<std::uint8_t, 64>> StackBytes;    // 64 bytes at ESP
  std::optional<std::array<std::uint8_t, 256>> MemoryBytes;  // 256 bytes at the address
};

struct TReportData {
  TReportAppKind AppKind = TReportAppKind::Desktop;
  TReportGeneral General;
  // name=value pairs returned by the custom-data request; written when not empty
  // and ShownFields bit 47 is set.
  std::vector<std::pair<std::string, std::string>> CustomData;
  std::vector<TReportStackEntry> Stack;
  std::vector<TReportThread> Threads;
  std::vector<TReportModule> Modules;
  std::vector<TReportProcess> Processes;
  std::vector<std::string> Disassembly;
  TReportCpu Cpu;
};

// A composed report and where its general part ends: sections inserted later go
// there, in front of the call-stack table.
struct TComposedReport {
  std::string Text;
  std::size_t GeneralEnd = 0;
};

TComposedReport ComposeReport(const TReportData& data, const TReportSettings& settings);

// Inserts a one-section text (section number 8) at the end of the general part and
// moves the end behind it. Items are (label, value) pairs; labels and values are
// trimmed. Nothing is inserted without items.
void InsertReportSection(TComposedReport& report, std::string_view title,
                         const std::vector<std::pair<std::string, std::string>>& items);

// The reproduce request typed by the user: a "Request" section with one item
// without label, holding the trimmed text.
void InsertReproduceRequest(TComposedReport& report, const TReportSettings& settings,
                            std::string_view text);

// Replaces the value of a numbered item of the general part ("3.3": what follows the
// first ": " after "\r\n  3.3 " up to the end of that line) and keeps the general
// part's end in step. Line breaks in value become spaces. False when the report has
// no such item (it is hidden), and then nothing changes.
bool ReplaceItemValue(TComposedReport& report, std::string_view item, std::string_view value);

// The parts of the layout, for the dialogs and the tests.
std::string ReportGeneralText(const TReportData& data, const TReportSettings& settings);
std::string CallStackTable(const TReportData& data, const TReportSettings& settings);
std::string ModulesTable(const TReportData& data, const TReportSettings& settings);
std::string ProcessesTable(const TReportData& data, const TReportSettings& settings);
std::string AssemblerBlock(const TReportData& data, const TReportSettings& settings);
std::string CpuBlock(const TReportData& data, const TReportSettings& settings);

// The thread row of a thread id, or null.
const TReportThread* FindThread(const TReportData& data, std::uint32_t id);
// A module's modified time as "yyyy-mm-dd hh:nn:ss".
std::string ModifiedText(const TReportDateTime& t);

// Whether CallStackOptions shows an entry of this detail level.
bool StackEntryShown(std::uint8_t detail, std::uint8_t callStackOptions);

// The thread text of the entry's block. forLog adds the "*"/"+" marks and always
// writes the class part; the dialog form leaves both out when they are empty.
std::string ThreadBlockText(const TReportStackEntry& entry, const TReportThread* thread,
                            const TReportSettings& settings, bool forLog = true);

}  // namespace cv
