// Built without RTTI, like the LLVM libraries it uses.
#include "tools/cvdata/DwarfReader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "llvm/BinaryFormat/COFF.h"
#include "llvm/BinaryFormat/Dwarf.h"
#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/DebugInfo/DWARF/DWARFDebugLine.h"
#include "llvm/DebugInfo/DWARF/DWARFDie.h"
#include "llvm/Object/COFF.h"
#include "llvm/Object/ObjectFile.h"
#include "llvm/Support/Error.h"

namespace cvtool {

namespace {

using namespace llvm;

// Every error raised here is a std::runtime_error whose message starts with the file name and a
// colon.
[[noreturn]] void Fail(const std::string& file, const std::string& what) {
  throw std::runtime_error(file + ": " + what);
}

// Cuts at the later of the last slash or backslash, so "src\\a/b.cpp" gives "b.cpp"; a path with
// neither is returned whole.
std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The declaration behind a definition: out-of-line members and concrete copies of
// inline functions point to the DIE that sits inside the class or namespace.
DWARFDie Declaration(DWARFDie die) {
  // Each hop takes DW_AT_specification before DW_AT_abstract_origin. The walk stops after eight
  // hops, so a chain of references that loops ends rather than hangs, and the DIE reached last is
  // returned.
  for (int hop = 0; hop < 8; ++hop) {
    if (DWARFDie d = die.getAttributeValueAsReferencedDie(dwarf::DW_AT_specification)) {
      die = d;
    } else if (DWARFDie o = die.getAttributeValueAsReferencedDie(dwarf::DW_AT_abstract_origin)) {
      die = o;
    } else {
      break;
    }
  }
  return die;
}

// "ns::Cls" for a member of class Cls in namespace ns; "" at file scope.
std::string Scope(DWARFDie decl) {
  // Parents are collected innermost first and joined in reverse. A class C inside namespace n
  // inside namespace m therefore gives "m::n::C".
  std::vector<std::string> parts;
  for (DWARFDie p = decl.getParent(); p.isValid(); p = p.getParent()) {
    const auto tag = p.getTag();
    // The walk stops at the unit DIE. Tags not handled below, such as lexical blocks, add nothing
    // to the name.
    if (tag == dwarf::DW_TAG_compile_unit || tag == dwarf::DW_TAG_partial_unit) break;
    const char* name = p.getShortName();
    switch (tag) {
      case dwarf::DW_TAG_namespace:
        parts.push_back(name ? name : "(anonymous namespace)");
        break;
      case dwarf::DW_TAG_class_type:
      case dwarf::DW_TAG_structure_type:
      case dwarf::DW_TAG_union_type:
        parts.push_back(name ? name : "(anonymous)");
        break;
      case dwarf::DW_TAG_subprogram:
        // A local class: its methods are named after the enclosing function too.
        if (const char* fn = Declaration(p).getShortName()) parts.push_back(fn);
        break;
      default:
        break;
    }
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += "::";
    out += *it;
  }
  return out;
}

// One address range of one function, in absolute addresses. Id indexes img.Debug.Procs, and
// several ranges may share it.
struct ProcRange {
  std::uint64_t Low, High;
  std::uint32_t Id;
};

// Walks every DIE below `die` depth first. Each subprogram with at least one range gets one Procs
// entry, even if all its ranges are discarded below.
void CollectSubprograms(DWARFDie die, TDwarfImage& img, std::vector<ProcRange>& ranges) {
  // isNULL stops at the null entry that closes a list of children.
  for (DWARFDie child = die.getFirstChild(); child.isValid() && !child.isNULL();
       child = child.getSibling()) {
    if (child.getTag() == dwarf::DW_TAG_subprogram) {
      auto rs = child.getAddressRanges();
      // A range list that fails to decode is dropped without an error. The subprogram is skipped,
      // but its children are still walked below.
      if (!rs) {
        consumeError(rs.takeError());
      } else if (!rs->empty()) {
        const DWARFDie decl = Declaration(child);
        // The name comes from the definition, while the scope comes from the declaration. The
        // parent of an out-of-line definition is the unit, not the class.
        const char* shortName = child.getName(DINameKind::ShortName);
        std::string name = shortName ? shortName : "";
        if (name.empty()) name = "(unnamed)";
        const std::string scope = Scope(decl);
        const auto id = static_cast<std::uint32_t>(img.Debug.Procs.size());
        img.Debug.Procs.push_back({scope, name});
        // low and high span the kept ranges, including any gap between them. For example,
        // [0x401000,0x401020) and [0x401100,0x401130) give an Rva of 0x401000 minus ImageBase and
        // a size of 0x130.
        std::uint64_t low = UINT64_MAX, high = 0;
        for (const auto& r : *rs) {
          // Empty or reversed ranges are skipped. So are ranges below the first page after the
          // image base, because they would wrap when taken as unsigned offsets from it.
          if (r.LowPC >= r.HighPC || r.LowPC < img.ImageBase + 0x1000u) continue;
          ranges.push_back({r.LowPC, r.HighPC, id});
          low = std::min(low, r.LowPC);
          high = std::max(high, r.HighPC);
        }
        // emplace leaves an existing key untouched, so the first definition of a name wins.
        if (low < high) {
          const std::string full = scope.empty() ? name : scope + "::" + name;
          img.Functions.emplace(full, TFunctionInfo{static_cast<std::uint32_t>(low - img.ImageBase),
                                                    static_cast<std::uint32_t>(high - low)});
        }
      }
    }
    // Namespaces, classes and functions may hold further definitions.
    if (child.hasChildren()) CollectSubprograms(child, img, ranges);
  }
}

}  // namespace

// There are two passes over the units. The first collects functions and their ranges; the second
// splits each line sequence into units at every change of file and tags each row with the
// procedure covering its address.
TDwarfImage ReadDwarf(const std::string& fileName) {
  auto bin = object::ObjectFile::createObjectFile(fileName);
  if (!bin) Fail(fileName, "not a readable executable: " + toString(bin.takeError()));
  auto* coff = dyn_cast<object::COFFObjectFile>(bin->getBinary());
  // getPE32Header is null for a PE32+ image, which is refused here along with other machines.
  if (!coff || coff->getMachine() != COFF::IMAGE_FILE_MACHINE_I386 || !coff->getPE32Header()) {
    Fail(fileName, "not a 32-bit PE executable");
  }
  TDwarfImage img;
  img.ImageBase = static_cast<std::uint32_t>(coff->getImageBase());
  for (const object::SectionRef& s : coff->sections()) {
    auto name = s.getName();
    if (!name) {
      consumeError(name.takeError());
      continue;
    }
    // Sums the sizes of all sections named .debug_*; a section whose name cannot be read is
    // skipped.
    if (name->startswith(".debug_")) img.DwarfBytes += s.getSize();
  }

  // With relocations ignored, addresses are read as they stand in the linked image.
  auto ctx = DWARFContext::create(*coff, DWARFContext::ProcessDebugRelocations::Ignore);
  std::vector<ProcRange> ranges;
  for (const auto& cu : ctx->compile_units()) {
    CollectSubprograms(cu->getUnitDIE(false), img, ranges);
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const ProcRange& a, const ProcRange& b) { return a.Low < b.Low; });
  // upper_bound finds the first range starting after addr, so only the one before it can hold
  // addr. With [0x1000,0x1050) and [0x1080,0x10a0), address 0x1060 falls in neither and gets
  // kNoProc.
  auto procAt = [&](std::uint64_t addr) -> std::uint32_t {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](std::uint64_t a, const ProcRange& r) { return a < r.Low; });
    if (it == ranges.begin()) return cv::kNoProc;
    --it;
    return addr < it->High ? it->Id : cv::kNoProc;
  };

  const std::uint64_t codeBase = static_cast<std::uint64_t>(img.ImageBase) + 0x1000u;
  std::vector<cv::TDebugUnitInput> units;
  for (const auto& cu : ctx->compile_units()) {
    const DWARFDebugLine::LineTable* lt = ctx->getLineTableForUnit(cu.get());
    if (!lt) continue;
    const std::string compDir = cu->getCompilationDir() ? cu->getCompilationDir() : "";
    std::map<std::uint64_t, std::string> fileNames;
    // Caches the base name per file index of this unit's table. The reference stays valid because
    // std::map nodes never move.
    auto fileOf = [&](std::uint64_t index) -> const std::string& {
      auto it = fileNames.find(index);
      if (it != fileNames.end()) return it->second;
      std::string path;
      lt->getFileNameByIndex(index, compDir,
                             DILineInfoSpecifier::FileLineInfoKind::RawValue, path);
      return fileNames[index] = BaseName(path);
    };
    for (const auto& seq : lt->Sequences) {
      // Skipping a sequence below the code base keeps every offset from wrapping.
      if (!seq.isValid() || seq.LowPC < codeBase) continue;
      cv::TDebugUnitInput* unit = nullptr;
      std::string unitFile;
      // A unit ends where the next file's row begins. For example, rows a.cpp@0x10, b.h@0x30 and
      // a.cpp@0x40 give units [0x10,0x30), [0x30,0x40) and [0x40, end of sequence).
      for (unsigned i = seq.FirstRowIndex; i < seq.LastRowIndex; ++i) {
        const auto& row = lt->Rows[i];
        if (row.EndSequence) break;
        // LineRows counts every row before the end marker, including the line-0 rows skipped next.
        ++img.LineRows;
        if (row.Line == 0) continue;  // compiler-made code: belongs to the line before
        const std::string& file = fileOf(row.File);
        const auto offset = static_cast<std::uint32_t>(row.Address.Address - codeBase);
        if (!unit || file != unitFile) {
          if (unit) unit->EndOffset = offset;
          units.emplace_back();
          unit = &units.back();
          unit->Name = file;
          unitFile = file;
        }
        unit->Rows.push_back({offset, static_cast<std::int32_t>(row.Line), procAt(row.Address.Address)});
      }
      // The last unit of a sequence ends at the sequence's HighPC.
      if (unit) unit->EndOffset = static_cast<std::uint32_t>(seq.HighPC - codeBase);
    }
  }
  // This is raised only when no sequence yields a single row.
  if (units.empty()) Fail(fileName, "holds no DWARF line information (build it with -g)");

  // Units in address order; a copy of code already covered (a function whose
  // duplicates the linker folded) is dropped.
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
    // Every unit has a row from the moment it is created, so front() is valid. The stable sort
    // keeps table order among units starting at the same offset, so the first of them wins.
    return a.Rows.front().Offset < b.Rows.front().Offset;
  });
  std::uint32_t coveredTo = 0;
  for (auto& u : units) {
    // Drops any unit starting before the end of the last kept unit, and any unit without length.
    // With [0x100,0x180) kept, a unit at 0x140 is dropped even if it reaches past 0x180.
    if (u.Rows.front().Offset < coveredTo || u.EndOffset <= u.Rows.front().Offset) continue;
    coveredTo = u.EndOffset;
    img.Debug.Units.push_back(std::move(u));
  }
  return img;
}

