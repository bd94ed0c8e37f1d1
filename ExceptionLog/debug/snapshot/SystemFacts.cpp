/*
 * Formats the plain values the Win32 gatherers read into report texts, and parses raw registry,
 * locale and address answers; no state is shared between calls. Most functions stand alone, and a
 * few build on others here: DurationText joins Plural parts, MailDateText appends ZoneText,
 * LocaleIdFromText reads through HexDigit, and NetworkTexts lays out each adapter's addresses
 * through PaddedAddress. A parser that cannot read its input returns an empty text or an empty
 * optional, so a gatherer can pass a system answer on without checking it first.
 */
#include "ExceptionLog/debug/snapshot/SystemFacts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

// The registry value types as the Win32 headers number them (REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY
// 3, REG_DWORD 4), written out so this portable file needs no Windows header.
constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4;

// Only counts above 1 take the "s", so 0 and 1 stay singular: Plural(0, "second") gives "0 second"
// and Plural(2, "hour") gives "2 hours".
std::string Plural(std::uint64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n > 1 ? "s" : "");
}

// Letters are matched in either case through AsciiUpper. Any character outside 0-9 and A-F gives
// -1, which the caller treats as a failed parse.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char u = AsciiUpper(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

// ---- process facts

std::string PriorityName(std::uint32_t priorityClass) {
  // The cases are the Win32 priority class values, so a combined or unknown value gets the empty
  // name.
  switch (priorityClass) {
    case 32: return "Normal";
    case 64: return "Low";
    case 128: return "High";
    case 256: return "Real-Time";
    case 16384: return "Below-Normal";
    case 32768: return "Above-Normal";
    default: return std::string();
  }
}

std::string ThreadCountText(std::int32_t count) { return count == 0 ? "??" : std::to_string(count); }

std::string FolderText(std::string_view fileName) {
  if (fileName.rfind("\\??\\", 0) == 0) fileName.remove_prefix(4);
  std::string folder(FolderOf(fileName));
  // "C:\" is a drive root: "C:".
  if (folder.size() == 3 && folder[1] == ':' && folder[2] == '\\') folder.pop_back();
  return folder;
}

std::string SizeText(std::uint32_t bytes) {
  if (bytes == 0) return "??? Kb";
  // Widening to 64 bits keeps the added 512 from wrapping near 4 GB. Adding half a kilobyte rounds
  // to the nearest: 1536 bytes gives (1536+512)/1024 = 2, "2 Kb", and 511 bytes gives "0 Kb".
  return std::to_string((std::uint64_t{bytes} + 512) / 1024) + " Kb";
}

std::string ShortVersion(std::string_view version) {
  const std::size_t first = version.find('.');
  // The second dot is looked for only after a first one is found. "6.0.6002.18005" has dots at 1
  // and 3 and keeps "6.0." before the "x"; "6.1" and "6" come back whole.
  const std::size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(version);
  return std::string(version.substr(0, second + 1)) + "x";
}

void CountThreadsByOwner(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& owners,
                         std::vector<std::int32_t>& counts) {
  counts.assign(ids.size(), 0);
  std::size_t last = 0;
  for (std::uint32_t owner : owners) {
    // Consecutive entries usually share an owner, so the index found last is tried before any
    // search. ids must be sorted ascending for lower_bound to find the owner.
    if (last < ids.size() && ids[last] == owner) {
      ++counts[last];
      continue;
    }
    const auto at = std::lower_bound(ids.begin(), ids.end(), owner);
    // An owner that is not among ids is skipped and leaves last unchanged.
    if (at == ids.end() || *at != owner) continue;
    last = static_cast<std::size_t>(at - ids.begin());
    ++counts[last];
  }
}

// ---- system facts

std::string ZoneText(int zoneMinutes) {
  // The hours and minutes come from the magnitude, so the sign is printed only once: -330 gives
  // "-0530". The %100 keeps the hours to two digits.
  const int a = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", zoneMinutes < 0 ? '-' : '+', (a / 60) % 100, a % 60);
  return buf;
}

std::string TimeStampText(const TMoment& moment) {
  const TLocalTime& t = moment.Local;
  // Year 0 is TMoment's default and marks a moment that was never noted.
  if (t.Year == 0) return std::string();
  char text[16];
  // Each field is reduced modulo its width, so the 14 digits and the terminator always fit the 16
  // bytes: 2024-03-05 09:07:02 gives "20240305090702".
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.Year % 10000, t.Month % 100, t.Day % 100, t.Hour % 100,
                t.Minute % 100, t.Second % 100);
  return text;
}

