/*
 * Parses the INI text line by line and applies each key at once to a TCorvaneModuleOptions or a
 * TDataSettings. [Options] keys go through a setter table built once from the stored-option list
 * plus two extra keys; the other sections are handled inline. Every error is thrown as
 * EOptionsFileError with the file, line and key taken from a Where. The options object stays
 * between BeginUpdate and EndUpdate for the whole text, and values set by lines before a failing
 * one are not undone here.
 */
#include "tools/cvdata/OptionsFile.h"

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

namespace cvtool {

namespace {

// File is a reference, so a Where must not outlive the name it was built from. Key stays empty on
// header lines, so their errors name no key.
struct Where {
  const std::string& File;
  int Line;
  std::string Key;
  [[noreturn]] void Fail(const std::string& what) const {
    std::string msg = File + ":" + std::to_string(Line) + ": ";
    if (!Key.empty()) msg += Key + ": ";
    throw EOptionsFileError(msg + what);
  }
};

// Only spaces, tabs and CR are removed, so CRLF lines read like LF lines.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// strtoull with base 0 takes decimal, 0x hex and leading-0 octal. The sign is handled here: '-' is
// cut off and applied at the end, and a second sign or a leading '+' is refused.
long long ParseInteger(const std::string& v, long long lo, unsigned long long hi, const Where& w) {
  if (v.empty()) w.Fail("a number is required");
  const char* s = v.c_str();
  char* end = nullptr;
  errno = 0;
  const bool neg = s[0] == '-';
  unsigned long long mag = std::strtoull(neg ? s + 1 : s, &end, 0);
  if (*end != '\0' || end == (neg ? s + 1 : s) || errno == ERANGE || (neg ? s[1] == '-' || s[1] == '+' : s[0] == '+')) {
    w.Fail("\"" + v + "\" is not a number");
  }
  // -(lo+1)+1 is the size of lo computed without overflow. For lo = -128 it is 128, so "-128"
  // passes and "-129" fails. For lo = 0 only "-0" passes.
  if (neg ? mag > static_cast<unsigned long long>(-(lo + 1)) + 1 : mag > hi) {
    w.Fail(v + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  // Building the negative as -(mag-1)-1 lets the lowest long long come out without overflow.
  return neg ? -static_cast<long long>(mag - 1) - 1 : static_cast<long long>(mag);
}

// The words are compared without case, but "1" and "0" must match exactly, so "01" is refused.
bool ParseBool(const std::string& v, const Where& w) {
  if (v == "1" || cv::EqualNoCase(v, "true") || cv::EqualNoCase(v, "yes")) return true;
  if (v == "0" || cv::EqualNoCase(v, "false") || cv::EqualNoCase(v, "no")) return false;
  w.Fail("\"" + v + "\" is not a boolean (0, 1, true, false)");
}

// An unquoted value is returned as trimmed, with backslashes literal. Inside quotes, an unknown
// escape keeps its backslash, so "a\tb" in quotes yields a, backslash, t, b.
std::string ParseText(const std::string& v, const Where& w) {
  if (v.empty() || v[0] != '"') return v;
  std::string out;
  std::size_t i = 1;
  for (; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) w.Fail("text ends inside an escape");
    switch (v[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += v[i]; break;  // stands for itself
    }
  }
  if (i >= v.size()) w.Fail("text lacks its closing double quote");
  // Only blanks may follow the closing quote.
  if (!Trim(v.substr(i + 1)).empty()) w.Fail("characters after the closing double quote");
  return out;
}

// The parse is chosen at compile time. Other integer types get the full range of their type, and
// bool and string never reach numeric_limits.
template <class T>
T ParseAs(const std::string& v, const Where& w) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ParseText(v, w);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(v, w);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return static_cast<T>(ParseInteger(v, 0, 0xFFFFFFFFFFFFull, w));  // 48 field bits
  } else {
    return static_cast<T>(ParseInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), w));
  }
}

using Setter = std::function<void(cv::TCorvaneModuleOptions&, const std::string&, const Where&)>;

const std::map<std::string, Setter>& OptionSetters() {
  static const std::map<std::string, Setter> table = [] {
    std::map<std::string, Setter> t;
#define CV_OPTION_SETTER(type, name, def) \
    t[#name] = [](cv::TCorvaneModuleOptions& o, const std::string& v, const Where& w) { o.Set##name(ParseAs<type>(v, w)); };
    // The two keys set after the macro use operator[], so they replace any entry of the same name
    // that the macro made.
    CV_STORED_OPTIONS(CV_OPTION_SETTER)
#undef CV_OPTION_SETTER
    t["FreezeActivate"] = [](cv::TCorvaneModuleOptions& o, const std::string& v, const Where& w) {
      o.SetFreezeActivate(ParseBool(v, w));
    };
    t["LogMaxErrors"] = [](cv::TCorvaneModuleOptions& o, const std::string& v, const Where& w) {
      o.SetLogMaxErrors(ParseAs<std::int32_t>(v, w));
    };
    return t;
  }();
  return table;
}

}  // namespace

