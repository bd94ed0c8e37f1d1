// The build tool against the library on real code: this program is post-processed by
// cvdata (its CVDATA written from its own DWARF and tests/data/cvdata/roundtrip.ini),
// then reads its data back and resolves the return addresses of calls whose lines
// were captured with __LINE__. Built twice: the resource form with a password and the
// DWARF stripped, and the appended form (CV_APPENDED_FORM).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ExceptionLog/core/moduledata/ModuleData.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"

using namespace cv;

#ifdef CV_APPENDED_FORM
constexpr const char* kPassword = "";
#else
constexpr const char* kPassword = "roundtrip-pw";
#endif

struct Probe {
  std::uintptr_t ReturnAddress;
  int Line;
};

// The caller's return address; kept a real call so the address is one of the caller's.
__attribute__((noinline)) std::uintptr_t Here() {
  asm volatile("");
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

__attribute__((noinline)) Probe FreeFunction() {
  Probe p{Here(), __LINE__};
  asm volatile("");
  return p;
}

namespace geometry {
__attribute__((noinline)) Probe InNamespace() {
  Probe p{Here(), __LINE__};
  asm volatile("");
  return p;
}
class Circle {
 public:
  __attribute__((noinline)) Probe Area();
};
Probe Circle::Area() {
  Probe p{Here(), __LINE__};
  asm volatile("");
  return p;
}
}  // namespace geometry

class Shape {
 public:
  __attribute__((noinline)) Probe Method();
};
Probe Shape::Method() {
  Probe p{Here(), __LINE__};
  asm volatile("");
  return p;
}

namespace {

std::uintptr_t Self() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)); }

bool ReadOwnCode(std::uint32_t at, void* buf, std::size_t n) {
  std::memcpy(buf, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(at)), n);
  return true;
}

struct Loaded {
  TModuleData Data;
  bool Ok = false;
};

Loaded Load(const std::string& password, bool light = false) {
  Loaded l;
  TModuleDataRequest req;
  req.AskPassword = [password] { return password; };
  req.LightMode = light;
  l.Ok = LoadModuleData(Self(), req, l.Data);
  return l;
}

TCVLocationInfo Resolve(const TModuleData& data, std::uintptr_t address) {
  TDebugBlockSource src;
  src.Block = data.DebugBlock;
  src.DataVersion = data.DataVersion;
  src.Password = data.Password;
  src.PasswordOk = data.PasswordOk;
  src.ModuleHandle = static_cast<std::uint32_t>(Self());
  src.ReadCode = ReadOwnCode;
  TCVLocationInfo info;
  EXPECT_EQ(LookupDebugBlock(src, static_cast<std::uint32_t>(address), info), TDebugLookupResult::Found);
  return info;
}

TEST(CvDataRoundTrip, ModuleCarriesItsData) {
  EXPECT_TRUE(HasModuleData(Self()));
  EXPECT_EQ(ModuleDataVersion(Self()), 6004);
  Loaded l = Load(kPassword);
  ASSERT_TRUE(l.Ok) << l.Data.Error;
  EXPECT_EQ(l.Data.DataVersion, 6004);
  EXPECT_DOUBLE_EQ(l.Data.BuildTime, 46000.5);
  ASSERT_TRUE(l.Data.HasDebugBlock);
  EXPECT_TRUE(l.Data.PasswordOk);
#ifdef CV_APPENDED_FORM
  EXPECT_TRUE(l.Data.Appended);
#else
  EXPECT_FALSE(l.Data.Appended);
#endif
}

TEST(CvDataRoundTrip, ModuleWithoutDataIsNotHandled) {
  const auto kernel = reinterpret_cast<std::uintptr_t>(GetModuleHandleA("kernel32.dll"));
  ASSERT_NE(kernel, 0u);
  EXPECT_FALSE(HasModuleData(kernel));
  EXPECT_EQ(ModuleDataVersion(kernel), 0);
  TModuleDataRequest req;
  req.IsRunningModule = false;
  TModuleData data;
  EXPECT_FALSE(LoadModuleData(kernel, req, data));
  EXPECT_FALSE(data.HasDebugBlock);
  EXPECT_FALSE(data.Error.empty());
}

TEST(CvDataRoundTrip, OptionsFileReachesTheLibrary) {
  Loaded l = Load(kPassword);
  ASSERT_TRUE(l.Ok) << l.Data.Error;
  const TCorvaneModuleOptions& o = *l.Data.Options;
  EXPECT_EQ(o.LogMaxErrors(), 7);
  EXPECT_EQ(o.SmtpHost(), "smtp.example.com");
  EXPECT_EQ(o.SmtpPort(), 2525);
  EXPECT_EQ(o.ShownFields(), 0xFFFFFFFFull);
  EXPECT_EQ(o.DialogType(), 3);
  EXPECT_TRUE(o.FreezeActivate());
  EXPECT_EQ(o.EmailSubject(), "Report\r\nfrom \"Kalo\"");
  EXPECT_EQ(o.RawCustomText(3), "Round trip");
  EXPECT_EQ(o.RawCustomText(4), std::string(DefaultCustomText(4)));
  ASSERT_EQ(o.Filters().Count(), 1u);
  EXPECT_EQ(o.Filters().Items(0).ExceptionClassName, "EAccessViolation");
  EXPECT_EQ(o.Filters().Items(0).HandlerType, 1);
  EXPECT_EQ(o.Filters().Items(0).DialogType, 4);
  EXPECT_EQ(o.SenderAddress(), "bugreport@example.com");  // untouched fields keep defaults
}

