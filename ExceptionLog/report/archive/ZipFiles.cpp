// The DOS time stamp of a zip entry.
#include "ExceptionLog/report/archive/ZipFiles.h"

namespace cv {

std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return (1u << 5) | 1u;  // 1980-01-01 00:00:00
  if (year > 2107) year = 2107;
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

}  // namespace cv
