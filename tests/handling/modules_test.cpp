// The modules, processes and system facts in the report of a real fault: the test
// host loads DLLs with and without version resources, starts two children and faults
// inside a DLL; the stored report (read through TLogFile, and as XML) must match what
// the live system says when it is asked by another route. Where Wine answers empty or
// wrong, the test writes the registry values a real system has, or checks the form.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#include <winspool.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/report/log/LogFile.h"
#include "tests/handling/host_run.h"

namespace {

using namespace host_run;

// Trims only spaces. A text of nothing but spaces gives an empty string.
std::string Trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  const std::size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The data rows of the table titled `title` in report, each split at "|" and trimmed.
std::vector<std::vector<std::string>> TableRows(const std::string& report, const std::string& title) {
  // A table is a "title:" line followed by '-' rule lines and '|' rows. Rows before the second
  // rule are the column titles. The first line that is empty or starts with anything else ends the
  // table.
  std::vector<std::vector<std::string>> rows;
  const std::size_t start = report.find(title + ":");
  if (start == std::string::npos) return rows;
  std::istringstream in(report.substr(start));
  std::string line;
  // Discards the title line itself.
  std::getline(in, line);
  int rules = 0;
  while (std::getline(in, line)) {
    // Reports may use CRLF line ends, so a trailing CR is dropped before the checks.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line[0] != '|' && line[0] != '-')) break;
    if (line[0] == '-') {
      ++rules;
      continue;
    }
    if (rules < 2) continue;  // the column titles
    std::vector<std::string> cells;
    // Drops the outer '|' at each end before splitting, so "| 00400000 | a.exe |" gives
    // {"00400000", "a.exe"}.
    for (const std::string& c : Fields(line.substr(1, line.size() - 2))) cells.push_back(Trimmed(c));
    rows.push_back(cells);
  }
  return rows;
}

// Matches column 1, the name, ignoring case. The returned pointer points into rows, which must
// outlive it.
const std::vector<std::string>* RowNamed(const std::vector<std::vector<std::string>>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.size() > 1 && cv::EqualNoCase(r[1], name)) return &r;
  return nullptr;
}

// The file facts as a report writes them, asked by the test itself.
struct TFileSeen {
  std::string Size, Modified;
};

// Fields stay empty when the file's attributes cannot be read, so a missing file fails the
// comparisons.
TFileSeen FileSeen(const std::string& path) {
  TFileSeen seen;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return seen;
  // Only the low 32 bits of the size are used.
  seen.Size = std::to_string(data.nFileSizeLow);
  FILETIME local;
  SYSTEMTIME t;
  // The time is converted to local time before formatting.
  FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
  FileTimeToSystemTime(&local, &t);
  char buf[32];
  // The seconds are rounded down to even, so 10:20:31 reads 10:20:30, and the comparison works at
  // two-second granularity.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond & ~1u);
  seen.Modified = buf;
  return seen;
}

// Item values carry padding, so they are trimmed before comparison.
std::string Item(cv::TLogFile& log, const std::string& item, int index) { return Trimmed(log.GetItemValue(item, index)); }

// ---------------------------------------------------------------- the modules run

struct TModulesRun {
  TRun Run;
  std::unique_ptr<cv::TLogFile> Log;
  std::string Folder;
  // Ids in the host's trace order, so index 2 is always the plain DLL's handle.
  std::vector<std::string> Dlls;      // handles: described, zero, plain, freed
  std::vector<std::string> Children;  // raised, closed, host
};

// One run for the tests below (the host starts children and faults twice).
const TModulesRun& ModulesRun() {
  // Built once, on first use, so every test shares one host run and one log. The object is never
  // freed, which keeps the log open until the process ends.
  static TModulesRun* run = [] {
    auto* r = new TModulesRun();
    r->Run = RunHost("modules", "modules");
    r->Folder = r->Run.Folder;
    // The fields after the label of the trace line that starts so.
    const auto after = [r](const std::string& label) {
      const auto lines = Starting(r->Run.Trace, label);
      if (lines.empty()) return std::vector<std::string>();
      const std::vector<std::string> fields = Fields(lines[0]);
      return std::vector<std::string>(fields.begin() + 1, fields.end());
    };
    r->Dlls = after("dlls|");
    r->Children = after("children|");
    // The log is opened from the run folder, where the host writes corvane_host_modules.cvf.
    r->Log = std::make_unique<cv::TLogFile>(r->Folder + "\\corvane_host_modules.cvf", true);
    return r;
  }();
  return *run;
}

