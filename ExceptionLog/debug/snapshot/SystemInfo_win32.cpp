/*
 * Asks the live Windows system for each fact in a report's general part, passes the raw answers to
 * the portable formatters, and returns "" where a call fails. Functions that may be missing are
 * resolved once into a table that is never destroyed. NoteStartTime forces that lookup and records
 * the start moment and the default language; StartTimeText and UpTimeText give "" until it has
 * run, and SystemLanguage asks for the language itself if needed. Registry reads go through
 * RegistryValue, which sizes, reads and retries, while RegistryString and RegistryDword filter by
 * type. Apart from the start moment and the language texts, the getters keep no state.
 */
#include "ExceptionLog/debug/snapshot/SystemInfo.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winspool.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// ---------------------------------------------------------------- optional functions

// Looked up once, when the library starts: a system without one leaves its item empty.
struct TOptionalFunctions {
  using TTickCount64 = ULONGLONG(WINAPI*)();
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // Null when the system lacks the export; every caller checks it before calling.
  TTickCount64 TickCount64 = nullptr;
  TRtlGetVersion RtlGetVersion = nullptr;

  // A null module gives null without asking GetProcAddress.
  template <typename F>
  static F Find(HMODULE module, const char* name) {
    return module != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  }

  TOptionalFunctions() {
    // GetModuleHandleA finds only DLLs that are already loaded and takes no reference; kernel32
    // and ntdll are loaded in every process.
    TickCount64 = Find<TTickCount64>(GetModuleHandleA("kernel32.dll"), "GetTickCount64");
    RtlGetVersion = Find<TRtlGetVersion>(GetModuleHandleA("ntdll.dll"), "RtlGetVersion");
  }
};

const TOptionalFunctions& Optional() {
  // The table is allocated once and never freed, so it stays valid for calls made during static
  // destruction. The function-local static makes the first use thread-safe.
  static const TOptionalFunctions& functions = *new TOptionalFunctions();
  return functions;
}

// The 32-bit count wraps after 49.7 days: the 64-bit one where the system has it.
ULONGLONG TickCount() {
  return Optional().TickCount64 != nullptr ? Optional().TickCount64() : GetTickCount();
}

// ---------------------------------------------------------------- times

TMoment g_start;

int ZoneMinutesNow() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  // If the conversion fails, the zone is reported as +0000.
  if (!FileTimeToLocalFileTime(&utc, &local)) return 0;
  const auto value = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  const long long diff = value(local) - value(utc);  // 100 ns units
  // A minute is 600000000 units of 100 ns, and adding half a minute with the difference's sign
  // rounds to the nearest minute. Example: 5 h 30 min is 198000000000 units, and (198000000000 +
  // 300000000) / 600000000 = 330.
  return static_cast<int>((diff + (diff < 0 ? -300000000LL : 300000000LL)) / 600000000LL);
}

TMoment NowMoment() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  TMoment n;
  n.Local.Year = t.wYear;
  n.Local.Month = static_cast<std::uint8_t>(t.wMonth);
  n.Local.Day = static_cast<std::uint8_t>(t.wDay);
  n.Local.DayOfWeek = static_cast<std::uint8_t>(t.wDayOfWeek);
  n.Local.Hour = static_cast<std::uint8_t>(t.wHour);
  n.Local.Minute = static_cast<std::uint8_t>(t.wMinute);
  n.Local.Second = static_cast<std::uint8_t>(t.wSecond);
  n.ZoneMinutes = ZoneMinutesNow();
  // UpTimeText subtracts these ticks, so the start moment and later moments must come from the
  // same TickCount source.
  n.Ticks = TickCount();
  return n;
}

// ---------------------------------------------------------------- registry