void ApplyOptionsText(const std::string& text, const std::string& fileName, cv::TCorvaneModuleOptions& options,
                      TDataSettings& data) {
  std::istringstream in(text);
  std::string raw, section;
  int lineNo = 0;
  // Entries read "section\nkey". A header line never adds one.
  std::set<std::string> seen;  // section + key, so a key set twice is reported
  cv::TExceptionFilter* filter = nullptr;
  bool anyFilter = false;
  options.BeginUpdate();
  try {
    while (std::getline(in, raw)) {
      ++lineNo;
      const std::string line = Trim(raw);
      Where w{fileName, lineNo, {}};
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        if (line.back() != ']') w.Fail("section header lacks its \"]\"");
        section = Trim(line.substr(1, line.size() - 2));
        if (section == "Filter") {
          // The first [Filter] clears the filters already held, and later ones append. So a file
          // with any filter replaces the whole list.
          if (!anyFilter) options.Filters().Clear();
          anyFilter = true;
          filter = &options.Filters().Items(options.Filters().Add(cv::TExceptionFilter{}));
          // The characters '\n' and '\x0b' are adjacent, so the two bounds enclose exactly the
          // "Filter\n..." entries. Each new filter section may therefore set the same fields
          // again.
          seen.erase(seen.lower_bound("Filter\n"), seen.lower_bound("Filter\x0b"));
        } else if (section != "Options" && section != "CustomTexts" && section != "Data" && section != "Symbols" &&
                   section != "Extensions") {
          w.Fail("unknown section [" + section + "]");
        }
        // This is set on the header alone, so an empty [Extensions] section still counts as
        // present.
        if (section == "Extensions") data.HasExtensions = true;
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string::npos) w.Fail("a line must read key=value");
      w.Key = Trim(line.substr(0, eq));
      const std::string value = Trim(line.substr(eq + 1));
      if (w.Key.empty()) w.Fail("empty key");
      if (section.empty()) w.Fail("key outside a section");
      // The duplicate check runs before the value is parsed.
      if (!seen.insert(section + "\n" + w.Key).second) w.Fail("set twice in [" + section + "]");
      if (section == "Options") {
        auto it = OptionSetters().find(w.Key);
        if (it == OptionSetters().end()) w.Fail("unknown option");
        it->second(options, value, w);
      } else if (section == "CustomTexts") {
        // The key itself is the index and is parsed as a number, so "0x10" is index 16.
        const auto index = ParseInteger(w.Key, 0, cv::kCustomTextCount - 1, w);
        options.SetCustomText(static_cast<std::size_t>(index), ParseText(value, w));
      } else if (section == "Filter") {
        // filter is non-null here, because section becomes "Filter" only on the header line that
        // also sets filter.
        auto& f = *filter;
        if (w.Key == "Active") f.Active = ParseBool(value, w) ? 1 : 0;
        else if (w.Key == "ExceptionClassName") f.ExceptionClassName = ParseText(value, w);
        else if (w.Key == "ExceptionMessage") f.ExceptionMessage = ParseText(value, w);
        else if (w.Key == "HandlerType") f.HandlerType = static_cast<std::uint8_t>(ParseInteger(value, 0, 2, w));
        else if (w.Key == "DialogType") f.DialogType = static_cast<std::uint8_t>(ParseInteger(value, 0, 4, w));
        else if (w.Key == "ActionType") f.ActionType = static_cast<std::uint8_t>(ParseInteger(value, 0, 2, w));
        else if (w.Key == "TerminateAction") f.TerminateAction = static_cast<std::uint8_t>(ParseInteger(value, 0, 2, w));
        else w.Fail("unknown filter field");
      } else if (section == "Data") {
        if (w.Key == "LeakOptions") data.LeakOptions = ParseAs<std::uint8_t>(value, w);
        else if (w.Key == "LeakOptions2") data.LeakOptions2 = ParseAs<std::uint8_t>(value, w);
        else if (w.Key == "BuildTime") {
          char* end = nullptr;
          const double d = std::strtod(value.c_str(), &end);
          // Fractional days are accepted. The negated comparison also refuses NaN.
          if (value.empty() || *end != '\0' || !(d >= 0 && d < 2958466)) w.Fail("\"" + value + "\" is not a date (days since 1899-12-30)");
          data.BuildTime = d;
        } else {
          w.Fail("unknown data field");
        }
      } else if (section == "Symbols") {
        const auto id = static_cast<std::uint8_t>(ParseInteger(w.Key, 0, 255, w));
        const std::string name = ParseText(value, w);
        // An empty name removes the id, which is how a default entry such as 0 or 1 is dropped.
        if (name.empty()) data.Symbols.erase(id);
        else data.Symbols[id] = name;
      } else if (section == "Extensions") {
        // The value is checked against a scratch object, and only the text is kept.
        cv::TModuleExtensions check;
        std::string why;
        const std::string text = ParseText(value, w);
        if (!cv::SetExtension(check, w.Key, text, why)) w.Fail(why);
        data.Extensions[w.Key] = text;
      }
    }
  } catch (...) {
    // EndUpdate runs on every error before the exception leaves.
    options.EndUpdate();
    throw;
  }
  options.EndUpdate();
}

void ApplyOptionsFile(const std::string& fileName, cv::TCorvaneModuleOptions& options, TDataSettings& data) {
  // A CR left by binary mode is removed by Trim.
  std::ifstream f(fileName, std::ios::binary);
  if (!f) throw EOptionsFileError(fileName + ": cannot be read");
  std::ostringstream text;
  text << f.rdbuf();
  ApplyOptionsText(text.str(), fileName, options, data);
}

}  // namespace cvtool