// A folder as the system writes it ("Z:\\work\\...").
std::string FullPath(const std::string& path) {
  // GetFullPathNameA returns 0 on failure, or a size of MAX_PATH or more when the buffer is too
  // small. Both cases give an empty string.
  char full[MAX_PATH] = {};
  const DWORD n = GetFullPathNameA(WindowsPath(path).c_str(), MAX_PATH, full, nullptr);
  return std::string(full, n < MAX_PATH ? n : 0);
}

std::string HostDir() { return FullPath(CV_HOST_DIR); }

TEST(Modules, TheModulesTableShowsEveryLoadedDllWithItsFileFacts) {
  const TModulesRun& m = ModulesRun();
  // On failure, the host's trace file is printed to show how far it got.
  ASSERT_EQ(m.Run.ExitCode, 0u) << ReadText(m.Folder + "\\trace.txt");
  ASSERT_EQ(m.Log->ReportCount(), 2) << m.Run.Log;
  ASSERT_EQ(m.Dlls.size(), 4u);
  const std::string report = m.Log->Report(0);
  const auto rows = TableRows(report, "Modules Information");
  // Columns are handle, name, description, version, size, modified and folder.
  ASSERT_GT(rows.size(), 5u) << report;

  // Sorted by handle, each handle zero-padded to the column.
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(std::stoul(rows[i - 1][0], nullptr, 16), std::stoul(rows[i][0], nullptr, 16)) << rows[i][1];

  const struct {
    const char* Name;
    std::size_t Dll;
    const char* Description;
    const char* Version;
  } dlls[] = {
      {"corvane_fixture_described.dll", 0, "Fixture & <tags> \xE9t\xE9", "1.2.3.4"},
      {"corvane_fixture_zero.dll", 1, "Zero version fixture", ""},
      {"corvane_fixture_plain.dll", 2, "", ""},
  };
  for (const auto& d : dlls) {
    SCOPED_TRACE(d.Name);
    const auto* row = RowNamed(rows, d.Name);
    ASSERT_NE(row, nullptr) << report;
    ASSERT_EQ(row->size(), 7u);
    // The plain DLL is a copy made in the run folder; the others are loaded from the host's
    // folder.
    const std::string folder = d.Dll == 2 ? FullPath(m.Folder) : HostDir();  // the plain one is a copy
    const TFileSeen seen = FileSeen(folder + "\\" + d.Name);
    // The handle must match the one the host traced for this DLL.
    EXPECT_EQ((*row)[0], m.Dlls[d.Dll]);
    EXPECT_EQ((*row)[2], d.Description);
    EXPECT_EQ((*row)[3], d.Version);
    EXPECT_EQ((*row)[4], seen.Size);
    // The plain DLL's file time is moved by the host before the second fault, so its first-report
    // time is not compared against the file.
    if (d.Dll != 2) {
      EXPECT_EQ((*row)[5], seen.Modified);  // the plain one's time moves later
    }
    // The folder column ends with a backslash and is compared ignoring case.
    EXPECT_TRUE(cv::EqualNoCase((*row)[6], folder + "\\")) << (*row)[6];
  }
  EXPECT_EQ(RowNamed(rows, "corvane_fixture_freed.dll"), nullptr) << "freed before the fault";
  EXPECT_NE(RowNamed(rows, "corvane_host_modules.exe"), nullptr);
  EXPECT_NE(RowNamed(rows, "kernel32.dll"), nullptr);

  // The exception's module items name the DLL.
  EXPECT_EQ(Item(*m.Log, "2.3", 0), "corvane_fixture_described.dll - (Fixture & <tags> \xE9t\xE9)");
  EXPECT_EQ(Item(*m.Log, "2.4", 0), "1.2.3.4");

  // The XML escapes the description.
  const std::string xml = m.Log->XmlText();
  // Markup and high characters become numeric references: & as &#038;, < as &#060;, > as &#062;,
  // and the high byte as &#233;.
  EXPECT_NE(xml.find("Description=\"Fixture &#038; &#060;tags&#062; &#233;t&#233;\""), std::string::npos)
      << xml.substr(0, 4000);
}

