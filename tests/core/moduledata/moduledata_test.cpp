// The CVDATA format: what the build tool writes, the library reads back; versions,
// passwords, the light mode, the symbol table and damaged data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"
#include "ExceptionLog/base/Codecs.h"

using namespace cv;

namespace {

// Symbol records read back as id, offset and size. Id 0 appears twice so that SymbolTable can
// check that the first one, 0x1234 with size 40, wins.
TModuleDataContent SampleContent() {
  TModuleDataContent c;
  c.BuildTime = 39236.627;
  c.LeakOptions = 0x1E;
  c.LeakOptions2 = 0x01;
  c.Symbols = {{0, 0x1234, 40}, {11, 0x2000, 8}, {0, 0x9999, 1}, {18, 0x3000, 4}};
  TCorvaneModuleOptions o;
  o.SetSmtpHost("mail.example.com");
  o.SetLogMaxErrors(5);
  o.SetCustomText(157, "Bad address.");
  c.OptionsBlock = o.SaveToString();
  TDebugBlockInput in;
  in.Procs = {{"", "Main"}};
  in.Units.push_back({"Main.cpp", {{0, 3, 0}, {4, 4, 0}}, 16});
  c.Password = "pw";
  // Built under the same password the request returns, so the password check and the debug block
  // agree.
  c.DebugInfo = BuildDebugBlock(in, c.Password);
  return c;
}

// The version sits little-endian right after the four magic bytes. For example, 6004 = 0x1774
// gives res[4] = 0x74 and res[5] = 0x17.
void SetVersion(std::string& res, std::uint16_t v) {
  res[4] = static_cast<char>(v & 0xFF);
  res[5] = static_cast<char>(v >> 8);
}

// The callbacks capture this, so the counters belong to the object that built them. A copy would
// still count into the original.
struct Request : TModuleDataRequest {
  int asked = 0, askedAgain = 0;
  explicit Request(std::string pw, std::string again = "") {
    AskPassword = [this, pw] { ++asked; return pw; };
    AskPasswordAgain = [this, again] { ++askedAgain; return again; };
  }
};

TEST(ModuleData, ResourceRoundTrip) {
  const TModuleDataContent c = SampleContent();
  const std::string res = BuildResourceData(c);
  Request req("pw");
  TModuleData d;
  ASSERT_TRUE(ParseResourceData(res, req, d)) << d.Error;
  EXPECT_EQ(d.DataVersion, 6004);
  EXPECT_DOUBLE_EQ(d.BuildTime, 39236.627);
  EXPECT_EQ(d.LeakOptions[0], 0x1E);
  EXPECT_EQ(d.LeakOptions[1], 0x01);
  EXPECT_EQ(d.Options->SmtpHost(), "mail.example.com");
  EXPECT_EQ(d.Options->LogMaxErrors(), 5);
  EXPECT_EQ(d.Options->RawCustomText(157), "Bad address.");
  EXPECT_EQ(d.Options->SaveToString(), c.OptionsBlock);
  ASSERT_TRUE(d.HasDebugBlock);
  EXPECT_EQ(d.DebugBlock, c.DebugInfo);
  EXPECT_EQ(d.Password, "pw");
  EXPECT_TRUE(d.PasswordOk);
  EXPECT_EQ(req.asked, 1);
  EXPECT_EQ(ResourceDataVersion(res), 6004);
}

TEST(ModuleData, VersionsAndMagics) {
  struct Case { std::uint16_t stored; bool ok; std::uint16_t read; };
  // Three-digit stored versions are read as ten times their value (601 → 6001). Anything above
  // 6004 is refused as newer.
  const Case cases[] = {{6004, true, 6004}, {6000, true, 6000}, {600, true, 6000}, {601, true, 6001},
                        {602, true, 6002}, {6005, false, 0}, {0xFFFF, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string res = BuildResourceData(SampleContent());
    SetVersion(res, c.stored);
    TModuleData d;
    EXPECT_EQ(ParseResourceData(res, Request("pw"), d), c.ok) << d.Error;
    if (c.ok) {
      EXPECT_EQ(d.DataVersion, c.read);
      EXPECT_EQ(d.LeakOptions[0], 0x1E);  // leak bytes present from 6000 on
      EXPECT_EQ(d.Options->SmtpHost(), "mail.example.com");
      EXPECT_TRUE(ReadLeakBytes(res).has_value());
    } else {
      EXPECT_FALSE(d.HasDebugBlock);
      EXPECT_NE(d.Error.find("newer"), std::string::npos);
    }
  }
  TModuleDataContent old = SampleContent();
  // Besides the current magic, the old one is accepted too.
  old.Magic = kCVDataMagicOld;
  TModuleData d;
  EXPECT_TRUE(ParseResourceData(BuildResourceData(old), Request("pw"), d)) << d.Error;
  EXPECT_TRUE(d.PasswordOk);  // the check enciphers the magic that is stored
  std::string bad = BuildResourceData(SampleContent());
  // Byte 3 is the magic's last byte. Once it is changed, neither the parser nor the version query
  // recognizes the data.
  bad[3] = 0x11;
  EXPECT_FALSE(ParseResourceData(bad, Request("pw"), d));
  EXPECT_EQ(ResourceDataVersion(bad), 0);
}

TEST(ModuleData, PasswordCheck) {
  const std::string res = BuildResourceData(SampleContent());
  TModuleData d;
  // The second answer "pw" would be right, but it is never asked for. The parse still succeeds and
  // keeps the debug block.
  Request wrong("nope", "pw");
  ASSERT_TRUE(ParseResourceData(res, wrong, d));  // a wrong password is no failure
  EXPECT_FALSE(d.PasswordOk);
  EXPECT_EQ(wrong.askedAgain, 0);  // the running module is not asked again
  EXPECT_TRUE(d.HasDebugBlock);
  // Another module: asked once more through the extended event.
  Request other("nope", "pw");
  // Only a module other than the running one gets the second prompt, and its answer replaces the
  // wrong one.
  other.IsRunningModule = false;
  ASSERT_TRUE(ParseResourceData(res, other, d));
  EXPECT_EQ(other.askedAgain, 1);
  EXPECT_TRUE(d.PasswordOk);
  EXPECT_EQ(d.Password, "pw");
  // Without a password event the password is empty.
  TModuleDataRequest none;
  TModuleDataContent c = SampleContent();
  c.Password = "";
  ASSERT_TRUE(ParseResourceData(BuildResourceData(c), none, d));
  EXPECT_TRUE(d.PasswordOk);
}

TEST(ModuleData, LightModeReadsOptionsOnly) {
  const std::string res = BuildResourceData(SampleContent());
  Request req("pw");
  req.LightMode = true;
  TModuleData d;
  ASSERT_TRUE(ParseResourceData(res, req, d)) << d.Error;
  EXPECT_EQ(req.asked, 0);
  EXPECT_FALSE(d.HasDebugBlock);
  EXPECT_EQ(d.Options->SmtpHost(), "mail.example.com");
  // The debug part is not even looked at: a broken one does not matter.
  std::string cut = res.substr(0, res.size() - 20);
  EXPECT_TRUE(ParseResourceData(cut, req, d));
}

TEST(ModuleData, SymbolTable) {
  std::string res = BuildResourceData(SampleContent());
  auto first = FindSymbolRecord(res, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Offset, 0x1234u);  // the first record of an id wins
  EXPECT_EQ(first->Size, 40u);
  EXPECT_EQ(FindSymbolRecord(res, 18)->Offset, 0x3000u);
  EXPECT_FALSE(FindSymbolRecord(res, 1).has_value());
  EXPECT_FALSE(FindSymbolRecord(res, 9).has_value());
  // Version 600 is read as 6000 and still has the table. At 6005 the data is refused, so no record
  // is found.
  SetVersion(res, 600);
  EXPECT_EQ(FindSymbolRecord(res, 11)->Offset, 0x2000u);
  SetVersion(res, 6005);
  EXPECT_FALSE(FindSymbolRecord(res, 11).has_value());
  // A table length past the end gives nothing.
  res = BuildResourceData(SampleContent());
  // Bytes 16 and 17 set to 0xFF give a table length beyond the data, so no lookup succeeds.
  res[16] = static_cast<char>(0xFF);
  res[17] = static_cast<char>(0xFF);
  EXPECT_FALSE(FindSymbolRecord(res, 99).has_value());
}

TEST(ModuleData, DamagedResourcesFailCleanly) {
  const std::string res = BuildResourceData(SampleContent());
  // Every strict prefix, including the empty one, must fail with an error message and without a
  // debug block.
  for (std::size_t n = 0; n < res.size(); ++n) {
    TModuleData d;
    EXPECT_FALSE(ParseResourceData(res.substr(0, n), Request("pw"), d)) << n;
    EXPECT_FALSE(d.HasDebugBlock);
    EXPECT_FALSE(d.Error.empty());
  }
  struct Patch { std::size_t at; std::uint8_t value; const char* why; };
  // 20 + 36 + 4 = 60. The 36 bytes are the four symbol records at nine bytes each.
  const std::size_t optionsAt = 20 + 36 + 4;  // after the 4 symbol records and C
  // Each patch has to produce exactly its reason string as d.Error, which the loop below checks.
  const Patch patches[] = {
      {18, 0xF0, "symbol table past the end"},
      {20 + 36 + 2, 0x7F, "options block past the end"},
      {optionsAt, 0x00, "options block does not inflate"},
      {res.size() - 6, 0x55, "debug information does not inflate"},
  };
  for (const Patch& p : patches) {
    std::string bad = res;
    bad[p.at] = static_cast<char>(p.value);
    TModuleData d;
    EXPECT_FALSE(ParseResourceData(bad, Request("pw"), d)) << p.why;
    EXPECT_EQ(d.Error, p.why);
  }
  // An empty debug block is still a block.
  TModuleDataContent c = SampleContent();
  // An empty debug part still parses, and reads back as an empty block.
  c.DebugInfo.clear();
  TModuleData d;
  ASSERT_TRUE(ParseResourceData(BuildResourceData(c), Request("pw"), d));
  EXPECT_TRUE(d.DebugBlock.empty());
}

TEST(ModuleData, AppendedForm) {
  TModuleDataContent c = SampleContent();
  c.Password = "";
  TDebugBlockInput in;
  in.Procs = {{"", "Main"}};
  in.Units.push_back({"Main.cpp", {{0, 3, 0}}, 16});
  c.DebugInfo = BuildDebugBlock(in, "");
  // The file is laid out as program bytes, the data, then a four-byte little-endian length and the
  // four-byte magic. AppendedDataOf works backwards from that trailer.
  const std::string data = BuildAppendedData(c);
  std::string file = "MZ....program....";
  file += data;
  const std::uint32_t len = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t v : {len, kCVDataMagic}) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
  }
  auto tail = AppendedDataOf(file);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, data);
  TModuleDataRequest req;
  TModuleData d;
  ASSERT_TRUE(ParseAppendedData(*tail, req, d)) << d.Error;
  EXPECT_TRUE(d.Appended);
  EXPECT_EQ(d.DataVersion, 6004);
  EXPECT_EQ(d.Options->SmtpHost(), "mail.example.com");
  EXPECT_EQ(d.DebugBlock, c.DebugInfo);
  EXPECT_TRUE(d.PasswordOk);
  // Resolves through the empty password's key.
  TDebugBlockSource src;
  src.Block = d.DebugBlock;
  src.Password = d.Password;
  TCVLocationInfo info;
  // The block was built under the empty password, so d.Password must carry that empty key for
  // 0x1004 to resolve to Main.cpp.
  ASSERT_EQ(LookupDebugBlock(src, 0x1004, info), TDebugLookupResult::Found);
  EXPECT_EQ(info.UnitName, "Main.cpp");
  // A length that reaches before the file's start, a wrong magic, truncations.
  std::string bad = file;
  // size-5 is the length's highest byte. At 0x7F the length exceeds the whole file.
  bad[bad.size() - 5] = 0x7F;
  EXPECT_FALSE(AppendedDataOf(bad).has_value());
  bad = file;
  // The last byte is the magic's highest byte.
  bad.back() = 0x55;
  EXPECT_FALSE(AppendedDataOf(bad).has_value());
  // Every strict prefix of the appended data must fail.
  for (std::size_t n = 0; n < data.size(); ++n) {
    EXPECT_FALSE(ParseAppendedData(std::string_view(data).substr(0, n), req, d)) << n;
  }
}

