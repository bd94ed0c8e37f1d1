// Fuzz support for the three readers: each input is read as it stands, and again as
// patches (two bytes of position, one byte of value) over a valid sample written from
// the shared content, so the fuzzer reaches the tables behind the header checks
// without a corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvtest {

inline std::string Patched(std::string sample, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 3 <= size && !sample.empty(); i += 3) {
    const std::size_t at = (data[i] | (data[i + 1] << 8)) % sample.size();
    sample[at] = static_cast<char>(data[i + 2]);
  }
  return sample;
}

// Offsets to look up: a few fixed ones and some taken from the input.
template <class Scanner>
void LookUp(const Scanner& s, const std::uint8_t* data, std::size_t size) {
  std::uint32_t procOffset = 0;
  std::uint32_t offsets[8] = {0, 0x10, 0x84, 0x150, 0x27F, 0x280, 0x400, 0xFFFFFFFF};
  for (std::size_t i = 0; i < 4 && 4 * i + 4 <= size; ++i)
    offsets[i] = data[4 * i] | (data[4 * i + 1] << 8) | (data[4 * i + 2] << 16) | (std::uint32_t(data[4 * i + 3]) << 24);
  for (std::uint32_t o : offsets) {
    (void)s.ModuleNameFromAddr(o);
    (void)s.ProcNameFromAddr(o, procOffset);
    (void)s.LineNumberFromAddr(o);
    (void)s.SourceNameFromAddr(o);
  }
}

}  // namespace cvtest