TEST(Modules, TheProcessesTableListsWhatMayBeOpened) {
  const TModulesRun& m = ModulesRun();
  ASSERT_EQ(m.Children.size(), 3u);
  // Processes table columns: 0 is the id, 1 the name, 4 the working set, 5 the priority, 6 the
  // thread count and 7 the folder.
  const auto rows = TableRows(m.Log->Report(0), "Processes Information");
  ASSERT_FALSE(rows.empty());
  std::map<std::string, std::vector<std::string>> byId;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 8u);
    // Keyed by id, so rows can be found for the ids the host traced.
    byId[r[0]] = r;
  }
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(std::stoul(rows[i - 1][0]), std::stoul(rows[i][0])) << "sorted by id";

  // The host and its first child, with paths; the child raised and with 3 threads more.
  for (const std::string& id : {m.Children[2], m.Children[0]}) {
    ASSERT_TRUE(byId.count(id)) << id;
    EXPECT_EQ(byId[id][1], "corvane_host_modules.exe");
    EXPECT_TRUE(cv::EqualNoCase(byId[id][7], HostDir() + "\\")) << byId[id][7];
    EXPECT_NE(byId[id][4], "0") << "its working set";
  }
  EXPECT_EQ(byId[m.Children[0]][5], "Above-Normal");
  // Expected thread count: the child runs three threads more than its main one.
  EXPECT_EQ(byId[m.Children[0]][6], "4");
  EXPECT_EQ(byId[m.Children[2]][5], "Normal");
  // Nobody may open the child with the empty DACL (Wine refuses it too).
  EXPECT_FALSE(byId.count(m.Children[1])) << "the closed child";
  // Wine's own 64-bit helpers: named, but a 32-bit caller reads no path of theirs.
  bool helper = false;
  // The test requires at least one Wine helper process in the table, and every helper found must
  // have an empty path.
  for (const auto& [id, r] : byId)
    if (cv::EqualNoCase(r[1], "services.exe") || cv::EqualNoCase(r[1], "winedevice.exe")) {
      helper = true;
      EXPECT_EQ(r[7], "") << r[1];
    }
  EXPECT_TRUE(helper);
}

// "|00400000=0x1234=2021-03-14 10:20:30|..." as handle -> (record, time).
std::map<std::string, std::pair<std::string, std::string>> Records(const std::vector<std::string>& trace,
                                                                     const std::string& label) {
  // Each field from index 2 on reads "handle=record=time". The first two '=' split it, so the time
  // keeps any text after them. A handle seen again on a later line overwrites its earlier entry.
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const std::string& line : Starting(trace, "records|" + label + "|")) {
    const auto fields = Fields(line);
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::size_t a = fields[i].find('='), b = fields[i].find('=', a + 1);
      out[fields[i].substr(0, a)] = {fields[i].substr(a + 1, b - a - 1), fields[i].substr(b + 1)};
    }
  }
  return out;
}

TEST(Modules, ASecondFaultDropsTheFreedAndTheChangedModulesOnly) {
  const TModulesRun& m = ModulesRun();
  ASSERT_EQ(m.Log->ReportCount(), 2);
  // The host traces "moved|1" once, when it moved the plain DLL's time between the faults.
  ASSERT_EQ(Starting(m.Run.Trace, "moved|1").size(), 1u) << "the plain DLL's time was moved";
  const auto rows = TableRows(m.Log->Report(1), "Modules Information");
  EXPECT_EQ(RowNamed(rows, "corvane_fixture_zero.dll"), nullptr) << "freed between the faults";
  const auto* plain = RowNamed(rows, "corvane_fixture_plain.dll");
  ASSERT_NE(plain, nullptr);
  // The second report shows the plain DLL's moved time, read from the file now.
  EXPECT_EQ((*plain)[5], FileSeen(FullPath(m.Folder) + "\\corvane_fixture_plain.dll").Modified);

  const auto first = Records(m.Run.Trace, "first");
  const auto second = Records(m.Run.Trace, "second");
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(second.count(m.Dlls[1])) << "the freed DLL's record";
  ASSERT_TRUE(second.count(m.Dlls[2]));
  // The plain DLL's record must carry the moved time, unlike in the first report.
  EXPECT_NE(second.at(m.Dlls[2]).second, first.at(m.Dlls[2]).second) << "the moved time";
  int kept = 0;
  // Every other module present in both reports must keep the same record. The kept count of more
  // than five shows that records are reused, not rebuilt.
  for (const auto& [handle, record] : second) {
    if (handle == m.Dlls[2] || !first.count(handle)) continue;
    EXPECT_EQ(record.first, first.at(handle).first)
        << handle << " is the same record; its file's time was " << first.at(handle).second << ", now "
        << record.second;
    ++kept;
  }
  EXPECT_GT(kept, 5);
}