// A value's type and bytes; whatever the value holds, its size is asked first and a
// value that grows in between is read again.
std::optional<std::pair<DWORD, std::string>> RegistryValue(HKEY root, std::string_view key, const char* name) {
  // RegOpenKeyExA takes a key relative to root, so the leading backslash that several keys here
  // carry is dropped.
  if (!key.empty() && key[0] == '\\') key.remove_prefix(1);
  HKEY opened = nullptr;
  if (Advapi32().RegOpenKeyExA(root, std::string(key).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::pair<DWORD, std::string>> result;
  // Up to three rounds are made, each asking the size with no buffer and then reading.
  // ERROR_MORE_DATA means the value grew in between and starts a new round. A missing value, a
  // size over 1 MiB or any other error stops with nothing.
  for (int attempt = 0; attempt < 3 && !result; ++attempt) {
    DWORD type = 0, size = 0;
    if (Advapi32().RegQueryValueExA(opened, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > (1u << 20)) break;
    std::string data(size, '\0');
    const LONG rc =
        Advapi32().RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    // The second answer's size may be smaller than the first, and min keeps it from growing the
    // string.
    data.resize(std::min<std::size_t>(size, data.size()));
    result.emplace(type, std::move(data));
  }
  // After a successful open, the key is closed on every path, including when all rounds fail.
  Advapi32().RegCloseKey(opened);
  return result;
}

std::string RegistryString(HKEY root, std::string_view key, const char* name) {
  const auto value = RegistryValue(root, key, name);
  // A missing value and a non-text type both give "".
  return value ? RegistryText(value->first, value->second).value_or(std::string()) : std::string();
}

std::optional<std::uint32_t> RegistryDword(HKEY root, std::string_view key, const char* name) {
  const auto value = RegistryValue(root, key, name);
  return value ? RegistryNumber(value->first, value->second) : std::nullopt;
}

std::string FirstSubkey(HKEY root, const std::string& key) {
  HKEY opened = nullptr;
  if (Advapi32().RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::string();
  char name[256] = {};
  DWORD size = sizeof name;
  // Only subkey index 0 is asked for. A key that cannot be opened or has no subkeys gives "".
  const bool ok = Advapi32().RegEnumKeyExA(opened, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  Advapi32().RegCloseKey(opened);
  // min keeps the length below the buffer even if size comes back larger than name holds.
  return ok ? std::string(name, std::min<DWORD>(size, sizeof name - 1)) : std::string();
}

// Owner or organisation: the NT key, the 9x key, then the old setup's user info.
std::string RegisteredText(const char* value, const char* setupValue) {
  static const char* const kKeys[] = {"\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION",
                                      "\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION"};
  // The first non-empty answer wins, in this order: the NT key, the 9x key, then the setup key
  // with its own value name.
  for (const char* key : kKeys) {
    const std::string text = RegistryString(HKEY_LOCAL_MACHINE, key, value);
    if (!text.empty()) return text;
  }
  return RegistryString(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\MICROSOFT\\MS SETUP (ACME)\\USER INFO", setupValue);
}

// ---------------------------------------------------------------- operating system

TOsVersion OsVersion() {
  TOsVersion v;
  // Without a manifest GetVersionEx answers 6.2 on 8.1 and later: the kernel's own
  // answer first.
  OSVERSIONINFOW w{};
  w.dwOSVersionInfoSize = sizeof w;
  // Status 0 is success. A missing export or any other status falls through to GetVersionExA.
  if (Optional().RtlGetVersion != nullptr && Optional().RtlGetVersion(&w) == 0) {
    v.IsNt = w.dwPlatformId == VER_PLATFORM_WIN32_NT;
    v.Major = w.dwMajorVersion;
    v.Minor = w.dwMinorVersion;
    v.Build = w.dwBuildNumber;
    // The last character is overwritten with a terminator, so the conversion reads no further than
    // the array.
    w.szCSDVersion[127] = L'\0';
    char service[256] = {};
    // Passing -1 converts up to and including the terminator; one byte is held back so service
    // stays terminated.
    WideCharToMultiByte(CP_ACP, 0, w.szCSDVersion, -1, service, sizeof service - 1, nullptr, nullptr);
    v.Service = service;
    return v;
  }
  OSVERSIONINFOA a{};
  a.dwOSVersionInfoSize = sizeof a;
  // If both calls fail, the defaults describe NT 0.0 build 0, which OsNameText names as just
  // "Microsoft Windows ".
  if (!GetVersionExA(&a)) return v;
  a.szCSDVersion[127] = '\0';
  v.IsNt = a.dwPlatformId == VER_PLATFORM_WIN32_NT;
  v.Major = a.dwMajorVersion;
  v.Minor = a.dwMinorVersion;
  v.Build = a.dwBuildNumber;
  v.Service = a.szCSDVersion;
  return v;
}

// ---------------------------------------------------------------- video

std::string VideoKeyOfDeviceMap() {
  // The device map's value names the video key, and VideoKeyFromDeviceValue keeps the part from
  // "SYSTEM" on.
  return VideoKeyFromDeviceValue(RegistryString(HKEY_LOCAL_MACHINE, "Hardware\\Devicemap\\Video\\", "\\Device\\Video0"));
}

// Reads the card in one of three ways. If EnumDisplayDevicesA exists and the system is NT 5 or
// later, or 9x with minor 10 or more, the first display device gives the adapter name and its
// registry keys give the memory and driver version. Otherwise, on NT the device map's video key
// gives all three, with the version taken from the driver image file. On 95 the last subkey of the
// display class holds them. Memory that cannot be read is 0.
std::string VideoCardOfSystem() {
  const TUser32& f = User32();
  const TOsVersion os = OsVersion();
  std::string adapter, driver;
  std::uint32_t memory = 0;
  if (f.EnumDisplayDevicesA != nullptr && (os.IsNt ? os.Major >= 5 : os.Minor >= 10)) {
    DISPLAY_DEVICEA device{};
    device.cb = sizeof device;  // 424 bytes
    // Device 0 is the first display adapter; if it cannot be read, the result is "" rather than
    // partial text.
    if (!f.EnumDisplayDevicesA(nullptr, 0, &device, 0)) return std::string();
    // Forcing terminators keeps the char arrays from being read past their ends.
    device.DeviceString[sizeof device.DeviceString - 1] = '\0';
    device.DeviceID[sizeof device.DeviceID - 1] = '\0';
    device.DeviceKey[sizeof device.DeviceKey - 1] = '\0';
    adapter = device.DeviceString;
    if (os.IsNt) {
      std::string enumKey = std::string("System\\CurrentControlSet\\Enum\\") + device.DeviceID;
      // The device's enumeration key holds subkeys; the first one is used, and without one the key
      // itself is read.
      const std::string sub = FirstSubkey(HKEY_LOCAL_MACHINE, enumKey);
      if (!sub.empty()) enumKey += "\\" + sub;
      const std::string videoId = RegistryString(HKEY_LOCAL_MACHINE, enumKey + "\\Device Parameters", "VideoID");
      // Without a VideoID value, the device map's key is used instead.
      const std::string videoKey = !videoId.empty()
                                       ? "System\\CurrentControlSet\\Control\\Video\\" + videoId + "\\0000"
                                       : VideoKeyOfDeviceMap();
      if (!videoKey.empty())
        memory = RegistryDword(HKEY_LOCAL_MACHINE, videoKey, "HardwareInformation.MemorySize").value_or(0);
      const std::string driverKey = RegistryString(HKEY_LOCAL_MACHINE, enumKey, "Driver");
      if (!driverKey.empty())
        driver = RegistryString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Class\\" + driverKey,
                                "DriverVersion");
    } else {
      // On 9x the device's own key holds the driver version, and its INFO subkey holds the memory.
      driver = RegistryString(HKEY_LOCAL_MACHINE, device.DeviceKey, "Ver");
      memory = RegistryDword(HKEY_LOCAL_MACHINE, std::string(device.DeviceKey) + "\\INFO", "VideoMemory").value_or(0);
    }
  } else if (os.IsNt) {
    const std::string videoKey = VideoKeyOfDeviceMap();
    if (videoKey.empty()) return std::string();
    memory = RegistryDword(HKEY_LOCAL_MACHINE, videoKey, "HardwareInformation.MemorySize").value_or(0);
    const auto raw = RegistryValue(HKEY_LOCAL_MACHINE, videoKey, "HardwareInformation.AdapterString");
    // The adapter string is stored as UTF-16 bytes; dropping the zeros turns ASCII text into a
    // narrow string.
    if (raw) adapter = WithoutZeros(raw->second);
    // The video key's parent is read for ImagePath, the driver file whose ProductVersion becomes
    // the version. A key without a backslash is used whole.
    const std::string parent = videoKey.substr(0, videoKey.rfind('\\'));
    const std::string image = RegistryString(HKEY_LOCAL_MACHINE, parent, "ImagePath");
    if (!image.empty()) driver = VersionString(image, "ProductVersion");
  } else {
    const std::string classKey = "System\\CurrentControlSet\\Services\\Class\\Display\\";
    // Starting at "0000" means a class key that cannot be opened still reads subkey 0000.
    // Otherwise the loop leaves the name of the last subkey enumerated.
    std::string last = "0000";
    HKEY opened = nullptr;
    if (Advapi32().RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS) {
      char name[256];
      for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        if (Advapi32().RegEnumKeyExA(opened, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        last.assign(name, std::min<DWORD>(size, sizeof name - 1));
      }
      Advapi32().RegCloseKey(opened);
    }
    adapter = RegistryString(HKEY_LOCAL_MACHINE, classKey + last, "DriverDesc");
    driver = RegistryString(HKEY_LOCAL_MACHINE, classKey + last, "Ver");
    memory = RegistryDword(HKEY_LOCAL_MACHINE, classKey + last + "\\INFO", "VideoMemory").value_or(0);
  }
  return VideoCardText(adapter, driver, memory);
}

// ---------------------------------------------------------------- language

std::string g_language;
// Stays 0 until NoteStartTime or the first SystemLanguage call sets it.
DWORD g_defaultLanguage = 0;

// EnumSystemLocalesA calls this for each installed locale. TRUE continues the enumeration; FALSE
// stops it once the default language's English name is stored in g_language. Texts that do not
// parse and locales with no localised name are skipped, and strnlen caps the read at 16
// characters.
BOOL CALLBACK OnLocale(LPSTR text) {
  const std::optional<std::uint32_t> id = text != nullptr ? LocaleIdFromText(std::string_view(text, strnlen(text, 16)))
                                                          : std::nullopt;
  if (!id) return TRUE;
  WCHAR localised[1024] = {};
  if (GetLocaleInfoW(*id, LOCALE_SLANGUAGE, localised, 1024) <= 1) return TRUE;
  char english[1024] = {};
  const int n = GetLocaleInfoA(*id, LOCALE_SENGLANGUAGE, english, sizeof english);
  if (*id != g_defaultLanguage || n <= 1) return TRUE;
  g_language.assign(english, strnlen(english, sizeof english));
  return FALSE;
}

// ---------------------------------------------------------------- network

// The adapter list; a list that grows between the size call and the read is asked
// for again (a few times at most).
std::vector<TAdapterFacts> Adapters() {
  std::vector<TAdapterFacts> adapters;
  const TIpHelper& f = IpHelper();
  // Without the GetAdaptersInfo export the list is empty.
  if (f.GetAdaptersInfo == nullptr) return adapters;
  std::vector<unsigned char> buffer;
  ULONG size = 0;
  // The null-buffer call reports the needed size with ERROR_BUFFER_OVERFLOW. Any other first
  // answer leaves the buffer empty, and no adapters are returned.
  DWORD rc = f.GetAdaptersInfo(nullptr, &size);
  // Up to four reads are made, each with the size the previous call reported.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW && size != 0; ++attempt) {
    buffer.assign(size, 0);
    rc = f.GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS || buffer.empty()) return adapters;
  // strnlen is bounded by the array, so an unterminated address is cut at the array's end.
  const auto text = [](const IP_ADDR_STRING& a) {
    return std::string(a.IpAddress.String, strnlen(a.IpAddress.String, sizeof a.IpAddress.String));
  };
  const auto mask = [](const IP_ADDR_STRING& a) {
    return std::string(a.IpMask.String, strnlen(a.IpMask.String, sizeof a.IpMask.String));
  };
  // The adapters form a linked list inside buffer, so buffer must outlive this loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); a != nullptr; a = a->Next) {
    TAdapterFacts facts;
    facts.Dhcp = a->DhcpEnabled != 0;
    facts.IpAddress = text(a->IpAddressList);
    // Only the first entry of each address list is taken, and its mask becomes Submask.
    facts.Submask = mask(a->IpAddressList);
    facts.Gateway = text(a->GatewayList);
    // Per-adapter info is read the same way, by size and then read. If it fails, DnsServers stays
    // absent and NetworkTexts leaves this adapter out of both DNS columns.
    if (f.GetPerAdapterInfo != nullptr) {
      ULONG perSize = 0;
      DWORD perRc = f.GetPerAdapterInfo(a->Index, nullptr, &perSize);
      std::vector<unsigned char> per;
      for (int attempt = 0; attempt < 4 && perRc == ERROR_BUFFER_OVERFLOW && perSize != 0; ++attempt) {
        per.assign(perSize, 0);
        perRc = f.GetPerAdapterInfo(a->Index, reinterpret_cast<IP_PER_ADAPTER_INFO*>(per.data()), &perSize);
      }
      if (perRc == ERROR_SUCCESS && !per.empty()) {
        std::vector<std::string> dns;
        // At most two servers are kept, one for each of the two DNS columns.
        for (const IP_ADDR_STRING* d = &reinterpret_cast<IP_PER_ADAPTER_INFO*>(per.data())->DnsServerList;
             d != nullptr && dns.size() < 2; d = d->Next)
          dns.push_back(text(*d));
        facts.DnsServers = std::move(dns);
      }
    }
    adapters.push_back(std::move(facts));
  }
  return adapters;
}

std::string DriveRoot(const std::string& fileName) {
  // A drive-letter path gives its root directly, so "C:\a\b.exe" gives "C:\". Other paths, such as
  // network shares, go through GetVolumePathNameA.
  if (fileName.size() >= 2 && fileName[1] == ':') return fileName.substr(0, 2) + "\\";
  char root[MAX_PATH + 1] = {};
  return GetVolumePathNameA(fileName.c_str(), root, MAX_PATH) ? std::string(root) : std::string();
}

struct TDiskSpace {
  ULARGE_INTEGER Available{}, Total{}, Free{};
  bool Ok = false;
};

TDiskSpace DiskSpace(const std::string& fileName) {
  TDiskSpace d;
  const std::string root = DriveRoot(fileName);
  // Ok stays false when no root was found or the call failed, and the callers then show "".
  d.Ok = !root.empty() && GetDiskFreeSpaceExA(root.c_str(), &d.Available, &d.Total, &d.Free);
  return d;
}

std::optional<MEMORYSTATUSEX> MemoryStatus() {
  // The older call caps at 2 GB.
  MEMORYSTATUSEX m{};
  // dwLength must hold the structure size before the call.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return std::nullopt;
  return m;
}

}  // namespace

// ---------------------------------------------------------------- times

void NoteStartTime() {
  Optional();  // the optional functions are looked up now, not inside a report
  // StartTimeText and UpTimeText read this moment; before this call both give "".
  g_start = NowMoment();
  // Storing the language now means SystemLanguage need not ask for it during a report.
  g_defaultLanguage = GetSystemDefaultLangID();
}
TMoment Now() { return NowMoment(); }
std::string StartTimeText() { return MomentText(g_start); }
std::string MomentText(const TMoment& moment) {
  return moment.Local.Year != 0 ? MailDateText(moment.Local, moment.ZoneMinutes) : std::string();
}
std::string UpTimeText(const TMoment& at) {
  if (g_start.Local.Year == 0 || at.Local.Year == 0) return std::string();
  // Ticks are milliseconds, so 125000 ms between the moments gives "2 minutes, 5 seconds".
  return DurationText((at.Ticks - g_start.Ticks) / 1000);
}

// ---------------------------------------------------------------- application

std::string ModuleNameText(const std::string& fileName) {
  const std::string description = VersionInfo(fileName).Description;
  // "C:\app\prog.exe" with the description "Tool" gives "prog.exe - (Tool)"; without a
  // description, only the name is returned.
  return std::string(FileNameOf(fileName)) + (description.empty() ? "" : " - (" + description + ")");
}

// GetModuleHandleA(nullptr) is the handle of the program's own executable, passed on as a number.
std::string ProgramFileName() { return ModuleFileName(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)))); }

