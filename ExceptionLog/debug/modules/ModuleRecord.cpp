/*
 * Resolves an address inside one module record by trying, in turn, the module's own debug block,
 * the chosen debug source and the export table. Names and detail are reset after each failed try,
 * so a partial fill never leaks into the next one. DebugBlockSource gives the block lookup its
 * view of the record. IndexDebugBlock and ChooseDebugSource prepare the record for
 * ResolveInModule, and LocationFromSource turns a source's dotted procedure name into unit, class
 * and procedure.
 */
#include "ExceptionLog/debug/modules/ModuleRecord.h"

#include "ExceptionLog/base/Text.h"

namespace cv {

TDebugBlockSource TCVModuleRecord::DebugBlockSource(const IMemoryReader* memory) const {
  TDebugBlockSource source;
  source.Block = DebugBlock;
  source.DataVersion = DataVersion;
  source.Password = Password;
  source.PasswordOk = PasswordOk;
  source.ModuleHandle = Handle;
  // Without a reader, ReadCode stays empty, which is how IndexDebugBlock builds the index without
  // reading code bytes.
  if (memory != nullptr)
    source.ReadCode = [memory](std::uint32_t at, void* out, std::size_t n) {
      return memory->Read(at, out, static_cast<std::uint32_t>(n));
    };
  return source;
}

void TCVModuleRecord::IndexDebugBlock() {
  // A second call, or a record without a block, returns at once, so the index is built at most
  // once.
  if (!HasDebugBlock || DebugIndex != nullptr) return;
  DebugIndex = std::make_unique<TDebugBlockIndex>();
  DebugIndex->Build(DebugBlockSource(nullptr));
}

void TCVModuleRecord::ChooseDebugSource(
    const std::function<std::unique_ptr<TCVDebugInfoSource>(TDebugSourceKind)>& make) {
  // The order is map, TD32, then JCL. A source that make returns as null or invalid is dropped,
  // and DebugSource is left as it was when none of them is valid.
  for (TDebugSourceKind kind : {TDebugSourceKind::Map, TDebugSourceKind::TD32, TDebugSourceKind::Jedy}) {
    std::unique_ptr<TCVDebugInfoSource> source = make(kind);
    if (source != nullptr && source->IsValid()) {
      DebugSource = std::move(source);
      return;
    }
  }
}

bool LocationFromSource(const TDebugSourceLocation& found, TCVLocationInfo& info) {
  if (found.ProcName.empty()) return false;
  // The unit comes from UnitName, or from SourceName when UnitName is empty, with its folder
  // stripped.
  const std::string unit(FileNameOf(found.UnitName.empty() ? found.SourceName : found.UnitName));
  TCVLocationInfo::SetName(info.UnitName, unit);
  // "A.B.C": class B, procedure C (A names the unit); "A.B": class A unless A is the
  // unit itself, procedure B; "A": procedure A.
  const std::string& name = found.ProcName;
  const std::size_t first = name.find('.');
  const std::size_t second = first == std::string::npos ? std::string::npos : name.find('.', first + 1);
  std::string cls, proc;
  // With two or more dots, the part before the first dot is ignored, and everything after the
  // second dot becomes the procedure: "A.B.C.D" gives class B and procedure "C.D".
  if (second != std::string::npos) {
    cls = name.substr(first + 1, second - first - 1);
    proc = name.substr(second + 1);
  } else if (first != std::string::npos) {
    const std::string a = name.substr(0, first);
    // For unit "Unit1.pas" the stem is "Unit1", so "Unit1.Foo" gets no class while "TForm1.Foo"
    // gets class TForm1. A unit without a dot is compared whole.
    const std::string unitStem = unit.substr(0, unit.rfind('.'));
    if (!EqualNoCase(a, unitStem)) cls = a;
    proc = name.substr(first + 1);
  } else {
    proc = name;
  }
  if (!proc.empty() && proc[0] == '@') proc[0] = '_';
  TCVLocationInfo::SetName(info.ClassName, cls);
  TCVLocationInfo::SetName(info.ProcName, proc);
  info.Line = found.Line;
  info.LineOffset = found.LineOffset;
  // The most precise level is chosen: a nonzero line first, then a unit, then a procedure.
  info.Detail = info.Line != 0 ? dlLine : !info.UnitName.empty() ? dlUnit : !info.ProcName.empty() ? dlProcedure
                                                                                                   : dlModule;
  return true;
}

void ResolveInModule(const TCVModuleRecord& record, std::uint32_t address, const IMemoryReader& memory,
                     TCVLocationInfo& info) {
  info.Address = address;
  info.Detail = dlModule;
  info.ClearNames();
  if (record.HasDebugBlock) {
    const TDebugBlockSource source = record.DebugBlockSource(&memory);
    // The indexed lookup is used when IndexDebugBlock has built an index, and the plain lookup
    // otherwise.
    const TDebugLookupResult found = record.DebugIndex != nullptr
                                         ? LookupDebugBlock(source, *record.DebugIndex, address, info)
                                         : LookupDebugBlock(source, address, info);
    if (found == TDebugLookupResult::Found) return;
    info.Detail = dlModule;
    info.ClearNames();
  }
  if (record.DebugSource != nullptr) {
    TDebugSourceLocation found;
    if (record.DebugSource->GetLocationInfo(address, found) && LocationFromSource(found, info)) return;
    info.Detail = dlModule;
    info.ClearNames();
  }
  if (const TCorvaneFunctionInfo* f = FindExportFunction(record.Functions, address)) {
    // An export that is found but whose name cannot be parsed still leaves only the module known.
    if (!ParseExportName(f->Name, info)) info.Detail = dlModule;
  }
}

std::uint32_t ModuleHandleOfEntry(const TCVLocationInfo& entry) {
  return entry.Module != nullptr ? entry.Module->Handle : 0;
}

std::string ModuleNameOfEntry(const TCVLocationInfo& entry) {
  return entry.Module != nullptr ? std::string(FileNameOf(entry.Module->FileName)) : std::string();
}

}  // namespace cv