TEST(CvDataRoundTrip, CallsResolveToTheirFileClassProcedureAndLine) {
  Loaded l = Load(kPassword);
  ASSERT_TRUE(l.Ok) << l.Data.Error;
  geometry::Circle circle;
  Shape shape;
  struct Case {
    Probe p;
    const char* cls;
    const char* proc;
  };
  const Case cases[] = {
      {FreeFunction(), "", "FreeFunction"},
      {geometry::InNamespace(), "geometry", "InNamespace"},
      {circle.Area(), "geometry::Circle", "Area"},
      {shape.Method(), "Shape", "Method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    // The return address follows the call; the byte before it is the call itself.
    const TCVLocationInfo info = Resolve(l.Data, c.p.ReturnAddress - 1);
    EXPECT_EQ(info.Detail, dlLine);
    EXPECT_EQ(info.UnitName, "roundtrip_test.cpp");
    EXPECT_EQ(info.ClassName, c.cls);
    EXPECT_EQ(info.ProcName, c.proc);
    EXPECT_EQ(info.Line, c.p.Line);
    EXPECT_GE(info.LineOffset, 1);
    EXPECT_LE(info.LineOffset, 3);
  }
  const TCVLocationInfo here = Resolve(l.Data, reinterpret_cast<std::uintptr_t>(&Here) + 1);
  EXPECT_EQ(here.ProcName, "Here");
  EXPECT_EQ(here.ClassName, "");
}

#ifndef CV_APPENDED_FORM
TEST(CvDataRoundTrip, WrongPasswordGivesScrambledNames) {
  Loaded l = Load("not-the-password");
  ASSERT_TRUE(l.Ok) << l.Data.Error;  // a wrong password is no failure
  EXPECT_FALSE(l.Data.PasswordOk);
  const Probe p = FreeFunction();
  const TCVLocationInfo info = Resolve(l.Data, p.ReturnAddress - 1);
  EXPECT_EQ(info.UnitName.substr(0, 2), "?p");
  EXPECT_EQ(info.ProcName.substr(0, 1), "?");
  EXPECT_EQ(info.Line, p.Line);  // lines are not enciphered
}

TEST(CvDataRoundTrip, SymbolTableAndLeakBytes) {
  auto id0 = FindSymbol(SymbolId::HandleException);
  ASSERT_TRUE(id0.has_value());
  EXPECT_EQ(*id0, reinterpret_cast<std::uintptr_t>(&geometry::InNamespace));
  auto id11 = FindSymbol(SymbolId::ClassesInit);
  ASSERT_TRUE(id11.has_value());
  Probe (Shape::*method)() = &Shape::Method;
  void* raw;
  std::memcpy(&raw, &method, sizeof raw);  // a non-virtual member pointer holds the address
  EXPECT_EQ(*id11, reinterpret_cast<std::uintptr_t>(raw));
  EXPECT_FALSE(FindSymbol(SymbolId::ShowException).has_value());  // removed in the options file
  EXPECT_FALSE(FindSymbol(SymbolId::ServiceLogMessage).has_value());
  auto leak = ReadLeakOptions();
  ASSERT_TRUE(leak.has_value());
  EXPECT_EQ(leak->first, 0x1E);
  EXPECT_EQ(leak->second, 1);
}

// Read as another module would be read: the options the module published at run time
// in its shared "MODULE" block replace those of its resource, unless the block holds
// the single byte 0 (nothing published).
TEST(CvDataRoundTrip, PublishedModuleBlockIsReadBackForOtherModules) {
  TModuleDataRequest req;
  req.AskPassword = [] { return std::string(kPassword); };
  req.IsRunningModule = false;
  ASSERT_TRUE(SystemPlatform().PublishModuleBlock(std::string(1, '\0')));
  TModuleData unchanged;
  ASSERT_TRUE(LoadModuleData(Self(), req, unchanged)) << unchanged.Error;
  EXPECT_EQ(unchanged.Options->LogMaxErrors(), 7);

  TCorvaneModuleOptions changed;
  changed.SetLogMaxErrors(3);
  changed.SetSmtpHost("changed.example.com");
  ASSERT_TRUE(SystemPlatform().PublishModuleBlock(std::string(1, '\1') + changed.SaveToString()));
  TModuleData other;
  ASSERT_TRUE(LoadModuleData(Self(), req, other)) << other.Error;
  EXPECT_EQ(other.Options->LogMaxErrors(), 3);
  EXPECT_EQ(other.Options->SmtpHost(), "changed.example.com");
  EXPECT_TRUE(other.HasDebugBlock);
  // The running module itself keeps its resource's options.
  req.IsRunningModule = true;
  TModuleData self;
  ASSERT_TRUE(LoadModuleData(Self(), req, self));
  EXPECT_EQ(self.Options->LogMaxErrors(), 7);
  ASSERT_TRUE(SystemPlatform().PublishModuleBlock(std::string(1, '\0')));
}

TEST(CvDataRoundTrip, LightModeKeepsOptionsOnly) {
  Loaded l = Load("never asked", true);
  ASSERT_TRUE(l.Ok) << l.Data.Error;
  EXPECT_FALSE(l.Data.HasDebugBlock);
  EXPECT_TRUE(l.Data.Password.empty());
  EXPECT_EQ(l.Data.Options->LogMaxErrors(), 7);
}
#endif

}  // namespace
