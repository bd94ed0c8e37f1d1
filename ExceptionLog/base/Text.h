// Text comparisons shared by the library's portable code.
#pragma once

#include <cstddef>
#include <string_view>

namespace cv {

// Equal without regard to the case of ASCII letters: how the runtime compares class
// names and how file names and extensions are matched. Other bytes compare exactly,
// so the result does not depend on the system's code page or locale.
inline bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace cv
