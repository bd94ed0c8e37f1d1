/*
 * Reads and edits ini text in memory. Lines splits the text and keeps each line's end offset,
 * SectionName and KeyIs recognise header and key lines, and IniValue returns the first matching
 * key inside a section of the asked name. ParseDialogSettings reads each setting through Number,
 * so anything unusable keeps its default. SetIniValue splices one entry into the original text at
 * those offsets, so comments, order and unknown keys stay as they were. WriteDialogSettings calls
 * it once per key of the chosen part, each call working on the previous call's result.
 */
#include "ExceptionLog/ui/DialogSettings.h"

#include <charconv>
#include <vector>

#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

constexpr std::size_t kValueLimit = 2047;  // the reader's buffer of 2048 bytes

struct TLine {
  std::string_view Text;  // without its line break
  std::size_t End = 0;    // offset just past its line break
};

// Splits at "\n" and drops a "\r" just before it. End points past the break so that callers can
// splice the original text. A last line without a break still counts, and empty text gives no
// lines: "a\r\nb" gives "a" (End 3) and "b" (End 4).
std::vector<TLine> Lines(std::string_view text) {
  std::vector<TLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::size_t cut = end;
    if (cut > start && text[cut - 1] == '\r') --cut;
    lines.push_back(TLine{text.substr(start, cut - start), next});
    start = next;
  }
  return lines;
}