std::string ProgramVersion() { return VersionInfo(ProgramFileName()).Version; }

std::string CommandLineParameters() {
  std::vector<std::string> parameters;
  // Index 0 is the program itself and is skipped, as are null entries.
  for (int i = 1; i < __argc; ++i)
    if (__argv != nullptr && __argv[i] != nullptr) parameters.emplace_back(__argv[i]);
  return ParametersText(parameters);
}

std::string CompilationDateText(double buildTime) {
  // 0 marks a resource with no build time. The zone used is the current one, not the one at build
  // time.
  if (buildTime == 0) return std::string();
  const std::optional<TLocalTime> t = TimeFromDays(buildTime);
  return t ? MailDateText(*t, ZoneMinutesNow()) : std::string();
}

// ---------------------------------------------------------------- user

std::string UserIdText() {
  // 257 characters hold the longest user name plus its terminator.
  char name[257] = {};
  DWORD size = sizeof name;
  if (!Advapi32().GetUserNameA(name, &size)) return std::string();
  // strnlen keeps the length within the buffer whatever size reports.
  return std::string(name, strnlen(name, sizeof name - 1));
}

std::string RegisteredOwnerText() { return RegisteredText("RegisteredOwner", "DefName"); }
std::string RegisteredCompanyText() { return RegisteredText("RegisteredOrganization", "DefCompany"); }

