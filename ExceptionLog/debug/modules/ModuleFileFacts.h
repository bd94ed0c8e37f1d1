// What the module records keep of a module's file: its name as a report writes it,
// its last-write stamp and its version, from plain values the Win32 gatherer
// (ModuleList_win32.cpp) reads, so the rules are tested in the host build. Every
// parser takes whatever bytes the system returned: garbage gives an empty result,
// never a crash. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// A file's last-write time in local time, in the 2-second steps of the system's 16-bit
// date and time form: the form the module list keeps and compares.
struct TFileStamp {
  std::uint16_t Year = 0;
  std::uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};

// The stamp of a 16-bit date and time pair (the packed form: year since 1980, month,
// day; hour, minute, seconds / 2).
TFileStamp FileStampFromDos(std::uint16_t date, std::uint16_t time);

// The module file name rule: a name containing "?" keeps the text from the character
// before the next ":" onwards ("\??\C:\x" gives "C:\x"); without a later ":" (or with
// nothing before it) the name stays as it is.
std::string ModuleFileNameText(std::string_view name);

// The path components of name for the expansion of short ("~") names: the first is
// the root ("C:", "\\server"), each other one a folder or file name.
std::vector<std::string> PathComponents(std::string_view path);

// "1.2.3.4" from the fixed version's two 32-bit halves; "" for 0.0.0.0.
std::string FileVersionText(std::uint32_t versionMs, std::uint32_t versionLs);

// A version-resource string as VerQueryValue hands it: at most length characters, cut
// at the first zero (the stored terminator, or one the value carries early).
std::string VersionValueText(const char* value, std::size_t length);

// "\StringFileInfo\040904E4\FileDescription" for a translation's pair and a name.
std::string VersionStringKey(std::uint16_t language, std::uint16_t codePage, std::string_view name);

}  // namespace cv
