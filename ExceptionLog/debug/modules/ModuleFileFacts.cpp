/*
 * Turns raw values from the system into the module list's file facts: a packed date and time into
 * a stamp, a module file name into its report form, a path into root and components, and
 * version-resource numbers and strings into text and lookup keys. Each function is independent and
 * works on its arguments alone.
 */
#include "ExceptionLog/debug/modules/ModuleFileFacts.h"

#include <algorithm>
#include <cstring>

#include "ExceptionLog/base/Text.h"

namespace cv {

// Fields are unpacked without validation, so a zero month or day passes through as 0. A zero date
// gives the year 1980. Seconds are stored halved, so time bits 0x0003 give Second 6.
TFileStamp FileStampFromDos(std::uint16_t date, std::uint16_t time) {
  TFileStamp s;
  s.Year = static_cast<std::uint16_t>(1980 + (date >> 9));
  s.Month = static_cast<std::uint8_t>((date >> 5) & 0x0F);
  s.Day = static_cast<std::uint8_t>(date & 0x1F);
  s.Hour = static_cast<std::uint8_t>(time >> 11);
  s.Minute = static_cast<std::uint8_t>((time >> 5) & 0x3F);
  s.Second = static_cast<std::uint8_t>((time & 0x1F) * 2);
  return s;
}

std::string ModuleFileNameText(std::string_view name) {
  const std::size_t question = name.find('?');
  if (question == std::string_view::npos) return std::string(name);
  const std::size_t colon = name.find(':', question);
  if (colon == std::string_view::npos || colon == 0) return std::string(name);
  // Starts one character before the colon, which keeps the drive letter.
  return std::string(name.substr(colon - 1));
}

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The root is the drive for "C:...", "\\server" for a UNC path (the whole path when no further
  // backslash follows), and an empty string for a relative path.
  if (path.size() >= 2 && path[1] == ':') {
    parts.emplace_back(path.substr(0, 2));
    start = 2;
  } else if (path.rfind("\\\\", 0) == 0) {
    const std::size_t end = path.find('\\', 2);
    parts.emplace_back(path.substr(0, end));
    start = end == std::string_view::npos ? path.size() : end;
  } else {
    parts.emplace_back();
  }
  // Runs of backslashes are skipped, so "C:\a\\b\" gives "C:", "a" and "b", with no empty
  // components.
  while (start < path.size()) {
    if (path[start] == '\\') {
      ++start;
      continue;
    }
    const std::size_t end = std::min(path.find('\\', start), path.size());
    parts.emplace_back(path.substr(start, end - start));
    start = end;
  }
  return parts;
}

std::string FileVersionText(std::uint32_t ms, std::uint32_t ls) {
  if (ms == 0 && ls == 0) return std::string();
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

std::string VersionValueText(const char* value, std::size_t length) {
  if (value == nullptr) return std::string();
  // Searches only the first length bytes, so a value without a terminator is taken at its full
  // length.
  const void* zero = std::memchr(value, 0, length);
  return std::string(value, zero != nullptr ? static_cast<const char*>(zero) - value : length);
}

std::string VersionStringKey(std::uint16_t language, std::uint16_t codePage, std::string_view name) {
  // The language digits come before the code-page digits.
  return "\\StringFileInfo\\" + HexText(language, 4) + HexText(codePage, 4) + "\\" + std::string(name);
}

}  // namespace cv
