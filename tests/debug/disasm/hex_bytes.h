// Test fixtures write machine code as hexadecimal text: "8B 45 08".
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

inline std::vector<std::uint8_t> Bytes(const char* hex) {
  std::vector<std::uint8_t> out;
  unsigned v;
  int n;
  while (std::sscanf(hex, " %2x%n", &v, &n) == 1) {
    out.push_back(std::uint8_t(v));
    hex += n;
  }
  return out;
}
