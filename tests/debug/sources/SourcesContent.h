// Test support: the one content the three formats are written from, and the table of
// addresses with what each format must answer for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/debug/sources/DebugWriters.h"

namespace cvtest {

// Three units: Alpha (with a gap between two procedures, an "@" name and code after
// its last line entry), a gap, then Beta and Gamma back to back.
inline TTestContent SampleContent() {
  TTestContent c;
  c.ModuleName = "Sample";
  c.Units.push_back({"Alpha", "alpha.pas", 0x000, 0x100,
                     {{"", "Start", 0x10, 0x30}, {"TWidget", "Paint", 0x40, 0x30}, {"", "@Helper", 0x80, 0x40}},
                     {{0x00, 5}, {0x10, 12}, {0x18, 13}, {0x28, 15}, {0x40, 20}, {0x60, 21}, {0x80, 30}, {0xA0, 31}}});
  c.Units.push_back({"Beta", "beta.pas", 0x200, 0x80,
                     {{"TWidget", "Resize", 0x200, 0x40}, {"", "Finish", 0x240, 0x40}},
                     {{0x200, 40}, {0x210, 42}, {0x240, 50}, {0x260, 52}, {0x27F, 53}}});
  c.Units.push_back({"Gamma", "gamma.pas", 0x280, 0x20, {{"", "Run", 0x280, 0x20}}, {{0x280, 7}, {0x290, 9}}});
  return c;
}

// What a source answers: nothing found (Found false), or the unit, the procedure as
// the Part-3.1 resolver receives it without the unit prefix a map adds, the line,
// the lines from the procedure's start, and the source file.
struct TExpected {
  bool Found = true;
  const char* Unit = "";
  const char* Proc = "";
  std::int32_t Line = 0;
  std::int32_t LineOffset = 0;
  const char* Source = "";
};

enum TFormat { fmMap, fmJcl, fmTD32 };
constexpr const char* kFormatNames[] = {"map", "JCL", "TD32"};

struct TLookupCase {
  TLookupCase(const char* what, std::uint32_t offset, TExpected all, std::optional<TExpected> map = std::nullopt,
              std::optional<TExpected> jcl = std::nullopt, std::optional<TExpected> td32 = std::nullopt)
      : What(what), Offset(offset), All(all), Map(map), Jcl(jcl), TD32(td32) {}
  const char* What;
  std::uint32_t Offset;  // from the code start
  TExpected All;
  // Where a format answers otherwise by its own rules.
  std::optional<TExpected> Map, Jcl, TD32;

  const TExpected& For(TFormat f) const {
    const std::optional<TExpected>& o = f == fmMap ? Map : f == fmJcl ? Jcl : TD32;
    return o ? *o : All;
  }
};

inline const std::vector<TLookupCase>& SampleLookups() {
  static const TExpected kNone{false};
  static const std::vector<TLookupCase> cases = {
      {"first byte of a unit, before its first procedure", 0x00, {true, "Alpha", "", 5, 0, "alpha.pas"}},
      {"first byte of a procedure", 0x10, {true, "Alpha", "Start", 12, 0, "alpha.pas"}},
      {"between two line entries", 0x14, {true, "Alpha", "Start", 12, 0, "alpha.pas"}},
      {"three lines into a procedure", 0x2C, {true, "Alpha", "Start", 15, 3, "alpha.pas"}},
      {"a method", 0x44, {true, "Alpha", "TWidget.Paint", 20, 0, "alpha.pas"}},
      // TD32 procedures have sizes: the gap after Paint belongs to none.
      {"a gap between procedures", 0x74, {true, "Alpha", "TWidget.Paint", 21, 1, "alpha.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Alpha", "", 21, 0, "alpha.pas"}},
      {"an \"@\" name", 0x84, {true, "Alpha", "@Helper", 30, 0, "alpha.pas"}},
      // TD32 knows no line past a file's last line entry.
      {"after the last line entry", 0xA4, {true, "Alpha", "@Helper", 31, 1, "alpha.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Alpha", "@Helper", 0, 0, "alpha.pas"}},
      {"last byte of a unit", 0xFF, {true, "Alpha", "@Helper", 31, 1, "alpha.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Alpha", "", 0, 0, "alpha.pas"}},
      // JCL units have no end: the gap belongs to the unit before it.
      {"a gap between units", 0x150, kNone, std::nullopt, TExpected{true, "Alpha", "@Helper", 31, 1, "alpha.pas"},
       std::nullopt},
      {"first byte of a unit after a gap", 0x200, {true, "Beta", "TWidget.Resize", 40, 0, "beta.pas"}},
      {"last byte of a unit, on a line entry", 0x27F, {true, "Beta", "Finish", 53, 3, "beta.pas"}},
      // The end of Beta is the start of Gamma: the first byte is Gamma's in every format.
      {"first byte of a unit right after another", 0x280, {true, "Gamma", "Run", 7, 0, "gamma.pas"}},
      {"last byte of the last unit", 0x29F, {true, "Gamma", "Run", 9, 2, "gamma.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Gamma", "Run", 0, 0, "gamma.pas"}},
      {"past the last unit", 0x400, kNone, std::nullopt, TExpected{true, "Gamma", "Run", 9, 2, "gamma.pas"},
       std::nullopt},
  };
  return cases;
}

}  // namespace cvtest

namespace cvtest {

// The content of the hand-made fixtures in tests/data/debugsources.
inline TTestContent FixtureContent() {
  TTestContent c;
  c.ModuleName = "Hand";
  c.Units.push_back({"Main", "Main.pas", 0x00, 0x60,
                     {{"TForm1", "FormCreate", 0x00, 0x28}, {"", "@Dispatch", 0x30, 0x30}},
                     {{0x00, 100}, {0x08, 101}, {0x14, 103}, {0x30, 110}, {0x40, 112}}});
  c.Units.push_back({"Util", "Util.pas", 0x60, 0x20, {{"", "Clamp", 0x60, 0x20}}, {{0x60, 8}, {0x6C, 9}}});
  return c;
}

inline const std::vector<TLookupCase>& FixtureLookups() {
  static const std::vector<TLookupCase> cases = {
      {"first byte", 0x00, {true, "Main", "TForm1.FormCreate", 100, 0, "Main.pas"}},
      {"three lines in", 0x16, {true, "Main", "TForm1.FormCreate", 103, 3, "Main.pas"}},
      {"between procedures", 0x2A, {true, "Main", "TForm1.FormCreate", 103, 3, "Main.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Main", "", 103, 0, "Main.pas"}},
      {"an \"@\" name", 0x44, {true, "Main", "@Dispatch", 112, 2, "Main.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Main", "@Dispatch", 0, 0, "Main.pas"}},
      {"second unit", 0x60, {true, "Util", "Clamp", 8, 0, "Util.pas"}},
      {"its last byte", 0x7F, {true, "Util", "Clamp", 9, 1, "Util.pas"},
       std::nullopt, std::nullopt, TExpected{true, "Util", "Clamp", 0, 0, "Util.pas"}},
      // A map's unit ends at start + length inclusive; JCL units do not end.
      {"one past the last unit", 0x80, {true, "Util", "Clamp", 9, 1, "Util.pas"},
       std::nullopt, std::nullopt, TExpected{false}},
  };
  return cases;
}

}  // namespace cvtest
