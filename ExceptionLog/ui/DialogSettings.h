// "Corvane.ini": where the detailed dialog was and how wide its list columns were,
// and the e-mail address last entered in the classic dialog. Portable over the file's
// text; the Win32 side finds the file (the Windows folder, else the fallback folder)
// and reads and writes it whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

struct TDialogSettings {
  int Width = 745;
  int Height = 468;  // without the check-box band
  std::optional<int> Left, Top;  // none: centred on the screen
  int WindowsState = 1;          // 1 normal, 3 maximised (a stored minimised state opens normal)
  std::array<int, 6> Col{89, 92, 126, 126, 200, 61};
  std::array<int, 7> ColMod{80, 96, 175, 50, 54, 712, 80};
  std::array<int, 8> ColPro{48, 134, 232, 56, 57, 47, 52, 330};
  std::string Email;
};

// The settings in an ini text. A value that is missing, not a decimal number or out
// of its range leaves that key's default.
TDialogSettings ParseDialogSettings(std::string_view iniText);

// The value of section/key in an ini text (case-insensitive names), at most 2047
// characters as the system's reader gives it; nothing when absent.
std::optional<std::string> IniValue(std::string_view iniText, std::string_view section, std::string_view key);

// The ini text with section/key set to value: the key's line replaced, or added at
// the end of its section, or a new section added at the end. Other lines stay as
// they were. Line breaks in value are dropped.
std::string SetIniValue(std::string_view iniText, std::string_view section, std::string_view key,
                        std::string_view value);

// The ini text with the coordinates, the column widths or the e-mail of settings
// written in; Which says what.
enum class TSettingsPart { Coordinates, StateOnly, CallStackColumns, ModuleColumns, ProcessColumns, Email };
std::string WriteDialogSettings(std::string_view iniText, const TDialogSettings& settings, TSettingsPart which);

}  // namespace cv