// ---------------------------------------------------------------- system facts

std::string Env(const char* name) {
  // GetEnvironmentVariableA returns the needed size when the buffer is too small, so values of
  // 1024 characters or more read as empty, as do missing ones.
  char buf[1024] = {};
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n < sizeof buf ? std::string(buf, n) : std::string();
}

// "1 day, 2 hours, 3 minutes, 4 seconds" in seconds; nothing when it does not parse.
std::optional<long long> DurationSeconds(const std::string& text) {
  // Worked example: "1 day, 2 hours, 3 minutes, 4 seconds" is 86400 + 7200 + 180 + 4 = 93784.
  // Units are matched by prefix, so plurals count, and a trailing comma is dropped. An unknown
  // unit gives nothing. A trailing word that is not a number ends the parse without failing.
  std::istringstream in(text);
  long long total = 0, n = 0;
  std::string unit;
  bool any = false;
  while (in >> n >> unit) {
    if (!unit.empty() && unit.back() == ',') unit.pop_back();
    if (unit.rfind("day", 0) == 0) total += n * 86400;
    else if (unit.rfind("hour", 0) == 0) total += n * 3600;
    else if (unit.rfind("minute", 0) == 0) total += n * 60;
    else if (unit.rfind("second", 0) == 0) total += n;
    else return std::nullopt;
    any = true;
  }
  // Empty text parses no pair, so it gives nothing rather than 0.
  return any ? std::optional<long long>(total) : std::nullopt;
}