std::string PrivilegesText() {
  HANDLE token = nullptr;
  if (!Advapi32().OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  std::string text;
  DWORD size = 0;
  // This first call only reports the needed size.
  Advapi32().GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  // The buffer must hold at least the count field before the structure is read.
  if (size >= sizeof(TOKEN_PRIVILEGES) - sizeof(LUID_AND_ATTRIBUTES) &&
      Advapi32().GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    // room limits the loop to the entries the buffer holds, even if PrivilegeCount says more.
    const std::size_t room = (buffer.size() - offsetof(TOKEN_PRIVILEGES, Privileges)) / sizeof(LUID_AND_ATTRIBUTES);
    for (DWORD i = 0; i < privileges->PrivilegeCount && i < room; ++i) {
      LUID luid = privileges->Privileges[i].Luid;
      char name[256] = {};
      DWORD length = sizeof name;
      // A privilege whose name cannot be looked up is left out.
      if (!Advapi32().LookupPrivilegeNameA(nullptr, &luid, name, &length)) continue;
      text += PrivilegeLine(std::string_view(name, strnlen(name, sizeof name)),
                            (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
  }
  // After a successful open, the token is closed on every path.
  CloseHandle(token);
  return text;
}

// ---------------------------------------------------------------- active window

std::string ForegroundFormClass() {
  char name[257] = {};
  HWND window = User32().GetForegroundWindow();
  // Asking for 256 leaves the last of the 257 chars as a terminator. No foreground window gives
  // "".
  const int n = window != nullptr ? User32().GetClassNameA(window, name, 256) : 0;
  return std::string(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string ForegroundFormText() {
  // Read without a message: the window's thread may be the faulting one, which does
  // not answer while its exception is handled (after a stack overflow it never pumps).
  WCHAR wide[257] = {};
  HWND window = User32().GetForegroundWindow();
  const int n = window != nullptr ? User32().InternalGetWindowText(window, wide, 256) : 0;
  // The buffer is twice the wide length so double-byte code pages fit. The converted text is then
  // folded, so line breaks in a title become spaces.
  char text[257 * 2] = {};
  const int bytes = n > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, n, text, sizeof text - 1, nullptr, nullptr) : 0;
  return FoldControlCharacters(std::string_view(text, bytes > 0 ? static_cast<std::size_t>(bytes) : 0));
}

// ---------------------------------------------------------------- computer

std::string ComputerNameText() {
  char name[16 + 1] = {};
  // size is the buffer length going in and the name length coming out.
  DWORD size = 16;
  if (!GetComputerNameA(name, &size)) return std::string();
  return std::string(name, std::min<DWORD>(size, 16));
}

std::string TotalMemoryText() {
  const auto m = MemoryStatus();
  // Each memory text reads a fresh status, so the total and the free amount may come from
  // different moments.
  return m ? MegabytesText(m->ullTotalPhys) : std::string();
}
std::string FreeMemoryText() {
  const auto m = MemoryStatus();
  return m ? MegabytesText(m->ullAvailPhys) : std::string();
}

std::string TotalDiskText(const std::string& fileName) {
  const TDiskSpace d = DiskSpace(fileName);
  // The total size of the volume that holds fileName.
  return d.Ok ? GigabytesText(d.Total.QuadPart) : std::string();
}
std::string FreeDiskText(const std::string& fileName) {
  const TDiskSpace d = DiskSpace(fileName);
  // The space available to this caller, which disk quotas can make smaller than the volume's free
  // space.
  return d.Ok ? GigabytesText(d.Available.QuadPart) : std::string();
}

// Ticks since the system started, in whole seconds.
std::string SystemUpTimeText() { return DurationText(TickCount() / 1000); }

std::string ProcessorNameText() {
  // The first processor's key. The vendor and identifier are read too so that ProcessorText can
  // fall back on them.
  static const char kKey[] = "\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  return ProcessorText(RegistryString(HKEY_LOCAL_MACHINE, kKey, "ProcessorNameString"),
                       RegistryString(HKEY_LOCAL_MACHINE, kKey, "VendorIdentifier"),
                       RegistryString(HKEY_LOCAL_MACHINE, kKey, "Identifier"));
}

std::string DisplayModeNow() {
  HDC screen = User32().GetDC(nullptr);
  if (screen == nullptr) return std::string();
  // Bits per pixel times planes gives the colour depth for both planar and packed displays.
  const int bits = Gdi32().GetDeviceCaps(screen, BITSPIXEL) * Gdi32().GetDeviceCaps(screen, PLANES);
  // The DC is released before the screen size is read; system metrics need no DC.
  User32().ReleaseDC(nullptr, screen);
  return DisplayModeText(User32().GetSystemMetrics(SM_CXSCREEN), User32().GetSystemMetrics(SM_CYSCREEN), bits);
}

std::string DisplayDpiText() {
  HDC screen = User32().GetDC(nullptr);
  if (screen == nullptr) return std::string();
  // LOGPIXELSY is the screen's vertical dots per inch, for example 96 at 100% scale.
  const int dpi = Gdi32().GetDeviceCaps(screen, LOGPIXELSY);
  User32().ReleaseDC(nullptr, screen);
  return std::to_string(dpi);
}

std::string VideoCardNow() { return VideoCardOfSystem(); }

std::string DefaultPrinterText() {
  std::string name;
  DWORD needed = 0, count = 0;
  // The first call only sets needed to the size. Level 5 carries the printer name.
  WinSpool().EnumPrintersA(PRINTER_ENUM_DEFAULT, nullptr, 5, nullptr, 0, &needed, &count);
  if (needed != 0) {
    std::vector<unsigned char> buffer(needed);
    if (WinSpool().EnumPrintersA(PRINTER_ENUM_DEFAULT, nullptr, 5, buffer.data(), needed, &needed, &count) && count > 0) {
      const auto* info = reinterpret_cast<const PRINTER_INFO_5A*>(buffer.data());
      if (info->pPrinterName != nullptr) name = info->pPrinterName;
    }
  }
  // Without a default from the spooler, the "device" entry in the "windows" profile section names
  // the printer.
  if (name.empty()) {
    char device[512] = {};
    GetProfileStringA("windows", "device", "", device, sizeof device);
    name = PrinterFromProfileDevice(std::string_view(device, strnlen(device, sizeof device)));
  }
  if (name.empty()) return std::string();
  HANDLE printer = nullptr;
  // OpenPrinterA takes a non-const name, hence name.data().
  if (!WinSpool().OpenPrinterA(name.data(), &printer, nullptr)) return std::string();
  std::string text;
  needed = 0;
  // The driver info is read by size and then read; a size smaller than the structure leaves text
  // "".
  WinSpool().GetPrinterDriverA(printer, nullptr, 2, nullptr, 0, &needed);
  if (needed >= sizeof(DRIVER_INFO_2A)) {
    std::vector<unsigned char> buffer(needed);
    if (WinSpool().GetPrinterDriverA(printer, nullptr, 2, buffer.data(), needed, &needed)) {
      const auto* driver = reinterpret_cast<const DRIVER_INFO_2A*>(buffer.data());
      const std::string driverName = driver->pName != nullptr ? driver->pName : "";
      const std::string file = driver->pDriverPath != nullptr ? driver->pDriverPath : "";
      // The version is the ProductVersion of the driver's file; a missing path gives an empty
      // version.
      text = PrinterText(driverName, file.empty() ? std::string() : VersionString(file, "ProductVersion"));
    }
  }
  // After a successful open, the printer handle is closed on every path.
  WinSpool().ClosePrinter(printer);
  return text;
}

// ---------------------------------------------------------------- operating system

std::string OsTypeText() { return OsNameText(OsVersion()); }
// Each OS getter asks the system again; nothing is cached.
std::string OsBuildNumberText() { return OsBuildText(OsVersion()); }
std::string OsUpdateText() { return TrimText(OsVersion().Service); }

std::string SystemLanguage() {
  // call_once runs the enumeration only once, even with concurrent callers. Later calls return the
  // stored text, which is "" when no locale matched.
  static std::once_flag once;
  std::call_once(once, [] {
    // Covers a call made before NoteStartTime.
    if (g_defaultLanguage == 0) g_defaultLanguage = GetSystemDefaultLangID();
    EnumSystemLocalesA(&OnLocale, LCID_INSTALLED);
  });
  return g_language;
}

std::string SystemCharsetText() {
  char text[7] = {};
  // The ANSI code page comes as decimal text, at most 6 digits in the 7-byte buffer. An answer
  // that cannot be read falls back to GetACP.
  const int n = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, text, sizeof text);
  const std::uint32_t codePage =
      CodePageFromText(std::string_view(text, n > 0 ? strnlen(text, sizeof text) : 0)).value_or(GetACP());
  CHARSETINFO info{};
  // With TCI_SRCCODEPAGE the code page is passed in the pointer value itself, not through memory.
  // Code page 1252 gives charset 0.
  if (!Gdi32().TranslateCharsetInfo(reinterpret_cast<DWORD*>(static_cast<std::uintptr_t>(codePage)), &info, TCI_SRCCODEPAGE))
    return std::string();
  return std::to_string(info.ciCharset);
}

// ---------------------------------------------------------------- network

TNetworkTexts NetworkNow() { return NetworkTexts(Adapters()); }

}  // namespace cv
