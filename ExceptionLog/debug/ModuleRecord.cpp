/*
 * Turns a module record's debug block into a lookup source, indexes that block once, and resolves
 * an address inside the module: the debug block first, then the exports, otherwise the module
 * alone.
 */
#include "ExceptionLog/debug/ModuleRecord.h"

namespace cv {

TDebugBlockSource TCVModuleRecord::DebugBlockSource(const IMemoryReader* memory) const {
  TDebugBlockSource source;
  source.Block = DebugBlock;
  source.DataVersion = DataVersion;
  source.Password = Password;
  source.PasswordOk = PasswordOk;
  source.ModuleHandle = Handle;
  // Without a reader, as when the index is built, ReadCode stays unset; the lambda keeps the
  // reader's address, so the reader must outlive the source.
  if (memory != nullptr)
    source.ReadCode = [memory](std::uint32_t at, void* out, std::size_t n) {
      return memory->Read(at, out, static_cast<std::uint32_t>(n));
    };
  return source;
}

void TCVModuleRecord::IndexDebugBlock() {
  // Returns early without a block or once indexed, so repeated calls build one index.
  if (!HasDebugBlock || DebugIndex != nullptr) return;
  DebugIndex = std::make_unique<TDebugBlockIndex>();
  DebugIndex->Build(DebugBlockSource(nullptr));
}

void ResolveInModule(const TCVModuleRecord& record, std::uint32_t address, const IMemoryReader& memory,
                     TCVLocationInfo& info) {
  info.Address = address;
  info.Detail = dlModule;
  info.ClearNames();
  if (record.HasDebugBlock) {
    const TDebugBlockSource source = record.DebugBlockSource(&memory);
    const TDebugLookupResult found = record.DebugIndex != nullptr
                                         ? LookupDebugBlock(source, *record.DebugIndex, address, info)
                                         : LookupDebugBlock(source, address, info);
    if (found == TDebugLookupResult::Found) return;
    // A failed lookup may have partly written info, so detail and names are reset before the
    // exports are tried.
    info.Detail = dlModule;
    info.ClearNames();
  }
  if (const TCorvaneFunctionInfo* f = FindExportFunction(record.Functions, address)) {
    if (!ParseExportName(f->Name, info)) info.Detail = dlModule;
  }
}

}  // namespace cv
