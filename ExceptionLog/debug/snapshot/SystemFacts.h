// The texts a report writes about the running processes and the computer, and the
// parsing of what the system answers for them (a module file's own facts are in
// ModuleFileFacts.h). Every function here takes plain values (the Win32 gatherers in
// ProcessList_win32.cpp and SystemInfo_win32.cpp read them) so the rules are tested in the host build, and
// every parser takes whatever bytes the system returned: garbage gives an empty or
// absent result, never a crash. Portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// ---- process facts

// 32 "Normal", 64 "Low", 128 "High", 256 "Real-Time", 16384 "Below-Normal",
// 32768 "Above-Normal"; any other value "".
std::string PriorityName(std::uint32_t priorityClass);
// The count in decimal; 0 gives "??".
std::string ThreadCountText(std::int32_t count);
// The folder of a file name with its "\" ("C:\a\b.dll" gives "C:\a\"); a drive root
// loses it ("C:"); a leading "\??\" goes.
std::string FolderText(std::string_view fileName);
// bytes / 1024 rounded, and " Kb"; 0 gives "??? Kb".
std::string SizeText(std::uint32_t bytes);
// "6.0.x" of "6.0.6002.18005"; a text with fewer than two dots as it is.
std::string ShortVersion(std::string_view version);

// One tool-help thread entry's owner, in snapshot order.
// Counts, for processes sorted by id, the threads whose owner is each one: the owner
// of an entry is looked up first at the index the previous entry found, else by a
// binary search. Entries of unknown processes count nowhere.
void CountThreadsByOwner(const std::vector<std::uint32_t>& sortedProcessIds, const std::vector<std::uint32_t>& owners,
                         std::vector<std::int32_t>& counts);

// ---- system facts

struct TLocalTime {
  std::uint16_t Year = 0;
  std::uint8_t Month = 1, Day = 1, DayOfWeek = 0, Hour = 0, Minute = 0, Second = 0;
};

// A moment as the library notes it (the start, an exception): local time, the zone
// and the system's tick count. Year 0: not noted.
struct TMoment {
  TLocalTime Local;
  int ZoneMinutes = 0;      // local minus universal time
  std::uint64_t Ticks = 0;  // milliseconds since the system started
};

// "yyyymmddhhnnss" of a noted moment, for file names; "" when not noted.
std::string TimeStampText(const TMoment& moment);

// "Sun, 13 Dec 2026 09:14:03 +0530": the English day and month names, and the zone
// (local minus universal time, in minutes) as sign, hours and minutes.
std::string MailDateText(const TLocalTime& t, int zoneMinutes);
// The date and time of a count of days since 1899-12-30 (a fraction is the time of
// day, to the nearest second); nothing for a count outside the years 1 to 9999.
std::optional<TLocalTime> TimeFromDays(double days);
// The zone text alone: "+0100", "-0500", "+0530", "+0000".
std::string ZoneText(int zoneMinutes);

// "1 day, 30 seconds", "2 hours, 1 minute, 5 seconds", "0 second": days, hours and
// minutes when not 0, the seconds always; a unit takes an "s" above 1.
std::string DurationText(std::uint64_t seconds);

// Every run of characters below 32 becomes one space.
std::string FoldControlCharacters(std::string_view text);

// The operating system's name, "Microsoft Windows " and what the version says.
struct TOsVersion {
  bool IsNt = true;
  std::uint32_t Major = 0, Minor = 0, Build = 0;
  std::string Service;  // the service-pack text as the system gives it
};
std::string OsNameText(const TOsVersion& v);
// The build number as a report writes it: its low 16 bits on 9x systems.
std::string OsBuildText(const TOsVersion& v);

// A registry value's text: REG_SZ or REG_EXPAND_SZ only, cut at the first zero
// (the stored terminator, when there is one). Any other type gives nothing.
std::optional<std::string> RegistryText(std::uint32_t type, std::string_view data);
// A 32-bit registry number: REG_DWORD, or REG_BINARY, of exactly 4 bytes.
std::optional<std::uint32_t> RegistryNumber(std::uint32_t type, std::string_view data);
// Removes every zero character (the adapter string is stored as UTF-16 bytes).
std::string WithoutZeros(std::string_view data);

// The video key named by the "\Device\Video0" value: its text from "\SYSTEM" (found
// in any case) on, without the leading "\"; "" without "\SYSTEM".
std::string VideoKeyFromDeviceValue(std::string_view value);
// adapter + " (driver " + version + " - RAM " + megabytes + " MB)".
std::string VideoCardText(std::string_view adapter, std::string_view driverVersion, std::uint32_t memoryBytes);

// "ProcessorNameString" trimmed, else vendor " - " identifier, else "Unknown processor".
std::string ProcessorText(std::string_view nameString, std::string_view vendor, std::string_view identifier);

// A privilege line: the name padded to 31, " - ON" or " - OFF", CR LF.
std::string PrivilegeLine(std::string_view name, bool enabled);

// "3625 Mb": bytes in MB, rounded.
std::string MegabytesText(std::uint64_t bytes);
// "22.47 Gb": bytes / 2^30 with at most two decimals ("0.##").
std::string GigabytesText(std::uint64_t bytes);
// "1024 x 768, 32 bit".
std::string DisplayModeText(int width, int height, int bitsPerPixel);

// The printer of the profile's "device" entry ("CVTestLaser,winspool,CUPS:"): up to
// its first comma, leading spaces skipped.
std::string PrinterFromProfileDevice(std::string_view device);
// driver name + " (driver " + version + ")"; "" without a driver name.
std::string PrinterText(std::string_view driverName, std::string_view driverVersion);

// Every command-line parameter in double quotes, separated by one space.
std::string ParametersText(const std::vector<std::string>& parameters);

// The locale id of a system-locale enumeration text: its characters 5 to 8 as
// hexadecimal ("00000419" gives 0x419). Short or non-hexadecimal texts give nothing.
std::optional<std::uint32_t> LocaleIdFromText(std::string_view text);
// A code page text of at most 6 decimal digits; anything else gives nothing.
std::optional<std::uint32_t> CodePageFromText(std::string_view text);

// One network adapter as the IP helper lists it.
struct TAdapterFacts {
  bool Dhcp = false;
  std::string IpAddress, Submask, Gateway;  // the first of each list
  // The DNS servers of the per-adapter information; none when it was not readable.
  std::optional<std::vector<std::string>> DnsServers;
};
struct TNetworkTexts {
  std::string IpAddress, Submask, Gateway, Dns1, Dns2, Dhcp;
};
// "192.168.001.005" of "192.168.1.5"; an empty or malformed address gives
// "000.000.000.000".
std::string PaddedAddress(std::string_view address);
// The six texts, the adapters separated by " - ".
TNetworkTexts NetworkTexts(const std::vector<TAdapterFacts>& adapters);

}  // namespace cv
