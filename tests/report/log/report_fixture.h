// Fixed values for whole reports: the default wording of the texts the report uses
// and one report that has every part (two threads with a calling-thread block, a
// leak block, modules, processes, assembler and CPU with its dump).
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ExceptionLog/report/log/ReportLayout.h"

namespace cvtest {

// The default custom texts the report reads (the options' defaults; a test of the
// options adapter checks that both agree).
inline std::string DefaultText(int index) {
  // Keys are custom-text indices. The same word appears under several indices (ID, Name, Type,
  // Class) because each section or column has its own index, so a test can retitle one place only.
  static const std::map<int, std::string> texts = {
      {8, "Call Stack Information"}, {10, "Modules Information"}, {12, "Processes Information"},
      {14, "Assembler Information"}, {37, "Application"}, {38, "Start Date"}, {39, "Name/Description"},
      {40, "Version Number"}, {41, "Parameters"}, {42, "Compilation Date"}, {43, "Up Time"},
      {44, "Exception"}, {45, "Date"}, {46, "Address"}, {47, "Module Name"}, {48, "Module Version"},
      {49, "Type"}, {50, "Message"}, {51, "ID"}, {52, "Count"}, {53, "Status"}, {54, "Note"},
      {55, "User"}, {56, "ID"}, {57, "Name"}, {58, "Email"}, {59, "Company"}, {60, "Privileges"},
      {61, "Active Controls"}, {62, "Form Class"}, {63, "Form Text"}, {64, "Control Class"},
      {65, "Control Text"}, {66, "Computer"}, {67, "Name"}, {68, "Total Memory"}, {69, "Free Memory"},
      {70, "Total Disk"}, {71, "Free Disk"}, {72, "System Up Time"}, {73, "Processor"},
      {74, "Display Mode"}, {75, "Display DPI"}, {76, "Video Card"}, {77, "Printer"},
      {78, "Operating System"}, {79, "Type"}, {80, "Build #"}, {81, "Update"}, {82, "Language"},
      {83, "Charset"}, {84, "Network"}, {85, "IP Address"}, {86, "Submask"}, {87, "Gateway"},
      {88, "DNS 1"}, {89, "DNS 2"}, {90, "DHCP"}, {91, "Custom Information"}, {92, "Address"},
      {93, "Module"}, {94, "Unit"}, {95, "Class"}, {96, "Procedure/Method"}, {97, "Line"},
      {98, "Main"}, {99, "Exception Thread"}, {100, "Running Thread"}, {101, "Calling Thread"},
      {102, "ID"}, {103, "Priority"}, {104, "Class"}, {105, "Memory Leak"}, {106, "Data"},
      {107, "Type"}, {108, "Total size"}, {109, "Count"}, {123, "Request"}, {126, "Handle"},
      {127, "Name"}, {128, "Description"}, {129, "Version"}, {130, "Size"}, {131, "Modified"},
      {132, "Path"}, {133, "ID"}, {134, "Name"}, {135, "Description"}, {136, "Version"},
      {137, "Memory"}, {138, "Priority"}, {139, "Threads"}, {140, "Path"}, {141, "Registers"},
      {142, "Stack"}, {143, "Memory Dump"}};
  // An index missing from the map gives an empty string, so a label asked for outside this set
  // prints blank.
  const auto it = texts.find(index);
  return it == texts.end() ? std::string() : it->second;
}

// Other fields keep their default values. Tests copy these settings and then change ShownFields,
// LogOptions or CustomText.
inline cv::TReportSettings DefaultSettings() {
  cv::TReportSettings s;
  s.CustomText = DefaultText;
  return s;
}

inline cv::TReportStackEntry Entry(std::uint32_t thread, std::uint8_t primary, std::uint8_t fault,
                                   std::uint8_t detail, std::uint32_t address, std::string module,
                                   std::string unit, std::string cls, std::string proc, int line,
                                   int offset) {
  cv::TReportStackEntry e;
  e.ThreadId = thread;
  e.IsPrimaryStack = primary;
  e.IsFaultAddress = fault;
  e.Detail = detail;
  e.Address = address;
  e.ModuleName = std::move(module);
  e.UnitName = std::move(unit);
  e.ClassName = std::move(cls);
  e.ProcName = std::move(proc);
  e.Line = line;
  e.LineOffset = offset;
  return e;
}

inline cv::TReportData GoldenReportData() {
  cv::TReportData d;
  cv::TReportGeneral& g = d.General;
  g.StartDate = "Sat, 12 Dec 2026 09:14:03";
  g.NameDescription = "Kalo.exe - Format tester";
  g.VersionNumber = "1.2.0.7";
  g.Parameters = "/printer \"Office Laser\"";
  g.CompilationDate = "Tue, 1 Dec 2026 18:00:00";
  g.UpTime = "1 minute, 12 seconds";
  g.ExceptionDate = "Sat, 12 Dec 2026 09:15:15";
  g.ExceptionAddress = "00401A2C";
  g.ModuleName = "Kalo.exe";
  g.ModuleVersion = "1.2.0.7";
  g.ExceptionType = "EAccessViolation";
  // Several lines, one of them empty and one with ": " inside.
  g.ExceptionMessage = "Access violation at address 00401A2C in module 'Kalo.exe'.\r\n\r\nRead of address: 00000000";
  g.ErrorId = "5C1E";
  g.UserId = "anna";
  g.UserName = "Anna Berg";
  g.UserEmail = "anna@example.org";
  g.UserCompany = "Berg & Sons <Print>";
  g.UserPrivileges = "SeShutdownPrivilege";
  g.FormClass = "TForm1";
  g.FormText = "Format tester";
  g.ControlClass = "TButton";
  g.ControlText = "Choose a printer";
  g.ComputerName = "PRINTROOM-07";
  g.TotalMemory = "2047 Mb";
  g.FreeMemory = "1210 Mb";
  g.TotalDisk = "40.00 Gb";
  g.FreeDisk = "12.34 Gb";
  g.SystemUpTime = "3 hours, 2 minutes";
  g.Processor = "Intel(R) Core(TM) i5 CPU";
  g.DisplayMode = "1280 x 1024, 32 bit";
  g.DisplayDpi = "96";
  g.VideoCard = "Wine virtual display (driver 1.0)";
  g.Printer = "Office Laser (driver 6.1)";
  g.OsType = "Microsoft Windows 7";
  g.OsBuild = "7601";
  g.OsUpdate = "Service Pack 1";
  g.OsLanguage = "English";
  g.OsCharset = "1252 - ANSI";
  g.IpAddress = "192.168.010.017";
  g.Submask = "255.255.255.000";
  g.Gateway = "192.168.010.001";
  g.Dns1 = "192.168.010.001";
  // DNS 2 is the one empty general value.
  g.Dns2 = "";
  g.Dhcp = "ON";

  // Both pairs have padding or markup: the first is printed trimmed as item 8.1, and the second
  // carries angle brackets and "=".
  d.CustomData = {{" Printer queue ", " 3 jobs "}, {"Last format", "<FORMAT=A4>"}};

  // The exception thread (a worker), its calling-thread copy, the main thread and a leak.
  d.Stack = {
      Entry(2040, 1, 1, 4, 0x00401A2C, "Kalo.exe", "PaperList.cpp", "TPaperList", "ReadNames", 212, 9),
      Entry(2040, 1, 0, 1, 0x7C80B729, "kernel32.dll", "", "", "", 0, 0),  // module only: not shown
      Entry(2040, 1, 0, 4, 0x00401B10, "Kalo.exe", "PaperList.cpp", "TPaperList", "Refresh", 180, 3),
      Entry(2040, 1, 0, 2, 0x0040C004, "Kalo.exe", "", "", "@PrintThread@Execute", 0, 0),
      Entry(2040, 0, 0, 4, 0x00402200, "Kalo.exe", "MainForm.cpp", "TForm1", "ChooseClick", 57, 12),
      Entry(2040, 0, 0, 3, 0x00402310, "Kalo.exe", "MainForm.cpp", "TForm1", "StartWorker", 0, 0),
      Entry(1234, 1, 0, 4, 0x00403000, "Kalo.exe", "Runtime.cpp", "Application", "Run", 301, 20),
      Entry(1234, 1, 0, 4, 0x00403100, "Kalo.exe", "Kalo.cpp", "", "WinMain", 14, 2),
      Entry(0, 1, 1, 4, 0x00404000, "Kalo.exe", "Printers.cpp", "TPrinterCache", "Add", 88, 4),
  };
  // Leak type "Data" is printed as custom text 106, so a translation changes it.
  d.Stack.back().Leak = cv::TReportLeak{"Data", 1536, 12};
  d.Threads = {{2040, 2, "TPrintThread", false}, {1234, std::nullopt, "", true}};

  cv::TReportModule kalo;
  kalo.Handle = 0x00400000;
  kalo.Name = "Kalo.exe";
  kalo.Description = "Format tester";
  kalo.Version = "1.2.0.7";
  kalo.Size = 1843200;
  // The fields are year, month, day, hour, minute and second, printed as yyyy-mm-dd hh:mm:ss in
  // the modules table.
  kalo.Modified = {2026, 12, 1, 18, 0, 2};
  kalo.Path = "C:\\Program Files\\Kalo\\";
  cv::TReportModule k32;
  k32.Handle = 0x7C800000;
  k32.Name = "kernel32.dll";
  k32.Description = "Windows NT BASE API Client DLL";
  k32.Version = "6.1.7601.17514";
  k32.Size = 1114112;
  k32.Modified = {2010, 11, 20, 12, 21, 4};
  k32.Path = "C:\\windows\\system32\\";
  d.Modules = {kalo, k32};
  d.Processes = {{8, "explorer.exe", "Windows Explorer", "6.1.7601.17514", 41287680, "Normal", "27",
                  "C:\\windows\\"},
                 {2600, "Kalo.exe", "Format tester", "1.2.0.7", 5296128, "Normal", "3",
                  "C:\\Program Files\\Kalo\\"}};
  d.Disassembly = {
      "; PaperList.TPaperList.ReadNames (Line=212)",
      "; -----------------------------------------",
      "00401A26  mov eax, [ebp-$08]",
      "00401A29  mov edx, [eax+$04]",
      "00401A2C  mov ecx, [edx]  ; <-- EXCEPTION",
      "00401A2E  call PaperList.TPaperList.Add (Line=230)",
  };
  cv::TReportRegisters r;
  r.Eax = 0x00B21F40;
  r.Ebx = 0x00000001;
  r.Ecx = 0x0012F5A8;
  r.Edx = 0x00000000;
  r.Esi = 0x00B21F40;
  r.Edi = 0x0012F6C4;
  // ESP is the address printed at the start of the first dump row.
  r.Esp = 0x0012F59C;
  r.Eip = 0x00401A2C;
  d.Cpu.Registers = r;
  // This equals Eip here, and that value appears as the memory-dump address in the first dump row.
  d.Cpu.ExceptionAddress = 0x00401A2C;
  std::array<std::uint8_t, 64> stack{};
  // Bytes 0x10 + 3i: the first four, 10 13 16 19, read little-endian as the word 19161310. The
  // largest value, 0x10 + 189, still fits in a byte.
  for (std::size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<std::uint8_t>(0x10 + 3 * i);
  std::array<std::uint8_t, 256> mem{};
  // Bytes i*7 + 0x20 wrap modulo 256. The first row runs 20 27 2E up to 89, where 0x7B prints as
  // '{' and 0x82 and 0x89 as '.'.
  for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<std::uint8_t>(i * 7 + 0x20);
  d.Cpu.StackBytes = stack;
  d.Cpu.MemoryBytes = mem;
  return d;
}

// The file is read in binary mode so CRLF line ends reach the comparison unchanged. A file that
// cannot be opened yields an empty string.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncation replaces the whole golden file, and binary mode writes the CRLF ends as they are.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace cvtest
