// FieldAt and FieldCount on any text: the fields, joined again with the separator,
// give the text back, and every index beyond the last field gives nothing.
#include "app/PaperFormats.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const char sep = static_cast<char>(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int count = FieldCount(text, sep);
  if (text.empty()) {
    if (count != 1 || !FieldAt(1, text, sep).empty()) std::abort();
    return 0;
  }
  std::string joined;
  for (int i = 1; i <= count; ++i) {
    const std::string field = FieldAt(i, text, sep);
    if (field.find(sep) != std::string::npos) std::abort();
    if (i > 1) joined += sep;
    joined += field;
  }
  if (joined != text) std::abort();
  if (!FieldAt(count + 1, text, sep).empty() || !FieldAt(0, text, sep).empty()) std::abort();
  return 0;
}
