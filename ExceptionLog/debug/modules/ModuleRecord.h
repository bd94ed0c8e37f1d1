// What the library knows of one loaded module: the facts a report's modules table
// shows (its file's name, description, version, size and time), and for naming its
// code its debug block (from the module's data resource), the export table as a last
// resort, and the resolution of an address inside it, in that order. The list of
// records, its refresh and the finding of the module that holds an address are in
// ModuleList.h. Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ExceptionLog/base/MemoryReader.h"
#include "ExceptionLog/debug/symbols/DebugBlock.h"
#include "ExceptionLog/debug/symbols/DebugSource.h"
#include "ExceptionLog/debug/modules/ExportFunctions.h"
#include "ExceptionLog/debug/symbols/LocationInfo.h"
#include "ExceptionLog/debug/modules/ModuleFileFacts.h"

namespace cv {

// The record kinds (`Kind`); ModuleKind() in ModuleList.h tells them of a handle.
namespace ModuleKinds {
constexpr std::uint8_t Light = 0;  // registered in light mode: nothing read yet
constexpr std::uint8_t Program = 1;
constexpr std::uint8_t Package = 2;
constexpr std::uint8_t Library = 3;
}  // namespace ModuleKinds

struct TCVModuleRecord {
  std::uint32_t Handle = 0;  // load address
  std::string FileName;      // full path, short names expanded
  // From the file: its version resource's description and file version ("" for
  // 0.0.0.0 or none), its size (0 when not found) and its local last-write time in
  // 2-second steps (all 0 when not found).
  std::string Description, Version;
  std::uint32_t Size = 0;
  TFileStamp Modified;
  bool FileFactsRead = false;  // the running module's record reads them at the first refresh
  std::uint16_t DataVersion = 0;
  bool HasDebugBlock = false;
  std::string DebugBlock;  // decompressed, after its size
  std::unique_ptr<TDebugBlockIndex> DebugIndex;
  std::string Password;
  bool PasswordOk = true;
  // For a module without the library's data: its map, TD32 or JCL debug information.
  std::unique_ptr<TCVDebugInfoSource> DebugSource;
  TCorvaneFunctionsList Functions;  // exports, by address
  std::uint8_t Kind = ModuleKinds::Light;

  // The debug block's view for the lookup; code bytes are read through memory.
  TDebugBlockSource DebugBlockSource(const IMemoryReader* memory) const;
  // Builds the index of the debug block (once).
  void IndexDebugBlock();
  // Keeps the first valid of the map, TD32 and JCL sources that make creates for the
  // record's module (none when none is valid).
  void ChooseDebugSource(const std::function<std::unique_ptr<TCVDebugInfoSource>(TDebugSourceKind)>& make);
};

// The module record as the class tree names it.
using TCorvaneModuleInfo = TCVModuleRecord;

// Resolves address inside record: the debug block first, then the debug source,
// then the exports. info keeps its thread and flag fields; Detail ends at 1 or more
// (the module is known).
void ResolveInModule(const TCVModuleRecord& record, std::uint32_t address, const IMemoryReader& memory,
                     TCVLocationInfo& info);

// Fills info from what a debug source found: the unit as a file name, the class and
// procedure split from the procedure's dotted name. False, info untouched, when the
// source named no procedure.
bool LocationFromSource(const TDebugSourceLocation& found, TCVLocationInfo& info);

// The module handle of a resolved entry (its record's), 0 when none.
std::uint32_t ModuleHandleOfEntry(const TCVLocationInfo& entry);
// The file name, without folder, of a resolved entry's module; empty when none.
std::string ModuleNameOfEntry(const TCVLocationInfo& entry);

}  // namespace cv
