/*
 * Reads and writes a small key=value text of per-module extension settings, where MiniDump is the
 * only key SetExtension accepts. ParseExtensionsText checks a "CVEXT <version>" first line, then
 * hands each later line to SetExtension, which validates key and value into a TModuleExtensions.
 * BuildExtensionsText goes the other way, writing the header and one line per key, with a valid
 * dump kind in the name MiniDumpKindName gives.
 */
#include "ExceptionLog/core/moduledata/ModuleExtensions.h"

#include <set>

#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

constexpr std::string_view kHeader = "CVEXT ";

bool ParseDumpKind(std::string_view v, TMiniDumpKind& kind) {
  // Names match in any letter case, digits only exactly; "ON" and "1" both give Small.
  if (EqualNoCase(v, "none") || EqualNoCase(v, "off") || v == "0") kind = TMiniDumpKind::None;
  else if (EqualNoCase(v, "small") || EqualNoCase(v, "on") || v == "1") kind = TMiniDumpKind::Small;
  else if (EqualNoCase(v, "heap") || v == "2") kind = TMiniDumpKind::WithHeap;
  else return false;
  return true;
}

// Splits the next line off `text` (CR LF or LF).
std::string_view NextLine(std::string_view& text) {
  // With no newline left, the whole rest is the line and text becomes empty, which ends the
  // caller's loop.
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view MiniDumpKindName(TMiniDumpKind kind) {
  switch (kind) {
    case TMiniDumpKind::Small: return "small";
    case TMiniDumpKind::WithHeap: return "heap";
    // Any kind other than Small and WithHeap is named "none".
    default: return "none";
  }
}

bool SetExtension(TModuleExtensions& extensions, std::string_view key, std::string_view value, std::string& error) {
  // Keys compare case-sensitively and are not trimmed, so "minidump" or "MiniDump " is an unknown
  // extension.
  if (key == "MiniDump") {
    if (!ParseDumpKind(value, extensions.MiniDump)) {
      error = "\"" + std::string(value) + "\" is not a dump kind (none, small, heap)";
      return false;
    }
    return true;
  }
  error = "unknown extension";
  return false;
}

std::string BuildExtensionsText(const std::map<std::string, std::string>& keys) {
  std::string text = std::string(kHeader) + std::to_string(kExtensionsVersion) + "\r\n";
  // std::map orders the lines by key. A MiniDump value that parses is rewritten canonically, for
  // example "ON" becomes "small"; other keys and invalid values are written as given.
  for (const auto& [key, value] : keys) {
    TModuleExtensions check;
    std::string error;
    std::string canonical = value;
    if (SetExtension(check, key, value, error) && key == "MiniDump") canonical = MiniDumpKindName(check.MiniDump);
    text += key + "=" + canonical + "\r\n";
  }
  return text;
}

bool ParseExtensionsText(std::string_view text, TModuleExtensions& extensions, std::string& error) {
  if (text.size() > kMaxExtensionsSize) {
    error = "the text is larger than " + std::to_string(kMaxExtensionsSize) + " bytes";
    return false;
  }
  std::string_view header = NextLine(text);
  // Allowing 1 to 5 characters after the header keeps the int accumulation below from overflowing.
  if (header.substr(0, kHeader.size()) != kHeader || header.size() == kHeader.size() || header.size() > kHeader.size() + 5) {
    error = "line 1: no \"CVEXT <version>\" line";
    return false;
  }
  int version = 0;
  for (char c : header.substr(kHeader.size())) {
    if (c < '0' || c > '9') {
      error = "line 1: the version is not a number";
      return false;
    }
    version = version * 10 + (c - '0');
  }
  if (version < 1 || version > kExtensionsVersion) {
    error = "line 1: version " + std::to_string(version) + " is not one this library reads";
    return false;
  }
  // Changes go to a copy, so a failing line leaves extensions untouched.
  TModuleExtensions parsed = extensions;
  std::set<std::string> seen;
  // Blank lines are skipped but still counted, so reported line numbers match the text.
  for (int lineNo = 2; !text.empty(); ++lineNo) {
    const std::string_view line = NextLine(text);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (eq == std::string_view::npos) {
      error = where + "a line must read key=value";
      return false;
    }
    const std::string key(line.substr(0, eq));
    if (!seen.insert(key).second) {
      error = where + key + ": set twice";
      return false;
    }
    std::string why;
    if (!SetExtension(parsed, key, line.substr(eq + 1), why)) {
      error = where + key + ": " + why;
      return false;
    }
  }
  extensions = parsed;
  return true;
}

}  // namespace cv