std::string MailDateText(const TLocalTime& t, int zoneMinutes) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // Month 1 maps to index (1+11)%12 = 0, "Jan", and month 12 to 11, "Dec"; DayOfWeek counts from
  // Sunday as 0. Both indexes are reduced, so an out-of-range field cannot read past the tables.
  std::snprintf(buf, sizeof buf, "%s, %u %s %u %02u:%02u:%02u ", kDays[t.DayOfWeek % 7], unsigned(t.Day),
                kMonths[(t.Month + 11) % 12], unsigned(t.Year), unsigned(t.Hour), unsigned(t.Minute),
                unsigned(t.Second));
  return buf + ZoneText(zoneMinutes);
}

std::optional<TLocalTime> TimeFromDays(double days) {
  // Days 1899-12-30 .. 9999-12-31: -693593 .. 2958465.
  if (!(days >= -693593.0 && days < 2958466.0)) return std::nullopt;
  // The negated range test also rejects NaN, since every comparison with it is false. A cast
  // truncates toward zero, so -1.25 gives -1 and the next line lowers it to -2; the fraction is
  // then 0.75, which is 18:00.
  long long whole = static_cast<long long>(days);
  if (static_cast<double>(whole) > days) --whole;  // towards minus infinity
  long long seconds = static_cast<long long>((days - static_cast<double>(whole)) * 86400.0 + 0.5);
  // Rounding to the nearest second can reach 86400 when the fraction is just below 1. That case
  // becomes 00:00:00 of the next day.
  if (seconds >= 86400) {
    ++whole;
    seconds -= 86400;
  }
  TLocalTime t;
  // C++ % keeps the sign of a negative whole, so adding 7 keeps the index in 0-6. Example: 25569 %
  // 7 = 5 and (5+7+6) % 7 = 4, a Thursday, which 1970-01-01 was.
  t.DayOfWeek = static_cast<std::uint8_t>(((whole % 7) + 7 + 6) % 7);  // 1899-12-30 was a Saturday
  // Civil date from days since 1970-01-01 (1899-12-30 is 25569 days earlier).
  const long long z = whole - 25569 + 719468;
  // The civil conversion works in 400-year eras of 146097 days and counts months from March, so
  // the leap day falls last in the year; the z-146096 branch floors the division for a negative z.
  // Tracing days 25569.5: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1,
  // year 369+1600+1 = 1970, seconds 43200, which gives 1970-01-01 12:00:00.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // A year outside 1 to 9999 gives nothing, so Year never holds more than four digits.
  if (year < 1 || year > 9999) return std::nullopt;
  t.Year = static_cast<std::uint16_t>(year);
  t.Month = static_cast<std::uint8_t>(month);
  t.Day = static_cast<std::uint8_t>(day);
  t.Hour = static_cast<std::uint8_t>(seconds / 3600);
  t.Minute = static_cast<std::uint8_t>(seconds / 60 % 60);
  t.Second = static_cast<std::uint8_t>(seconds % 60);
  return t;
}

std::string DurationText(std::uint64_t seconds) {
  // Days are not capped. 90061 seconds gives the parts 1, 1, 1 and "1 day, 1 hour, 1 minute, 1
  // second"; 60 seconds gives "1 minute, 0 second".
  const std::uint64_t parts[] = {seconds / 86400, (seconds / 3600) % 24, (seconds / 60) % 60};
  const char* const units[] = {"day", "hour", "minute"};
  std::string out;
  for (int i = 0; i < 3; ++i)
    if (parts[i] != 0) out += Plural(parts[i], units[i]) + ", ";
  return out + Plural(seconds % 60, "second");
}

std::string FoldControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast makes bytes 128-255 count as printable, so multibyte text passes through unchanged.
    if (static_cast<unsigned char>(text[i]) >= 32) {
      out += text[i];
      continue;
    }
    // The loop below swallows the rest of the run, so "a\r\nb" becomes "a b" and a trailing "\r\n"
    // becomes one trailing space.
    out += ' ';
    while (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 32) ++i;
  }
  return out;
}

