// The owner name and the local date of a message: the registry and the system clock.
#include <windows.h>

#include "ExceptionLog/send/mail/MailMessage.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Reads a string value under HKEY_LOCAL_MACHINE. A missing key or value, or a non-string type,
// gives an empty string.
std::string RegistryText(const char* key, const char* value) {
  HKEY handle = nullptr;
  if (Advapi32().RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::string();
  char buffer[512] = {};
  // One byte is held back so the buffer always stays terminated. strnlen then stops at the first
  // null within the bytes actually read.
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  std::string text;
  if (Advapi32().RegQueryValueExA(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    text.assign(buffer, ::strnlen(buffer, size));
  Advapi32().RegCloseKey(handle);
  return text;
}

}  // namespace

std::string TSystemMailEnvironment::OwnerName() {
  // The registered owner, as the system information reads it.
  std::string owner = RegistryText("SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION", "RegisteredOwner");
  // If the current key has no owner, the older key is tried next, then a setup key's default name,
  // and finally the login name.
  if (owner.empty()) owner = RegistryText("SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION", "RegisteredOwner");
  if (owner.empty()) owner = RegistryText("SOFTWARE\\MICROSOFT\\MS SETUP (ACME)\\USER INFO", "DefName");
  if (!owner.empty()) return owner;
  // The buffer holds a user name of up to 256 characters plus its terminator.
  char user[257] = {};
  DWORD size = sizeof user;
  return Advapi32().GetUserNameA(user, &size) ? std::string(user) : std::string();
}

TMailDate TSystemMailEnvironment::Now() {
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone;
  const DWORD kind = ::GetTimeZoneInformation(&zone);
  // Bias is UTC minus local time in minutes. The daylight or standard adjustment for the current
  // period is added to it.
  LONG bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  else if (kind == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  TMailDate d;
  d.Year = local.wYear;
  d.Month = local.wMonth;
  d.Day = local.wDay;
  d.DayOfWeek = local.wDayOfWeek;
  d.Hour = local.wHour;
  d.Minute = local.wMinute;
  d.Second = local.wSecond;
  // Negating the bias gives local time minus UTC, so a bias of 300 becomes -300. If the zone
  // cannot be read, the offset is 0.
  d.UtcOffsetMinutes = kind == TIME_ZONE_ID_INVALID ? 0 : -static_cast<int>(bias);
  return d;
}

// This is a 32-bit count of milliseconds since system start, which wraps after about 49.7 days.
std::uint32_t TSystemMailEnvironment::TickCount() { return ::GetTickCount(); }

}  // namespace cv