// Builds an index over `block` and compares it, row by row, with LLVM's own answer. The global
// show-own-units switch is forced on for the lookups and set back afterwards.
TVerifyResult VerifyAgainstDwarf(const std::string& fileName, const std::string& block, const std::string& password,
                                 std::size_t maxReport) {
  auto bin = object::ObjectFile::createObjectFile(fileName);
  if (!bin) Fail(fileName, "not a readable executable: " + toString(bin.takeError()));
  auto* coff = dyn_cast<object::COFFObjectFile>(bin->getBinary());
  if (!coff) Fail(fileName, "not a PE executable");
  const auto imageBase = static_cast<std::uint32_t>(coff->getImageBase());
  auto ctx = DWARFContext::create(*coff, DWARFContext::ProcessDebugRelocations::Ignore);
  cv::TDebugBlockSource src;
  src.Block = block;
  src.Password = password;
  src.ModuleHandle = imageBase;
  cv::TDebugBlockIndex index;
  index.Build(src);
  const bool wasShown = cv::ShowOwnUnits();
  cv::SetShowOwnUnits(true);
  TVerifyResult result;
  const DILineInfoSpecifier kind(DILineInfoSpecifier::FileLineInfoKind::RawValue, DINameKind::None);
  for (const auto& cu : ctx->compile_units()) {
    const DWARFDebugLine::LineTable* lt = ctx->getLineTableForUnit(cu.get());
    if (!lt) continue;
    for (const auto& row : lt->Rows) {
      if (row.EndSequence || row.Address.Address < imageBase + 0x1000u) continue;
      // The expected answer comes from LLVM's lookup of the address, not from the row. Rows
      // sharing an address are therefore all compared with one answer.
      const DILineInfo want = ctx->getLineInfoForAddress({row.Address.Address, object::SectionedAddress::UndefSection}, kind);
      if (want.Line == 0) continue;
      ++result.Checked;
      std::string file = BaseName(want.FileName);
      if (file.find('.') == std::string::npos) file += cv::kBareUnitSuffix;  // how the library reads such names
      cv::TCVLocationInfo got;
      const auto r = cv::LookupDebugBlock(src, index, static_cast<std::uint32_t>(row.Address.Address), got);
      // A match needs Found, the same line, and a unit name equal to the file name cut to
      // kLocationNameMax characters.
      if (r == cv::TDebugLookupResult::Found && got.Line == static_cast<std::int32_t>(want.Line) &&
          got.UnitName == file.substr(0, cv::kLocationNameMax)) {
        continue;
      }
      ++result.Differing;
      if (result.Examples.size() < maxReport) {
        char addr[16];
        // The address is printed as at least eight hex digits.
        std::snprintf(addr, sizeof addr, "%08llx", static_cast<unsigned long long>(row.Address.Address));
        result.Examples.push_back(std::string(addr) + ": DWARF " + file + ":" + std::to_string(want.Line) +
                                  ", block " + got.UnitName + ":" + std::to_string(got.Line));
      }
    }
  }
  cv::SetShowOwnUnits(wasShown);
  return result;
}

}  // namespace cvtool