// ---- older resource layouts ----------------------------------------------------------

// An options block of version 430 or 450 (37 or 92 custom texts), written field by field.
std::string OldOptionsBlock(std::uint16_t v) {
  // Writes integers little-endian, with n giving the byte count. Each text is a four-byte length
  // followed by its characters XORed with kOptionsTextMask.
  std::string b;
  auto n = [&](std::uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((x >> (8 * i)) & 0xFF);
  };
  auto text = [&](const std::string& t) {
    n(t.size(), 4);
    for (char c : t) b += static_cast<char>(c ^ kOptionsTextMask);
  };
  n(7, 1); n(0, 1); n(3, 1);
  n(1, 1);  // the dialog flag
  n(1, 1);
  // Version 450 adds three flag bytes here. Further down it swaps the order of sender and host and
  // adds a two-byte port, while 430 keeps an extra 0xEE byte.
  if (v >= 450) { n(1, 1); n(0, 1); n(1, 1); }
  n(0, 1); n(3, 1); n(1, 1);
  n(1, 1); n(7, 4); text("Frozen!");
  if (v >= 450) { text("me@x.org"); text("smtp.x.org"); n(587, 2); }
  else { text("smtp.x.org"); text("me@x.org"); }
  text("u"); text("p"); n(1, 1);
  n(1, 1);
  n(9, 4); n(4, 4); text("a@b"); text("subj"); n(3, 1);
  n(0, 4);
  if (v < 450) n(0xEE, 1);
  text("C:\\logs");
  n(0, 4);  // no filters
  text("body");
  for (int i = 0; i < (v >= 450 ? 92 : 37); ++i) text("T" + std::to_string(i));
  return b;
}

