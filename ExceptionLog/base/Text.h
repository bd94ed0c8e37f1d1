// Text helpers shared by the library's portable code: comparisons without regard to
// ASCII case, hexadecimal numbers as reports write them, and the parts of Windows
// file names. None of them depends on the system's code page or the C locale, so a
// class name, a file name or a sorted list compares the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// ---- case ----------------------------------------------------------------------------

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

inline std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// <0, 0 or >0 as a is ordered before, with or after b when ASCII letters are folded
// to lower case; other bytes compare by their unsigned value.
inline int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Equal without regard to the case of ASCII letters: how the runtime compares class
// names and how file names and extensions are matched. Other bytes compare exactly.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// A strict order for sorting and binary search with the compare above.
inline bool LessNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) < 0; }

// Trims bytes <= ' ' at both ends.
inline std::string TrimText(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// ---- hexadecimal -----------------------------------------------------------------

// value in upper-case hexadecimal, padded with zeros to at least digits digits.
inline std::string HexText(std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out;
  for (int i = n; i < digits; ++i) out += '0';
  while (n > 0) out += buf[--n];
  return out;
}

// An address as reports write it: eight upper-case hexadecimal digits.
inline std::string Hex8(std::uint32_t value) { return HexText(value, 8); }

// ---- Windows file names ("\\", "/" and a drive's ":" separate the parts) ------------

// Where the file's own name starts (after the last separator).
inline std::size_t FileNameStart(std::string_view path) {
  const std::size_t p = path.find_last_of("\\/:");
  return p == std::string_view::npos ? 0 : p + 1;
}

// Where the extension (with its dot) starts in the file's own name; the length of
// the path when the name has none.
inline std::size_t FileExtensionStart(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < FileNameStart(path)) return path.size();
  return dot;
}

// The file's own name: "C:\\a\\b.exe" gives "b.exe".
inline std::string_view FileNameOf(std::string_view path) { return path.substr(FileNameStart(path)); }

// The folder with its closing separator: "C:\\a\\b.exe" gives "C:\\a\\".
inline std::string_view FolderOf(std::string_view path) { return path.substr(0, FileNameStart(path)); }

// A file in a folder: "\\" between them unless the folder is empty or already ends
// with a separator.
inline std::string PathInFolder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

// The path without the extension of its file name: "C:\\a.b\\c.exe" gives "C:\\a.b\\c".
inline std::string_view WithoutExtension(std::string_view path) { return path.substr(0, FileExtensionStart(path)); }

}  // namespace cv