TEST(SystemFacts, TheGeneralItemsMatchTheSystemAskedByAnotherRoute) {
  const TModulesRun& m = ModulesRun();
  cv::TLogFile& log = *m.Log;
  ASSERT_EQ(log.ReportCount(), 2);
  EXPECT_EQ(Item(log, "3.1", 0), Env("USERNAME"));
  EXPECT_EQ(Item(log, "5.1", 0), Env("COMPUTERNAME"));

  // Wine counts the system's up time from the Linux boot.
  const std::string uptime = ReadText("Z:\\proc\\uptime");
  const auto reported = DurationSeconds(Item(log, "5.6", 0));
  ASSERT_TRUE(reported.has_value()) << Item(log, "5.6", 0);
  // Up to three minutes of difference is allowed between the two readings.
  EXPECT_NEAR(static_cast<double>(*reported), std::atof(uptime.c_str()), 180.0);

  EXPECT_EQ(Item(log, "5.8", 0), std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " x " +
                                     std::to_string(GetSystemMetrics(SM_CYSCREEN)) + ", 32 bit")
      << "Xvfb's 24-bit screen reads 32 bit";
  EXPECT_EQ(Item(log, "5.9", 0), "96");

  ULARGE_INTEGER available, total, free;
  // The disk is the host folder's drive, as "Z:" followed by a backslash.
  ASSERT_TRUE(GetDiskFreeSpaceExA((HostDir().substr(0, 2) + "\\").c_str(), &available, &total, &free));
  char disk[32];
  // Size in GiB with two decimals, then trailing zeros and a bare dot are stripped: 120.50 gives
  // "120.5" and 64.00 gives "64".
  std::snprintf(disk, sizeof disk, "%.2f", static_cast<double>(total.QuadPart) / (1ull << 30));
  std::string expectedDisk = disk;
  while (expectedDisk.back() == '0') expectedDisk.pop_back();
  if (expectedDisk.back() == '.') expectedDisk.pop_back();
  EXPECT_EQ(Item(log, "5.4", 0), expectedDisk + " Gb");
  EXPECT_NE(Item(log, "5.5", 0).find(" Gb"), std::string::npos);

  // Wine's 32-bit total wraps at 4 GiB: the same call's figure, not free against total.
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  // Total memory in MiB rounded to the nearest: adding 2^19, half a MiB, before the 20-bit shift
  // rounds 1.5 MiB up to 2.
  EXPECT_EQ(Item(log, "5.2", 0), std::to_string((memory.ullTotalPhys + (1u << 19)) >> 20) + " Mb");
  EXPECT_NE(Item(log, "5.3", 0).find(" Mb"), std::string::npos);

  // The default printer through the profile route (Wine's level-5 default list is empty).
  char printer[256] = {};
  DWORD size = sizeof printer;
  // The default printer's name must match, followed by its driver text.
  ASSERT_TRUE(GetDefaultPrinterA(printer, &size));
  EXPECT_EQ(Item(log, "5.11", 0), std::string(printer) + " (driver 1.0)");

  EXPECT_EQ(Item(log, "4.1", 0), "THostForm");
  EXPECT_EQ(Item(log, "4.2", 0), "Corvane test host");
  EXPECT_FALSE(Item(log, "5.7", 0).empty());
  // The privileges item is not trimmed before checking that it contains " - ".
  EXPECT_NE(log.GetItemValue("3.5", 0).find(" - "), std::string::npos) << "privileges";

  // Network: the addresses the adapters have, each padded; DHCP by form only (Wine's
  // two lists disagree about it).
  ULONG bytes = 0;
  // The first call only fills in the buffer size that the second call needs.
  GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &bytes);
  std::vector<unsigned char> buffer(bytes);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &bytes), 0u);
  // The list of allowed addresses starts with the all-zero one.
  std::vector<std::string> padded = {"000.000.000.000"};  // an adapter without an IPv4 address
  for (auto* a = adapters; a != nullptr; a = a->Next)
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      char text[16];
      // Each byte is printed as three digits, the same form the report uses.
      std::snprintf(text, sizeof text, "%03u.%03u.%03u.%03u", b[0], b[1], b[2], b[3]);
      padded.push_back(text);
    }
  const std::string ip = Item(log, "7.1", 0);
  ASSERT_FALSE(ip.empty());
  // The item lists addresses of 15 characters each, placed 18 characters apart; each one must be
  // an address an adapter has.
  for (std::size_t at = 0; at < ip.size(); at += 18) {
    const std::string one = ip.substr(at, 15);
    EXPECT_NE(std::find(padded.begin(), padded.end(), one), padded.end()) << one << " in " << ip;
  }
  const std::string dhcp = log.GetItemValue("7.6", 0);
  // Only the form is checked: the value starts with "ON " or "OFF".
  EXPECT_TRUE(dhcp.rfind("ON ", 0) == 0 || dhcp.rfind("OFF", 0) == 0) << dhcp;
}

// Registry values a test writes and removes again.
class TRegistryValue {
 public:
  // Opens the key, creating it if needed, and remembers whether it was created. It saves any old
  // value and its type before writing the new one. If the key cannot be opened, handle_ stays null
  // and the destructor does nothing.
  TRegistryValue(HKEY root, const std::string& key, const std::string& name, DWORD type, const std::string& data)
      : root_(root), key_(key), name_(name) {
    DWORD disposition = 0;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle_, &disposition) != 0) {
      ADD_FAILURE() << "cannot open " << key;
      return;
    }
    createdKey_ = disposition == REG_CREATED_NEW_KEY;
    DWORD oldType = 0, oldSize = 0;
    // A size-only query comes first, so the buffer for the old data can be made exactly that big.
    if (RegQueryValueExA(handle_, name.c_str(), nullptr, &oldType, nullptr, &oldSize) == 0) {
      old_.emplace(std::string(oldSize, '\0'));
      RegQueryValueExA(handle_, name.c_str(), nullptr, &oldType, reinterpret_cast<BYTE*>(old_->data()), &oldSize);
      oldType_ = oldType;
    }
    RegSetValueExA(handle_, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size()));
  }
  // Restores the old value or deletes the new one, then removes the key only if this object
  // created it. When two values share a new key, the second object finds the key already there;
  // being destroyed first, it removes only its value, and the first then deletes the emptied key.
  ~TRegistryValue() {
    if (handle_ == nullptr) return;
    if (old_)
      RegSetValueExA(handle_, name_.c_str(), 0, oldType_, reinterpret_cast<const BYTE*>(old_->data()),
                     static_cast<DWORD>(old_->size()));
    else
      RegDeleteValueA(handle_, name_.c_str());
    RegCloseKey(handle_);
    if (createdKey_) RegDeleteKeyA(root_, key_.c_str());
  }

 private:
  HKEY root_;
  std::string key_, name_;
  HKEY handle_ = nullptr;
  bool createdKey_ = false;
  std::optional<std::string> old_;
  DWORD oldType_ = 0;
};

