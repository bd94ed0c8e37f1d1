// Options blocks written field by field, independently of the library's writer:
// the current layout with every field unlike its default, and the older layouts.
// Shared by the options tests and the fuzzer's seed writer (tools/fuzz_seeds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvtest {

// ---- an independent writer of blocks -------------------------------------------------

class TBlock {
 public:
  TBlock& U8(unsigned v) { return N(v, 1); }
  TBlock& U16(unsigned v) { return N(v, 2); }
  TBlock& U32(std::uint32_t v) { return N(v, 4); }
  TBlock& I32(std::int32_t v) { return N(static_cast<std::uint32_t>(v), 4); }
  TBlock& N(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  TBlock& Text(const std::string& t) {
    U32(static_cast<std::uint32_t>(t.size()));
    for (char c : t) data += static_cast<char>(c ^ 0xA7);
    return *this;
  }
  std::string data;
};

// Every field of the block, in order, each with a value unlike its default.
inline TBlock CurrentLayoutBlock() {
  TBlock b;
  b.U8(9).U8(0).U8(0x21).U8(1).U8(0).U8(4).U8(1).I32(90);
  b.Text("sender@x.org").Text("smtp.x.org").U16(2525).Text("smtpuser").Text("smtppw").U8(1);
  b.I32(77).I32(6).Text("a@x.org;b@x.org").Text("subject").U8(3).N(0x123456789ABCull, 6).Text("D:\\logs");
  b.U8(6).Text("https://tracker").Text("webuser").Text("webpw").U32(4443).Text("x.txt;y.txt");
  b.U16(0x03FF).U16(0x0201).I32(15).Text("https://support").Text("<p><%HTML_TAG%></p>").U8(0x05);
  b.U16(0x01FF).U8(31).U8(1).I32(12).I32(3);
  b.U8(0).U8(3).Text("proxy").Text("proxyuser").Text("proxypw").U16(3128);
  b.Text("tu").Text("tp").Text("assignee").Text("project").Text("area").Text("extra").Text("zippw");
  b.U32(2);
  b.U8(1).Text("EAccessViolation").Text("").U8(1).U8(3).U8(2).U8(1);
  b.U8(0).Text("EAbort").Text("Stopped").U8(2).U8(0).U8(0).U8(2);
  b.Text("message body");
  for (int i = 0; i < 158; ++i) b.Text("text " + std::to_string(i));
  b.Text("Deutsch");
  return b;
}

// Values written into every old block (where the version has the field).
inline std::string OldBlock(std::uint32_t v, unsigned dialogFlag, unsigned terminateFlag, std::size_t texts) {
  TBlock b;
  b.U8(7).U8(0).U8(0x03);
  if (v < 500) b.U8(dialogFlag);
  b.U8(1);
  if (v >= 450 && v < 500) b.U8(1).U8(0).U8(1);
  if (v > 400) b.U8(0).U8(3);
  if (v >= 403 && v < 500) b.U8(1);
  if (v >= 420) {
    b.U8(1).I32(v < 422 ? 5000 : 7);
    b.Text("Frozen!");
  }
  if (v >= 450)
    b.Text("me@x.org").Text("smtp.x.org");
  else
    b.Text("smtp.x.org").Text("me@x.org");
  if (v >= 450) b.U16(587);
  if (v > 420) b.Text("u").Text("p").U8(1);
  b.U8(terminateFlag);
  b.I32(9).I32(4).Text("a@b").Text("subj").U8(3);
  b.N(0, v < 500 ? 4 : 5);
  if (v < 450) b.U8(0xEE);
  b.Text("C:\\logs");
  if (v >= 500) {
    b.U8(1).Text("http://w").Text("wu").Text("wp").U32(8081).Text("f.txt").U16(0x0201).U8(0x05);
    b.I32(11).Text("s").Text("<h/>").U8(0x03).U8(0x21).U8(0).I32(5).I32(2);
  }
  b.U32(2).Text("EAbort").Text("").Text("EFoo").Text("msg");
  b.Text("body");
  for (std::size_t i = 0; i < texts; ++i) b.Text("T" + std::to_string(i));
  return b.data;
}

}  // namespace cvtest
