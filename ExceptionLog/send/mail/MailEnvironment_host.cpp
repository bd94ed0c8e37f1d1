// The owner name and the local date of a message on the host: the login name and the
// C library's clock.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "ExceptionLog/send/mail/MailMessage.h"

namespace cv {

std::string TSystemMailEnvironment::OwnerName() {
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

TMailDate TSystemMailEnvironment::Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  TMailDate d;
  d.Year = local.tm_year + 1900;
  d.Month = local.tm_mon + 1;
  d.Day = local.tm_mday;
  d.DayOfWeek = local.tm_wday;
  d.Hour = local.tm_hour;
  d.Minute = local.tm_min;
  d.Second = local.tm_sec;
  d.UtcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return d;
}

std::uint32_t TSystemMailEnvironment::TickCount() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace cv
