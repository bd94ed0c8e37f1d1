#include "ExceptionLog/debug/symbols/DebugBlockWriter.h"

#include <algorithm>
#include <cstring>

#include "ExceptionLog/base/Bytes.h"
#include "ExceptionLog/base/Codecs.h"

namespace cv {

namespace {

bool FitsI16(std::int32_t v) { return v >= -32768 && v <= 32767; }

// "." separates the pieces of a stored name, so a class or procedure name must not
// bring its own.
std::string NoDots(std::string s) {
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------

std::string BuildDebugBlock(const TDebugBlockInput& input, std::string_view password) {
  const TCipherKey key = CipherKeyFromPassword(password);
  std::string out;
  std::uint32_t count = 0;
  AppendLE32(out, 0);  // patched below
  for (const TDebugUnitInput& unit : input.Units) {
    // One row per address (the last one wins, as in a DWARF lookup), then rows that
    // only repeat the line of the same procedure are folded into the one before.
    std::vector<TDebugRow> rows;
    for (const TDebugRow& r : unit.Rows) {
      if (!rows.empty() && rows.back().Offset == r.Offset) {
        rows.back() = r;
      } else {
        rows.push_back(r);
      }
    }
    std::vector<TDebugRow> kept;
    for (const TDebugRow& r : rows) {
      if (!kept.empty() && kept.back().Line == r.Line &&
          (r.ProcId == kNoProc || r.ProcId == kept.back().ProcId)) {
        continue;
      }
      kept.push_back(r);
    }
    if (kept.empty() || unit.EndOffset < kept.front().Offset) continue;

    std::string steps;
    std::string lastClass;
    auto procName = [&](std::uint32_t id) {
      const TDebugProcName& p = input.Procs.at(id);
      std::string cls = NoDots(p.ClassName), name = NoDots(p.ProcName);
      std::string full;
      if (cls.empty()) {
        full = name;
      } else if (cls == lastClass) {
        full = "." + name;
      } else {
        full = cls + "." + name;
      }
      if (full.empty() || full[0] != '.') lastClass = cls;
      EncodeDebugNameWithKey(steps, full, key);
    };
    auto put = [&](std::int32_t dl, std::uint32_t da, std::uint32_t newProc) {
      // Long moves are split: the address first (the range keeps the old line), then
      // the line; the procedure starts with the last piece.
      while (da > kMaxStepAddressDelta) {
        EncodeStep(steps, {0, kMaxStepAddressDelta, false});
        da -= kMaxStepAddressDelta;
      }
      if (!FitsI16(dl)) {
        if (da) EncodeStep(steps, {0, da, false});
        da = 0;
        while (!FitsI16(dl)) {
          const std::int32_t part = dl > 0 ? 32767 : -32768;
          EncodeStep(steps, {part, 0, false});
          dl -= part;
        }
      }
      EncodeStep(steps, {dl, da, newProc != kNoProc});
      if (newProc != kNoProc) procName(newProc);
    };

    std::uint32_t cur = kept[0].ProcId;
    std::size_t k = 1;
    if (cur != kNoProc) {
      // The first procedure is named at the first step; it also covers the code
      // before that step. When the next row already starts another procedure, an
      // empty step names the first one.
      if (kept.size() >= 2 && (kept[1].ProcId == kNoProc || kept[1].ProcId == cur)) {
        put(kept[1].Line - kept[0].Line, kept[1].Offset - kept[0].Offset, cur);
        k = 2;
      } else {
        put(0, 0, cur);
      }
    }
    for (; k < kept.size(); ++k) {
      std::uint32_t np = kNoProc;
      if (kept[k].ProcId != kNoProc && kept[k].ProcId != cur) np = cur = kept[k].ProcId;
      put(kept[k].Line - kept[k - 1].Line, kept[k].Offset - kept[k - 1].Offset, np);
    }

    EncodeDebugNameWithKey(out, unit.Name, key);
    AppendLE32(out, static_cast<std::uint32_t>(kept[0].Line));
    AppendLE32(out, kept[0].Offset);
    AppendLE32(out, unit.EndOffset - kept[0].Offset);
    AppendLE32(out, static_cast<std::uint32_t>(steps.size()));
    out += steps;
    ++count;
  }
  std::string head;
  AppendLE32(head, count);
  std::memcpy(out.data(), head.data(), 4);
  return out;
}

}  // namespace cv