// Adds the terminating NUL, so REG_SZ data includes its terminator.
std::string Sz(const std::string& s) { return s + std::string(1, '\0'); }

// One fault of the modules host in a folder of its own; the first report's log.
std::unique_ptr<cv::TLogFile> OneReport(const std::string& name, const std::string& exe = std::string()) {
  // Each case gets its own emptied folder, so no report from an earlier run is read.
  const std::string folder = RunFolder("modules", name);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::string program = HostDir() + "\\corvane_host_modules.exe";
  // A copy under another name lets per-program registry settings keyed by that file name apply to
  // this run alone.
  if (!exe.empty()) {
    std::filesystem::copy_file(program, folder + "\\" + exe, ec);
    program = folder + "\\" + exe;
  }
  // click_av runs the host's faulting path.
  const TRun run = RunProgram(program, "click_av", folder);
  EXPECT_EQ(run.ExitCode, 0u) << name;
  // The log is named after the program's stem, so cv_os_win7.exe writes cv_os_win7.cvf.
  const std::string stem = program.substr(program.find_last_of('\\') + 1);
  return std::make_unique<cv::TLogFile>(folder + "\\" + stem.substr(0, stem.rfind('.')) + ".cvf", true);
}

TEST(SystemFacts, OwnerAndOrganisationComeFromTheFirstKeyThatHasThem) {
  // Wine leaves them empty everywhere; each case writes one key's pair.
  const struct {
    const char* Key;
    const char* Owner;
    const char* Company;
  } cases[] = {
      {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "RegisteredOwner", "RegisteredOrganization"},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "RegisteredOwner", "RegisteredOrganization"},
      {"SOFTWARE\\Microsoft\\MS Setup (ACME)\\User Info", "DefName", "DefCompany"},
  };
  int i = 0;
  // Each case writes only its key's pair and removes it at the end of the iteration, before the
  // next case writes its own. i keeps the values and folders distinct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    const std::string owner = "Owner " + std::to_string(i), company = "Company & Co " + std::to_string(i);
    TRegistryValue o(HKEY_LOCAL_MACHINE, c.Key, c.Owner, REG_SZ, Sz(owner));
    TRegistryValue k(HKEY_LOCAL_MACHINE, c.Key, c.Company, REG_SZ, Sz(company));
    auto log = OneReport("owner" + std::to_string(i++));
    ASSERT_GE(log->ReportCount(), 1);
    EXPECT_EQ(Item(*log, "3.2", 0), owner);
    EXPECT_EQ(Item(*log, "3.4", 0), company);
  }
}

TEST(SystemFacts, TheVideoCardReadsItsDriverVersionAndMemory) {
  DISPLAY_DEVICEA device{};
  device.cb = sizeof device;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &device, 0));
  // Wine's adapter has neither value: the test adds both where a real system keeps them.
  const std::string enumKey = std::string("System\\CurrentControlSet\\Enum\\") + device.DeviceID;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, enumKey.c_str(), 0, KEY_READ, &key), 0) << enumKey;
  char sub[256] = {};
  DWORD subSize = sizeof sub;
  ASSERT_EQ(RegEnumKeyExA(key, 0, sub, &subSize, nullptr, nullptr, nullptr, nullptr), 0);
  RegCloseKey(key);
  const std::string instance = enumKey + "\\" + sub;
  char driver[256] = {}, videoId[256] = {};
  DWORD n = sizeof driver;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, instance.c_str(), "Driver", RRF_RT_REG_SZ, nullptr, driver, &n), 0);
  n = sizeof videoId;
  std::string videoKey;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, (instance + "\\Device Parameters").c_str(), "VideoID", RRF_RT_REG_SZ, nullptr,
                   videoId, &n) == 0)
    videoKey = std::string("System\\CurrentControlSet\\Control\\Video\\") + videoId + "\\0000";
  ASSERT_FALSE(videoKey.empty()) << "Wine names its video key by VideoID";

  const std::string adapter = device.DeviceString;
  {
    // With neither value present, the driver text is empty and the memory reads 0 MB.
    auto log = OneReport("video_none");
    EXPECT_EQ(Item(*log, "5.10", 0), adapter + " (driver  - RAM 0 MB)");
  }
  // The driver version stays in place for both later runs.
  TRegistryValue version(HKEY_LOCAL_MACHINE, std::string("System\\CurrentControlSet\\Control\\Class\\") + driver,
                         "DriverVersion", REG_SZ, Sz("31.0.101.4091"));
  {
    // An 8-byte size is not the 4-byte value the report reads.
    TRegistryValue wide(HKEY_LOCAL_MACHINE, videoKey, "HardwareInformation.MemorySize", REG_BINARY,
                        std::string("\0\0\0\x10\0\0\0\0", 8));
    // The 8-byte binary value is scoped to this block and removed before the DWORD is written.
    auto log = OneReport("video_wide");
    EXPECT_EQ(Item(*log, "5.10", 0), adapter + " (driver 31.0.101.4091 - RAM 0 MB)");
  }
  // The bytes 00 00 00 10 read little-endian as 0x10000000 = 268435456 bytes, which is 256 MB.
  TRegistryValue memory(HKEY_LOCAL_MACHINE, videoKey, "HardwareInformation.MemorySize", REG_DWORD,
                        std::string("\0\0\0\x10", 4));
  auto log = OneReport("video");
  EXPECT_EQ(Item(*log, "5.10", 0), adapter + " (driver 31.0.101.4091 - RAM 256 MB)");
}

