// Test support: writers of the three external debug formats the library reads (a
// detailed-segments map, a JCL debug block, TD32 data), all fed from one description
// of units, procedures with sizes, and lines. No program of ours needs these formats
// written, so the writers live with the tests (and the benchmark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

struct TTestProc {
  std::string ClassName;  // "" for a plain procedure
  std::string Name;       // may start with "@"
  std::uint32_t Start = 0, Size = 0;  // code offsets (from the module's code start)
};

struct TTestLine {
  std::uint32_t Offset = 0;
  std::int32_t Line = 0;
};

struct TTestUnit {
  std::string Name;  // the unit (module) name, e.g. "Alpha"
  std::string File;  // its source file, e.g. "alpha.pas"
  std::uint32_t Start = 0, Size = 0;
  std::vector<TTestProc> Procs;  // by start
  std::vector<TTestLine> Lines;  // by offset
};

struct TTestContent {
  std::string ModuleName;
  std::vector<TTestUnit> Units;  // by start
};

// The map text: the segment table, the detailed segments (one row per unit), the
// publics by name and by value ("Unit.Class.Proc"), then the line numbers of each
// unit, four pairs a text line.
std::string WriteMapFile(const TTestContent& content);

// The JCL block: header, units, source names, symbols (class and procedure as the
// two names), lines, then the words area; padded to a multiple of 4 with the
// checksum filled in when withChecksum.
std::string WriteJclBlock(const TTestContent& content, bool withChecksum = true);

// TD32 data ("FB09" ... trailer): per unit a module, an aligned-symbols and a
// source-module subsection, then the names, then the directory. Procedure names are
// decorated as "@Unit@Class@Proc$qqrv".
std::string WriteTD32(const TTestContent& content);

// The decorated name WriteTD32 stores for a procedure.
std::string DecoratedTD32Name(const TTestUnit& unit, const TTestProc& proc);

}  // namespace cvtest