// "[name]" gives name; anything else nothing.
std::optional<std::string> SectionName(std::string_view line) {
  // The line is trimmed first, so an indented header counts; text after "]" is ignored and the
  // name is trimmed, so "[ User ] x" gives "User".
  const std::string t = TrimText(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return TrimText(std::string_view(t).substr(1, close - 1));
}

// Only the first "=" splits, so a value may itself hold "=". The key is compared trimmed and
// without case; value gets the raw rest, untrimmed. A line without "=" is no key.
bool KeyIs(std::string_view line, std::string_view key, std::string_view* value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  if (!EqualNoCase(TrimText(line.substr(0, eq)), key)) return false;
  if (value != nullptr) *value = line.substr(eq + 1);
  return true;
}

// A leading "+" is skipped because from_chars does not accept it. The whole trimmed text must
// parse, so "12px" and "" give nothing, as does a number outside low..high.
std::optional<int> Number(std::string_view iniText, std::string_view section, std::string_view key, int low,
                          int high) {
  const std::optional<std::string> text = IniValue(iniText, section, key);
  if (!text) return std::nullopt;
  const std::string t = TrimText(*text);
  int value = 0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (t.empty() || error != std::errc() || end != last || value < low || value > high) return std::nullopt;
  return value;
}

// Line breaks would split one entry into several lines of the file.
std::string Clean(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

// Returns at the first matching key line inside a section of that name; a later duplicate of the
// key is never reached. Keys before any header belong to no section.
std::optional<std::string> IniValue(std::string_view iniText, std::string_view section, std::string_view key) {
  bool inSection = false;
  for (const TLine& line : Lines(iniText)) {
    if (const std::optional<std::string> name = SectionName(line.Text)) {
      inSection = EqualNoCase(*name, section);
      continue;
    }
    std::string_view value;
    if (inSection && KeyIs(line.Text, key, &value)) {
      std::string v = TrimText(value);
      // A value in quotes loses them, as the system's reader does.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (v.size() > kValueLimit) v.resize(kValueLimit);
      return v;
    }
  }
  return std::nullopt;
}

// Width and Height must be at least 1, columns at least 0. Left and Top stay empty unless valid,
// which means centred.
TDialogSettings ParseDialogSettings(std::string_view ini) {
  TDialogSettings s;
  constexpr int kMaxSize = 100000;
  if (auto v = Number(ini, "Coordinates", "Width", 1, kMaxSize)) s.Width = *v;
  if (auto v = Number(ini, "Coordinates", "Height", 1, kMaxSize)) s.Height = *v;
  s.Left = Number(ini, "Coordinates", "Left", -kMaxSize, kMaxSize);
  s.Top = Number(ini, "Coordinates", "Top", -kMaxSize, kMaxSize);
  // Minimised (6) would hide the modal dialog from the user: it opens normal.
  if (auto v = Number(ini, "Coordinates", "WindowsState", 1, 6); v && *v == 3) s.WindowsState = 3;
  for (std::size_t i = 0; i < s.Col.size(); ++i)
    if (auto v = Number(ini, "Coordinates", "Col" + std::to_string(i), 0, kMaxSize)) s.Col[i] = *v;
  for (std::size_t i = 0; i < s.ColMod.size(); ++i)
    if (auto v = Number(ini, "Coordinates", "ColMod" + std::to_string(i), 0, kMaxSize)) s.ColMod[i] = *v;
  for (std::size_t i = 0; i < s.ColPro.size(); ++i)
    if (auto v = Number(ini, "Coordinates", "ColPro" + std::to_string(i), 0, kMaxSize)) s.ColPro[i] = *v;
  if (auto v = IniValue(ini, "User", "Email")) s.Email = *v;
  return s;
}

std::string SetIniValue(std::string_view ini, std::string_view section, std::string_view key,
                        std::string_view value) {
  // The entry brings its own "\r\n", because a replaced line loses its break along with it.
  const std::string entry = std::string(key) + "=" + Clean(value) + "\r\n";
  const std::vector<TLine> lines = Lines(ini);
  bool inSection = false;
  std::size_t sectionEnd = std::string_view::npos;  // offset past the section's last non-blank line
  std::size_t start = 0;
  for (const TLine& line : lines) {
    if (const std::optional<std::string> name = SectionName(line.Text)) {
      // A second header ends the search, so a later repeat of the same section is not scanned and
      // a new entry goes after the first one.
      if (inSection) break;
      inSection = EqualNoCase(*name, section);
      if (inSection) sectionEnd = line.End;
    } else if (inSection) {
      if (KeyIs(line.Text, key, nullptr))
        return std::string(ini.substr(0, start)) + entry + std::string(ini.substr(line.End));
      // Blank lines do not move sectionEnd, so the entry lands after the last key rather than
      // after trailing blank lines: "[A]\r\nx=1\r\n\r\n[B]" gets "y=2" right after "x=1".
      if (!TrimText(line.Text).empty()) sectionEnd = line.End;
    }
    start = line.End;
  }
  if (sectionEnd != std::string_view::npos) {
    std::string out(ini.substr(0, sectionEnd));
    // Only the text's last line can lack a break; it gets one before the entry.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out + entry + std::string(ini.substr(sectionEnd));
  }
  std::string out(ini);
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  // No such section: a new one goes at the end.
  return out + "[" + std::string(section) + "]\r\n" + entry;
}

std::string WriteDialogSettings(std::string_view ini, const TDialogSettings& s, TSettingsPart which) {
  std::string out(ini);
  // Each call parses the text the previous call produced, so keys written earlier in this call are
  // found by later ones.
  const auto set = [&out](std::string_view section, const std::string& key, const std::string& value) {
    out = SetIniValue(out, section, key, value);
  };
  switch (which) {
    case TSettingsPart::Coordinates:
      set("Coordinates", "Width", std::to_string(s.Width));
      set("Coordinates", "Height", std::to_string(s.Height));
      // Without a stored Left or Top the file keeps whatever values it has.
      if (s.Left) set("Coordinates", "Left", std::to_string(*s.Left));
      if (s.Top) set("Coordinates", "Top", std::to_string(*s.Top));
      // Coordinates also writes WindowsState.
      [[fallthrough]];
    case TSettingsPart::StateOnly:
      set("Coordinates", "WindowsState", std::to_string(s.WindowsState));
      break;
    case TSettingsPart::CallStackColumns:
      for (std::size_t i = 0; i < s.Col.size(); ++i) set("Coordinates", "Col" + std::to_string(i), std::to_string(s.Col[i]));
      break;
    case TSettingsPart::ModuleColumns:
      for (std::size_t i = 0; i < s.ColMod.size(); ++i)
        set("Coordinates", "ColMod" + std::to_string(i), std::to_string(s.ColMod[i]));
      break;
    case TSettingsPart::ProcessColumns:
      for (std::size_t i = 0; i < s.ColPro.size(); ++i)
        set("Coordinates", "ColPro" + std::to_string(i), std::to_string(s.ColPro[i]));
      break;
    case TSettingsPart::Email:
      set("User", "Email", s.Email);
      break;
  }
  return out;
}

}  // namespace cv