std::string OsNameText(const TOsVersion& v) {
  std::string name = "Microsoft Windows ";
  // On 9x the minor version picks the release: below 10 is 95, below 90 is 98, and 90 is ME. A
  // service text of "B" keeps plain 95 and "A" keeps plain 98; any other text names the later
  // edition.
  if (!v.IsNt) {
    const std::string service = TrimText(v.Service);
    if (v.Minor < 10)
      name += service == "B" ? "95" : "95 OSR 2";
    else if (v.Minor < 90)
      name += service == "A" ? "98" : "98 SE";
    else if (v.Minor == 90)
      name += "ME";
    return name;
  }
  // By major and minor: one name for every 6.x would call 7 to 8.1 "Vista".
  if (v.Major == 4) return name + "NT 4.0";
  // An unknown minor appends "", so the name ends with the trailing space of "Microsoft Windows ".
  if (v.Major == 5) return name + (v.Minor == 0 ? "2000" : v.Minor == 1 ? "XP" : v.Minor == 2 ? "2003" : "");
  if (v.Major == 6) {
    static const char* const k6[] = {"Vista", "7", "8", "8.1"};
    return name + (v.Minor < 4 ? k6[v.Minor] : "");
  }
  // Windows 11 still reports 10.0; only a build number of 22000 or above tells it apart.
  if (v.Major == 10 && v.Minor == 0) return name + (v.Build >= 22000 ? "11" : "10");
  return name;
}

// On 9x the high word of the build number is not part of the build, so only the low 16 bits are
// printed.
std::string OsBuildText(const TOsVersion& v) { return std::to_string(v.IsNt ? v.Build : v.Build & 0xFFFF); }

std::optional<std::string> RegistryText(std::uint32_t type, std::string_view data) {
  if (type != kRegSz && type != kRegExpandSz) return std::nullopt;
  // find gives npos when there is no zero, and min turns that into the whole size, so an
  // unterminated value is kept entire.
  return std::string(data.substr(0, std::min(data.find('\0'), data.size())));
}

std::optional<std::uint32_t> RegistryNumber(std::uint32_t type, std::string_view data) {
  if ((type != kRegDword && type != kRegBinary) || data.size() != 4) return std::nullopt;
  const auto b = [&data](int i) { return std::uint32_t{static_cast<unsigned char>(data[i])}; };
  // The bytes are read little-endian: 01 02 00 00 gives 0x201, which is 513.
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

std::string WithoutZeros(std::string_view data) {
  std::string out;
  for (char c : data)
    if (c != '\0') out += c;
  return out;
}

std::string VideoKeyFromDeviceValue(std::string_view value) {
  const std::string upper = AsciiUpperCase(value);
  // The search runs on an uppercase copy, so "\System" also matches. The slice is taken from the
  // original to keep its case, and at+1 skips the backslash.
  const std::size_t at = upper.find("\\SYSTEM");
  if (at == std::string::npos) return std::string();
  return std::string(value.substr(at + 1));
}

std::string VideoCardText(std::string_view adapter, std::string_view driverVersion, std::uint32_t memoryBytes) {
  // The shift truncates: 268435456 bytes gives "256 MB", and a memory of 0 gives "0 MB".
  return TrimText(adapter) + " (driver " + std::string(driverVersion) + " - RAM " + std::to_string(memoryBytes >> 20) +
         " MB)";
}

std::string ProcessorText(std::string_view nameString, std::string_view vendor, std::string_view identifier) {
  std::string text = TrimText(nameString);
  if (text.empty()) {
    text = TrimText(vendor);
    const std::string id = TrimText(identifier);
    // The separator is added only when both parts are present. A vendor alone stays alone, and an
    // identifier without a vendor is dropped.
    if (!text.empty() && !id.empty()) text += " - " + id;
  }
  return text.empty() ? "Unknown processor" : text;
}

std::string PrivilegeLine(std::string_view name, bool enabled) {
  std::string line(name);
  // Names are padded to 31 columns so the markers line up; a longer name is kept whole and pushes
  // its marker to the right.
  if (line.size() < 31) line.resize(31, ' ');
  return line + (enabled ? " - ON" : " - OFF") + "\r\n";
}

// Adding 2^19 rounds to the nearest: 1572864 bytes (1.5 MB) gives "2 Mb".
std::string MegabytesText(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " Mb"; }

std::string GigabytesText(std::uint64_t bytes) {
  // Hundredths, rounded, in integers: a double would print 0.1 + 0.2 wrongly.
  const std::uint64_t hundredths = (bytes * 100 + (std::uint64_t{1} << 29)) >> 30;
  // hundredths is bytes/2^30 in hundredths, rounded: 1610612736 bytes gives 150, and the integer
  // part is 1.
  std::string text = std::to_string(hundredths / 100);
  const unsigned frac = static_cast<unsigned>(hundredths % 100);
  // A zero fraction prints no point, and a zero second digit is dropped: 150 gives "1.5", 200
  // gives "2" and 205 gives "2.05".
  if (frac != 0) {
    text += '.';
    text += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) text += static_cast<char>('0' + frac % 10);
  }
  return text + " Gb";
}

