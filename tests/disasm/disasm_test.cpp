/*
 * Disassembles four code bytes at a given address and checks the instruction's text and length.
 */
#include <gtest/gtest.h>
#include "ExceptionLog/debug/DisAsm.h"
TEST(DisAsm, Smoke) {
  cv::TDisAsm d;
  const std::uint8_t code[] = {0x8B, 0x44, 0x24, 0x04};
  auto r = d.Disassemble(code, sizeof code, 0x401000);
  EXPECT_EQ(r.Text, "mov     eax,[esp+$04]");
  EXPECT_EQ(r.Length, 4u);
}