TEST(SystemFacts, TheSystemNameFollowsTheVersionWineGivesEachProgram) {
  const struct {
    const char* WineVersion;
    const char* Name;
    const char* Build;
    const char* Update;
  } cases[] = {
      {"winxp", "Microsoft Windows XP", "2600", "Service Pack 3"},
      {"vista", "Microsoft Windows Vista", "6002", "Service Pack 2"},
      {"win7", "Microsoft Windows 7", "7601", "Service Pack 1"},
      {"win81", "Microsoft Windows 8.1", "9600", ""},
      {"win10", "Microsoft Windows 10", "18362", ""},
  };
  // Each case sets a Windows version for one copied program name only, so each run of the host
  // sees a different system.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.WineVersion);
    const std::string exe = std::string("cv_os_") + c.WineVersion + ".exe";
    TRegistryValue version(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\" + exe, "Version", REG_SZ,
                           Sz(c.WineVersion));
    auto log = OneReport(std::string("os_") + c.WineVersion, exe);
    ASSERT_GE(log->ReportCount(), 1);
    EXPECT_EQ(Item(*log, "6.1", 0), c.Name);
    EXPECT_EQ(Item(*log, "6.2", 0), c.Build);
    EXPECT_EQ(Item(*log, "6.3", 0), c.Update);
  }
}

// Run by the ctest entries modules_locale_*, which start Wine with LC_ALL and TZ set
// (a Windows child's environment block changes neither).
TEST(Locale, LanguageCharsetAndZoneFollowTheLinuxEnvironment) {
  const std::string which = Env("CV_SYSTEM_LOCALE");
  // Skipped unless the ctest entry has set CV_SYSTEM_LOCALE.
  if (which.empty()) GTEST_SKIP() << "run by the modules_locale_* entries";
  const struct {
    const char* Name;
    const char* Language;
    const char* Charset;
    const char* Zone;
  } cases[] = {
      {"ru", "Russian", "204", "+0530"},
      {"ja", "Japanese", "128", "+0900"},
      {"hi", "Hindi", "", "+0530"},
  };
  for (const auto& c : cases) {
    // Only the case named by the environment runs, and it returns on finishing.
    if (which != c.Name) continue;
    auto log = OneReport("locale_" + which);
    ASSERT_GE(log->ReportCount(), 1);
    EXPECT_EQ(Item(*log, "6.4", 0), c.Language);
    EXPECT_EQ(Item(*log, "6.5", 0), c.Charset);
    const std::string date = Item(*log, "2.1", 0);
    // The zone is the last five characters of both the fault time and the start time.
    EXPECT_EQ(date.substr(date.size() - 5), c.Zone) << date;
    const std::string start = Item(*log, "1.1", 0);
    EXPECT_EQ(start.substr(start.size() - 5), c.Zone) << start;
    return;
  }
  // Reached only when CV_SYSTEM_LOCALE names no case above.
  FAIL() << "unknown locale case " << which;
}

}  // namespace