std::string DisplayModeText(int width, int height, int bitsPerPixel) {
  return std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(bitsPerPixel) + " bit";
}

std::string PrinterFromProfileDevice(std::string_view device) {
  // An all-space text gives npos, which min turns into the full length, so the result is "".
  const std::size_t start = std::min(device.find_first_not_of(' '), device.size());
  device.remove_prefix(start);
  return std::string(device.substr(0, std::min(device.find(','), device.size())));
}

std::string PrinterText(std::string_view driverName, std::string_view driverVersion) {
  if (driverName.empty()) return std::string();
  return std::string(driverName) + " (driver " + std::string(driverVersion) + ")";
}

std::string ParametersText(const std::vector<std::string>& parameters) {
  std::string out;
  // Each parameter is quoted as it stands: {"a", "b c"} gives "a" "b c" with quotes, and an empty
  // list gives "".
  for (const std::string& p : parameters) out += (out.empty() ? "\"" : " \"") + p + "\"";
  return out;
}

std::optional<std::uint32_t> LocaleIdFromText(std::string_view text) {
  // Only characters 4 to 7 are read and the first four are not checked: "00000419" gives 0x419,
  // which is 1049.
  if (text.size() < 8) return std::nullopt;
  std::uint32_t id = 0;
  for (std::size_t i = 4; i < 8; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    id = id * 16 + static_cast<std::uint32_t>(d);
  }
  return id;
}

std::optional<std::uint32_t> CodePageFromText(std::string_view text) {
  // With at most six digits, n cannot exceed 999999 and so cannot overflow.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

std::string PaddedAddress(std::string_view address) {
  const std::string kNone = "000.000.000.000";
  std::string out;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops after a fourth digit so the check below can reject it. Each of the four parts
    // must have 1 to 3 digits and be at most 255.
    while (i < address.size() && address[i] >= '0' && address[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(address[i] - '0');
      ++digits;
      ++i;
    }
    // An empty part, as in "" or "1..2.3", ends the parse with kNone.
    if (digits == 0 || digits > 3 || value > 255) return kNone;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", value);
    out += buf;
    if (++parts == 4) break;
    // Anything but a dot after parts 1 to 3 gives kNone, and so does any text after part 4, which
    // the return checks: "1.2.3.4.5" and "1.2.3" both give kNone.
    if (i >= address.size() || address[i] != '.') return kNone;
    out += '.';
    ++i;
  }
  return i == address.size() ? out : kNone;
}

TNetworkTexts NetworkTexts(const std::vector<TAdapterFacts>& adapters) {
  static const char kSeparator[] = " - ";
  TNetworkTexts t;
  for (const TAdapterFacts& a : adapters) {
    std::string dhcp = a.Dhcp ? "ON" : "OFF";
    // ON or OFF is padded to 15, the width of a padded address, so each column's entries line up
    // adapter by adapter.
    dhcp.resize(15, ' ');
    t.Dhcp += dhcp + kSeparator;
    t.IpAddress += PaddedAddress(a.IpAddress) + kSeparator;
    t.Submask += PaddedAddress(a.Submask) + kSeparator;
    t.Gateway += PaddedAddress(a.Gateway) + kSeparator;
    // An adapter with unreadable DNS adds nothing to Dns1 and Dns2, so those texts can hold fewer
    // entries than the others. A missing first or second server prints as zeros.
    if (a.DnsServers) {
      const std::vector<std::string>& dns = *a.DnsServers;
      t.Dns1 += PaddedAddress(dns.empty() ? std::string_view() : dns[0]) + kSeparator;
      t.Dns2 += PaddedAddress(dns.size() < 2 ? std::string_view() : dns[1]) + kSeparator;
    }
  }
  // Each text ends with one separator per adapter, and the last one is cut off. With no adapters,
  // all six texts stay "".
  for (std::string* s : {&t.IpAddress, &t.Submask, &t.Gateway, &t.Dns1, &t.Dns2, &t.Dhcp})
    if (s->size() >= 3 && s->compare(s->size() - 3, 3, kSeparator) == 0) s->resize(s->size() - 3);
  return t;
}

}  // namespace cv