std::string Zip(const std::string& in) {
  // compressBound sizes the buffer for the worst case. compress2 at level 9 then updates size to
  // the real length, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                      static_cast<uLong>(in.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

TEST(ModuleData, OlderLayoutsHoldOptionsAndDebugInformationTogether) {
  for (std::uint16_t v : {std::uint16_t(430), std::uint16_t(450)}) {
    SCOPED_TRACE(v);
    std::string rest = OldOptionsBlock(v);
    const std::string info = "old debug information";
    // The old debug information follows the options, prefixed by its four-byte little-endian
    // length.
    for (int i = 0; i < 4; ++i) rest += static_cast<char>(info.size() >> (8 * i));
    rest += info;
    std::string res;
    for (int i = 0; i < 4; ++i) res += static_cast<char>(kCVDataMagic >> (8 * i));
    res += static_cast<char>(v & 0xFF);
    res += static_cast<char>(v >> 8);
    res += std::string(8, '\0');  // build time
    // The password check is the magic enciphered with the key derived from "pw".
    std::string check;
    for (int i = 0; i < 4; ++i) check += static_cast<char>(kCVDataMagic >> (8 * i));
    EncryptBuffer(CipherKeyFromPassword("pw"), reinterpret_cast<std::uint8_t*>(check.data()), 4);
    res += check;
    // From 450 on, options and debug information are one compressed stream.
    res += v >= 450 ? Zip(rest) : rest;
    for (bool light : {false, true}) {
      SCOPED_TRACE(light);
      Request req("pw");
      req.LightMode = light;
      TModuleData d;
      ASSERT_TRUE(ParseResourceData(res, req, d)) << d.Error;
      EXPECT_EQ(d.DataVersion, v);
      EXPECT_EQ(d.Options->SmtpHost(), "smtp.x.org");
      EXPECT_EQ(d.Options->SenderAddress(), "me@x.org");
      EXPECT_EQ(d.HasDebugBlock, !light);
      if (!light) {
        EXPECT_EQ(d.DebugBlock, info);
        EXPECT_TRUE(d.PasswordOk);
      }
      EXPECT_EQ(req.asked, light ? 0 : 1);
    }
    EXPECT_FALSE(FindSymbolRecord(res, 0).has_value());  // no symbol table before 500
    EXPECT_FALSE(ReadLeakBytes(res).has_value());         // nor leak bytes before 6000
  }
}

TEST(ModuleData, PublishedOptionsReplaceTheResourceOnlyWhenSet) {
  TCorvaneModuleOptions o;
  o.SetSmtpHost("from.resource");
  // A first byte of 0 means nothing was published: the call returns false and the options read
  // from the resource stay.
  EXPECT_FALSE(LoadPublishedOptions(std::string(1, '\0'), o));
  EXPECT_EQ(o.SmtpHost(), "from.resource");
  TCorvaneModuleOptions changed;
  changed.SetSmtpHost("changed.at.run.time");
  EXPECT_TRUE(LoadPublishedOptions(std::string(1, '\1') + changed.SaveToString(), o));
  EXPECT_EQ(o.SmtpHost(), "changed.at.run.time");
  // A leading 1 followed by bytes that do not load is refused.
  EXPECT_FALSE(LoadPublishedOptions("\1garbage", o));
}

}  // namespace
